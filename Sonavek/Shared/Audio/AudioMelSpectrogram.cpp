/*
 * Computes log-mel spectrograms. Each frame is windowed with a Hann window, turned by a real FFT
 * into a power spectrum, weighted by a Slaney mel filterbank and passed through a floored
 * logarithm. The constructor builds the window, the filterbank, the nonzero bin range of each band
 * and the FFT once. compute allocates its own buffers per frame and returns a nested
 * mels-by-frames array without padding or pre-emphasis. computeFlat and computeFlatTransposed pad
 * with zeros, apply pre-emphasis and fill flat arrays, reusing member scratch buffers through
 * frameToPower, and so are not const.
 */
#include "Sonavek/Shared/Audio/AudioMelSpectrogram.hpp"

#include "Platform/DSP/FFT.hpp"

#include <algorithm>
#include <cmath>
#include <climits>
#include <complex>

namespace sonavek {

namespace {

// The Slaney mel scale in single precision: linear below 1 kHz (200/3 Hz per
// mel), logarithmic above (27 mels per factor 6.4).
constexpr float hzPerMel = 66.666664f;
// 1000 Hz divided by hzPerMel, so the linear and logarithmic halves of the scale meet at 1 kHz.
constexpr float melAt1kHz = 15.000001f;
constexpr float logStep = 0.068751775f;  // ln(6.4) / 27

// hzToMel(500) is 7.5; hzToMel(8000) is 15 + ln(8) / logStep, about 45.25. melToHz inverts both
// halves.
float hzToMel(float f) { return f < 1000.0f ? f / hzPerMel : melAt1kHz + std::log(f / 1000.0f) / logStep; }
float melToHz(float m) { return m >= melAt1kHz ? 1000.0f * std::exp((m - melAt1kHz) * logStep) : m * hzPerMel; }

// roundUp(101, 8) is 104.
int roundUp(int n, int multiple) { return (n + multiple - 1) / multiple * multiple; }

/// Whether `count` samples with `nFFT`/2 zeros at each end can be counted in
/// int, as every layout counts samples and frames.
bool fitsTheLayouts(size_t count, int nFFT) {
  // Keeps the audio plus nFFT/2 zeros on each side within INT_MAX, so padded lengths and frame
  // counts fit in int; a negative nFFT counts as 0.
  return count <= static_cast<size_t>(INT_MAX) - 2 * static_cast<size_t>(std::max(nFFT, 0) / 2);
}

}  // namespace

std::vector<float> AudioMelSpectrogram::createHannWindow(int length, bool periodic) {
  if (length <= 0) return {};
  // Periodic windows divide by length and symmetric ones by length - 1: length 4 gives 0, 0.5, 1,
  // 0.5 periodic and 0, 0.75, 0.75, 0 symmetric. A symmetric window of length 1 would divide by
  // zero, so it is {1} instead.
  const int n = periodic ? length : length - 1;
  if (n == 0) return {1.0f};
  std::vector<float> w(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) {
    // 6.283185f is 2π in single precision.
    w[i] = 0.5f * (1.0f - std::cos(6.283185f * static_cast<float>(i) / static_cast<float>(n)));
  }
  return w;
}

std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                         float fMin, float fMax) {
  const int bins = nFFT / 2 + 1;
  const float melMin = hzToMel(fMin);
  const float melMax = hzToMel(fMax);
  std::vector<float> points(static_cast<size_t>(nMels) + 2);
  for (int i = 0; i < nMels + 2; ++i) {
    // nMels + 2 edge points, equally spaced in mels from fMin to fMax and mapped back to Hz; band
    // b rises from point b to b + 1 and falls to b + 2.
    const float m = melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(nMels + 1);
    points[i] = melToHz(m);
  }
  std::vector<std::vector<float>> bank(static_cast<size_t>(nMels), std::vector<float>(static_cast<size_t>(bins), 0.0f));
  for (int b = 0; b < nMels; ++b) {
    const float lower = points[b], centre = points[b + 1], upper = points[b + 2];
    // 2 / (upper - lower) gives each triangle an area of 1 in Hz, so wide high bands have lower
    // peaks.
    const float factor = 2.0f / (upper - lower);
    for (int j = 0; j < bins; ++j) {
      // Bin j's frequency: at 16 kHz with nFFT 512, bin 1 is 31.25 Hz. The rising edge excludes
      // the centre and the falling edge includes it, so the peak weight is factor.
      const float f = static_cast<float>(sampleRate) * static_cast<float>(j) / static_cast<float>(nFFT);
      if (lower <= f && f < centre) {
        bank[b][j] = factor * (f - lower) / (centre - lower);
      } else if (centre <= f && f <= upper) {
        bank[b][j] = factor * (upper - f) / (upper - centre);
      }
    }
  }
  return bank;
}

// fMin is fixed at 0 and fMax at half the sample rate; a padTo of 1 or less becomes 1, which
// leaves frame counts unrounded.
AudioMelSpectrogram::AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength, int winLength,
                                         float preemph, int padTo, float logFloor, LogFloorMode logFloorMode,
                                         bool windowPeriodic)
    : sampleRate_(sampleRate),
      nFFT_(nFFT),
      hopLength_(hopLength),
      winLength_(winLength),
      fMin_(0.0f),
      fMax_(static_cast<float>(sampleRate) * 0.5f),
      preemph_(preemph),
      logFloor_(logFloor),
      logFloorMode_(logFloorMode),
      nMels_(nMels),
      padTo_(padTo <= 1 ? 1 : padTo),
      windowPeriodic_(windowPeriodic) {
  hannWindow_ = createHannWindow(winLength, windowPeriodic);
  melFilterbank_ = createMelFilterbank(nFFT, nMels, sampleRate, fMin_, fMax_);
  const int bins = nFFT / 2 + 1;
  melFilterbankFlat_.reserve(static_cast<size_t>(nMels) * bins);
  for (const auto& row : melFilterbank_) {
    melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
    // Each band touches a few bins only; the product skips the zeros, which
    // adds nothing to the sums.
    int first = 0, last = bins;
    while (first < bins && row[first] == 0.0f) ++first;
    while (last > first && row[last - 1] == 0.0f) --last;
    // A band with no nonzero weight gets the empty range (bins, bins) and so a mel energy of 0.
    bandRanges_.emplace_back(first, last);
  }
  try {
    // If the FFT cannot be made, fftSetup_ stays null and powerSpectrum writes zeros, so every mel
    // value becomes the log of the floor.
    if (nFFT > 0) fftSetup_ = std::make_unique<platform::dsp::RealFFT>(static_cast<size_t>(nFFT));
  } catch (const std::exception&) {
    fftSetup_.reset();  // every power spectrum is then zero
  }
  // Scratch for frameToPower: one nFFT-sample frame, nFFT/2 + 1 power bins, and twice that many
  // floats to hold the complex spectrum.
  frame_.assign(static_cast<size_t>(std::max(nFFT, 0)), 0.0f);
  powerSpec_.assign(static_cast<size_t>(std::max(bins, 0)), 0.0f);
  spectrum_.assign(2 * static_cast<size_t>(std::max(bins, 0)), 0.0f);
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

void AudioMelSpectrogram::powerSpectrum(const float* frame, float* power, std::vector<float>& scratch) const {
  const int bins = nFFT_ / 2 + 1;
  if (!fftSetup_) {
    std::fill(power, power + bins, 0.0f);
    return;
  }
  // scratch holds 2 * bins floats and is read as bins complex values; the power is the squared
  // magnitude, with no scaling by nFFT.
  auto* spectrum = reinterpret_cast<std::complex<float>*>(scratch.data());
  fftSetup_->forward(frame, spectrum);
  for (int k = 0; k < bins; ++k) {
    const float re = spectrum[k].real(), im = spectrum[k].imag();
    power[k] = re * re + im * im;
  }
}

void AudioMelSpectrogram::logMel(const float* power, float* out, size_t stride) const {
  const int bins = nFFT_ / 2 + 1;
  for (int b = 0; b < nMels_; ++b) {
    const float* row = melFilterbankFlat_.data() + static_cast<size_t>(b) * bins;
    float e = 0.0f;
    // Only the band's nonzero bins are summed, which gives the same sum as the full row.
    for (int j = bandRanges_[b].first; j < bandRanges_[b].second; ++j) e += row[j] * power[j];
    // Additive mode takes log(e + floor) and the other mode log(max(e, floor)): with e = 0 both
    // give log(floor), but with e = floor additive gives log(2 * floor). stride is 1 for
    // frame-major rows and the padded frame count for mel-major columns.
    out[b * stride] = logFloorMode_ == LogFloorMode::additive ? std::log(e + logFloor_) : std::log(std::max(e, logFloor_));
  }
}

AudioMelSpectrogram::Result AudioMelSpectrogram::compute(std::span<const float> audio) const {
  if (!fitsTheLayouts(audio.size(), nFFT_)) return Result{};
  const int count = static_cast<int>(audio.size());
  // No centre padding here: 16000 samples with win 400 and hop 160 give 15600 / 160 + 1 = 98
  // frames. Integer division truncates toward zero, so 300 samples still give one frame whose
  // missing tail reads as 0, while 100 samples give none.
  const int frames = (count - winLength_) / hopLength_ + 1;
  Result result;
  if (frames <= 0) {
    result.melLength = 0;
    return result;
  }
  const int bins = nFFT_ / 2 + 1;
  result.mel.assign(1, std::vector<std::vector<float>>(static_cast<size_t>(nMels_),
                                                       std::vector<float>(static_cast<size_t>(frames))));
  std::vector<float> column(static_cast<size_t>(nMels_));
  for (int i = 0; i < frames; ++i) {
    std::vector<float> frame(static_cast<size_t>(nFFT_), 0.0f);
    std::vector<float> power(static_cast<size_t>(bins));
    std::vector<float> scratch(2 * static_cast<size_t>(bins));
    // The window starts at each frame's first sample with no centring offset, unlike frameToPower.
    for (int j = 0; j < winLength_; ++j) {
      const int at = i * hopLength_ + j;
      frame[j] = (at < count ? audio[at] : 0.0f) * hannWindow_[j];
    }
    powerSpectrum(frame.data(), power.data(), scratch);
    logMel(power.data(), column.data(), 1);
    for (int b = 0; b < nMels_; ++b) result.mel[0][b][i] = column[b];
  }
  result.melLength = frames;
  return result;
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::emptyResult() const {
  // One frame's worth of zeros with a valid length of 0, so callers always get nMels values and a
  // padded frame count of 1.
  return FlatResult{std::vector<float>(static_cast<size_t>(nMels_), 0.0f), 0, 1};
}

void AudioMelSpectrogram::frameToPower(const std::vector<float>& padded, int i) {
  std::fill(frame_.begin(), frame_.end(), 0.0f);
  // The window sits in the middle of the FFT frame: nFFT 512 and win 400 give an offset of 56,
  // with zeros on each side.
  const int offset = (nFFT_ - winLength_) / 2;
  // long keeps i * hop from overflowing int. Where available is short or negative near the padded
  // end, the remaining samples stay zero.
  const long start = static_cast<long>(i) * hopLength_ + offset;
  const long available = static_cast<long>(padded.size()) - start;
  const int n = static_cast<int>(std::clamp<long>(available, 0, winLength_));
  for (int j = 0; j < n; ++j) frame_[offset + j] = padded[start + j] * hannWindow_[j];
  powerSpectrum(frame_.data(), powerSpec_.data(), spectrum_);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
  if (audio.empty() || !fitsTheLayouts(audio.size(), nFFT_)) return emptyResult();
  const int half = nFFT_ / 2;
  const int paddedLength = static_cast<int>(audio.size()) + 2 * half;
  // Centre padding: 16000 samples with nFFT 512, win 400 and hop 160 give (16512 - 400) / 160 + 1
  // = 101 frames.
  const int frames = (paddedLength - winLength_) / hopLength_ + 1;
  if (frames <= 0) return emptyResult();

  std::vector<float> padded(static_cast<size_t>(paddedLength), 0.0f);
  // Pre-emphasis computes y[k] = x[k] - preemph * x[k - 1], with lastAudioSample standing in for
  // the sample before the first; the pad zeros are not emphasised.
  padded[half] = audio[0] - preemph_ * lastAudioSample;
  for (size_t k = 1; k < audio.size(); ++k) padded[half + k] = audio[k] - preemph_ * audio[k - 1];

  const int numFrames = roundUp(frames, padTo_);
  FlatResult result{std::vector<float>(static_cast<size_t>(nMels_) * numFrames, 0.0f), frames, numFrames};
  for (int i = 0; i < frames; ++i) {
    frameToPower(padded, i);
    // Mel-major layout: band b of frame i sits at b * numFrames + i, and columns from frames to
    // numFrames - 1 stay 0, not the log floor.
    logMel(powerSpec_.data(), result.mel.data() + i, static_cast<size_t>(numFrames));
  }
  return result;
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample,
                                                                           PaddingMode paddingMode,
                                                                           std::optional<int> expectedFrameCount) {
  if (!fitsTheLayouts(audio.size(), nFFT_)) return emptyResult();
  const int count = static_cast<int>(audio.size());
  const int half = paddingMode == PaddingMode::center ? nFFT_ / 2 : 0;
  const int paddedLength = count + 2 * half;
  int frames = paddingMode == PaddingMode::center ? (paddedLength - winLength_) / hopLength_ + 1
                                                  : std::max((count - nFFT_) / hopLength_ + 1, 0);
  // An expected count replaces the computed one, and frames reaching past the audio are read as
  // zeros by frameToPower.
  if (expectedFrameCount) frames = *expectedFrameCount;
  // Empty audio returns here even with an expected count, before audio[0] is read below.
  if (frames <= 0 || audio.empty()) return emptyResult();

  std::vector<float> padded(static_cast<size_t>(paddedLength), 0.0f);
  // With no pre-emphasis the samples are copied unchanged and lastAudioSample is not used.
  if (preemph_ != 0.0f) {
    padded[half] = audio[0] - preemph_ * lastAudioSample;
    for (int k = 1; k < count; ++k) padded[half + k] = audio[k] - preemph_ * audio[k - 1];
  } else {
    std::copy(audio.begin(), audio.end(), padded.begin() + half);
  }

  const int numFrames = roundUp(frames, padTo_);
  FlatResult result{std::vector<float>(static_cast<size_t>(nMels_) * numFrames, 0.0f), frames, numFrames};
  for (int i = 0; i < frames; ++i) {
    frameToPower(padded, i);
    // Frame-major layout: band b of frame i sits at i * nMels + b, and rows from frames to
    // numFrames - 1 stay 0.
    logMel(powerSpec_.data(), result.mel.data() + static_cast<size_t>(i) * nMels_, 1);
  }
  return result;
}

}  // namespace sonavek
