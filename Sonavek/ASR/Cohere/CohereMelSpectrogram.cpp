/*
 * Computes normalised log-mel features: pre-emphasis, centred zero padding, a Hann-windowed real
 * FFT per hop, a Slaney-style mel filterbank, a log with a guard, then per-band mean and variance
 * normalisation over the valid frames. The constructor fixes the FFT size, window, filterbank and
 * each filter's nonzero span once; compute only reads them, so one instance can be reused across
 * calls. padOrTruncate then fits a feature matrix to a fixed frame count.
 */
#include "Sonavek/ASR/Cohere/CohereMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>

namespace sonavek {

namespace {

// The float nearest to 6.283185 (one step below the float nearest to 2π).
constexpr float kCohereTwoPi = 6.283185f;
// Below 1000 Hz mels are linear, so 1000 Hz maps to 1000 / 66.666664 = 15, the point where the log
// segment starts.
constexpr float kSlaneyLinearStep = 66.666664f;
constexpr float kSlaneyLogStep = 0.068751775f;

// Piecewise: linear under 1000 Hz, logarithmic above; slaneyMelToHz inverts it at the same break
// point.
float hzToSlaneyMel(float f) {
  if (f < 1000.0f) return f / kSlaneyLinearStep;
  return 15.0f + std::log(f / 1000.0f) / kSlaneyLogStep;
}

float slaneyMelToHz(float m) {
  if (m >= 15.0f) return 1000.0f * std::exp((m - 15.0f) * kSlaneyLogStep);
  return kSlaneyLinearStep * m;
}

}  // namespace

CohereMelSpectrogram::CohereMelSpectrogram(Config config) : config_(config) {
  if (config_.hopLength <= 0) throw std::invalid_argument("CohereMelSpectrogram: hop length must be above 0");
  if (config_.winLength < 0) throw std::invalid_argument("CohereMelSpectrogram: window length must not be negative");
  if (config_.winLength > (1 << 24)) {
    throw std::runtime_error("vDSP.FFT setup failed for n=" + std::to_string(config_.winLength));
  }
  // nFFT_ is the smallest power of two at or above winLength, for example 400 → 512; a window of 0
  // or 1 gives 1.
  nFFT_ = 1;
  if (config_.winLength >= 2) {
    while (nFFT_ < config_.winLength) nFFT_ *= 2;
  }
  paddedWindow_.assign(static_cast<size_t>(nFFT_), 0.0f);
  // The window sits centred in the FFT frame: for 400 in 512 it fills indices 56 to 455, and the
  // rest stay zero.
  const int offset = (nFFT_ - config_.winLength) / 2;
  for (int n = 0; n < config_.winLength; ++n) {
    // A symmetric Hann window, dividing by winLength − 1 so that both ends are 0.
    const float w = 0.5f * (1.0f - std::cos(static_cast<float>(n) * kCohereTwoPi /
                                            static_cast<float>(config_.winLength - 1)));
    paddedWindow_[static_cast<size_t>(offset + n)] = w;
  }
  melFilter_ = slaneyMelFilter(config_.sampleRate, nFFT_, config_.nMels, config_.fMin, config_.fMax);
  for (const auto& row : melFilter_) {
    // Each span is the first nonzero bin and one past the last; an all-zero row keeps (0, 0), and
    // compute then sums nothing for it.
    int first = 0, last = 0;
    for (int k = 0; k < static_cast<int>(row.size()); ++k) {
      if (row[static_cast<size_t>(k)] != 0.0f) {
        if (last == 0) first = k;
        last = k + 1;
      }
    }
    filterSpans_.emplace_back(first, last);
  }
  try {
    // The FFT is built last, after the window and filterbank, and any failure is rethrown as
    // runtime_error.
    fft_ = std::make_unique<platform::dsp::RealFFT>(static_cast<size_t>(nFFT_));
  } catch (const std::exception&) {
    throw std::runtime_error("vDSP.FFT setup failed for n=" + std::to_string(nFFT_));
  }
}

std::vector<std::vector<float>> CohereMelSpectrogram::slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin,
                                                                      float fMax) {
  const int bins = nFFT / 2 + 1;
  std::vector<float> binHz(static_cast<size_t>(bins));
  for (int k = 0; k < bins; ++k) {
    // With 16000 Hz and nFFT 512 the bins are 31.25 Hz apart, 257 bins from 0 to 8000 Hz.
    binHz[static_cast<size_t>(k)] = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
  }
  const float melLow = hzToSlaneyMel(fMin);
  const float melHigh = hzToSlaneyMel(fMax);
  // nMels + 2 points evenly spaced in mel give nMels triangles, each spanning three neighbouring
  // points.
  const int points = std::max(nMels, 0) + 2;
  std::vector<float> hz(static_cast<size_t>(points));
  for (int j = 0; j < points; ++j) {
    const float m = melLow + static_cast<float>(j) * (melHigh - melLow) / static_cast<float>(nMels + 1);
    hz[static_cast<size_t>(j)] = slaneyMelToHz(m);
  }
  std::vector<std::vector<float>> filter(static_cast<size_t>(std::max(nMels, 0)),
                                         std::vector<float>(static_cast<size_t>(bins), 0.0f));
  for (int i = 0; i < nMels; ++i) {
    const float left = hz[static_cast<size_t>(i)];
    const float centre = hz[static_cast<size_t>(i) + 1];
    const float right = hz[static_cast<size_t>(i) + 2];
    // A denominator of 1e-10 or less is 1e-10 (filters that collapse to a point).
    const float rise = centre - left <= 1e-10f ? 1e-10f : centre - left;
    const float fall = right - centre <= 1e-10f ? 1e-10f : right - centre;
    const float width = right - left;
    // Scaling by 2 / width gives each triangle the same area whatever its width in Hz.
    const float norm = width <= 1e-10f ? 2e10f : 2.0f / width;
    auto& row = filter[static_cast<size_t>(i)];
    for (int k = 0; k < bins; ++k) {
      const float f = binHz[static_cast<size_t>(k)];
      if (f < left || f > right) continue;
      const float weight = f <= centre ? (f - left) / rise : (right - f) / fall;
      row[static_cast<size_t>(k)] = weight * norm;
    }
  }
  return filter;
}

int CohereMelSpectrogram::validFrameCount(int64_t samples) const {
  return static_cast<int>(std::max<int64_t>(samples, 0) / config_.hopLength);
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
  const int64_t n = static_cast<int64_t>(audio.size());
  const int64_t half = nFFT_ / 2;
  // Pre-emphasised and zero-padded signal.
  std::vector<float> padded(static_cast<size_t>(n + 2 * half), 0.0f);
  float* y = padded.data() + half;
  // Pre-emphasis keeps the first sample and subtracts preemph times the previous input sample from
  // every other one; with fewer than two samples the audio is copied unchanged.
  if (config_.preemph != 0.0f && n >= 2) {
    y[0] = audio[0];
    for (int64_t i = 1; i < n; ++i) y[i] = audio[static_cast<size_t>(i)] - config_.preemph * audio[static_cast<size_t>(i) - 1];
  } else {
    std::copy(audio.begin(), audio.end(), y);
  }
  const int64_t length = static_cast<int64_t>(padded.size());
  // With an even nFFT this is n / hop + 1: 16000 samples at hop 160 give (16512 − 512) / 160 + 1 =
  // 101 frames.
  const int64_t frames = length >= nFFT_ ? (length - nFFT_) / config_.hopLength + 1 : 0;
  const int nMels = config_.nMels;
  const int bins = nFFT_ / 2 + 1;

  Output out;
  out.mel.assign(static_cast<size_t>(std::max(nMels, 0)), std::vector<float>(static_cast<size_t>(frames), 0.0f));
  std::vector<float> frame(static_cast<size_t>(nFFT_));
  std::vector<std::complex<float>> spectrum(static_cast<size_t>(bins));
  std::vector<float> power(static_cast<size_t>(bins));
  const float magPower = config_.magPower;
  for (int64_t t = 0; t < frames; ++t) {
    const float* src = padded.data() + t * config_.hopLength;
    for (int i = 0; i < nFFT_; ++i) frame[static_cast<size_t>(i)] = src[i] * paddedWindow_[static_cast<size_t>(i)];
    fft_->forward(frame.data(), spectrum.data());
    for (int k = 0; k < bins; ++k) {
      const float re = spectrum[static_cast<size_t>(k)].real(), im = spectrum[static_cast<size_t>(k)].imag();
      const float squared = re * re + im * im;
      float p;
      // Exponents 2 and 1 skip pow: 2 keeps squared magnitude, 1 takes the magnitude.
      if (magPower == 2.0f) p = squared;
      else if (magPower == 1.0f) p = std::sqrt(squared);
      else p = std::pow(std::sqrt(squared), magPower);
      power[static_cast<size_t>(k)] = p;
    }
    for (int m = 0; m < nMels; ++m) {
      const auto& row = melFilter_[static_cast<size_t>(m)];
      const auto [first, last] = filterSpans_[static_cast<size_t>(m)];
      float energy = 0.0f;
      for (int k = first; k < last; ++k) energy += row[static_cast<size_t>(k)] * power[static_cast<size_t>(k)];
      // logZeroGuard keeps the log finite for bands with no energy.
      out.mel[static_cast<size_t>(m)][static_cast<size_t>(t)] = std::log(config_.logZeroGuard + energy);
    }
  }

  // validFrames is n / hop (100 in the 16000-sample case), one less than frames, so the last frame
  // is never normalised and is zeroed below.
  const int valid = validFrameCount(n);
  out.validFrames = valid;
  const int64_t normalised = std::min<int64_t>(valid, frames);
  for (auto& row : out.mel) {
    // Normalisation needs at least two valid frames; otherwise the log values stay as they are.
    if (valid >= 2 && normalised >= 2) {
      float sum = 0.0f;
      for (int64_t t = 0; t < normalised; ++t) sum += row[static_cast<size_t>(t)];
      const float mean = sum / static_cast<float>(normalised);
      float squares = 0.0f;
      for (int64_t t = 0; t < normalised; ++t) {
        const float d = row[static_cast<size_t>(t)] - mean;
        squares += d * d;
      }
      // Uses the sample standard deviation (dividing by count − 1); a non-finite sigma leaves only
      // cmvnEpsilon as the divisor.
      const float sigma = std::sqrt(squares / static_cast<float>(normalised - 1));
      const float d = std::isfinite(sigma) ? config_.cmvnEpsilon + sigma : config_.cmvnEpsilon;
      for (int64_t t = 0; t < normalised; ++t) row[static_cast<size_t>(t)] = (row[static_cast<size_t>(t)] - mean) / d;
    }
    // Frames past the valid count are zeroed whether or not the band was normalised.
    for (int64_t t = std::max<int64_t>(valid, 0); t < frames; ++t) row[static_cast<size_t>(t)] = 0.0f;
  }
  return out;
}

std::pair<std::vector<std::vector<float>>, int> CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>> mel,
                                                                                   int validFrames, int fixedFrames) {
  // With no mel bands the length is 0 and nothing is resized.
  if (mel.empty()) return {std::move(mel), 0};
  // The returned length is the valid count, capped at fixedFrames.
  const int featureLength = std::min(fixedFrames, validFrames);
  const auto count = static_cast<int64_t>(mel.front().size());
  const int64_t fixed = std::max(fixedFrames, 0);
  if (count != fixed) {
    // Every row is cut or zero-padded to fixedFrames, and a negative count gives empty rows.
    for (auto& row : mel) row.resize(static_cast<size_t>(fixed), 0.0f);
  }
  return {std::move(mel), featureLength};
}

}  // namespace sonavek
