/*
 * Turns mono audio into a normalised log-mel spectrogram. The constructor checks the sizes and
 * precomputes everything `compute` needs: the padded window, the filterbank rows and the real FFT.
 * `compute` reads these but never writes them. For each frame it windows a hop-spaced slice of the
 * reflection-padded signal, takes its power spectrum and projects that onto every mel band.
 * Results are laid out band-major, with `frames` columns.
 */
#include "Sonavek/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"

#include "Platform/DSP/FFT.hpp"
#include "Platform/DSP/Vector.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Constants.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

// The filterbank is fixed in single precision, operation by operation:
// contracting a product and a sum into one rounding would change it.
// (This file is compiled with floating-point contraction off.)

namespace sonavek {

StyleTTS2MelExtractor::StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels,
                                             int filterSampleRate, float mean, float std, float logEpsilon)
    : nFFT_(nFFT),
      winLength_(winLength),
      hopLength_(hopLength),
      nMels_(nMels),
      mean_(mean),
      std_(std),
      logEps_(logEpsilon) {
  // A power of two has exactly one set bit, so `n & (n - 1)` is zero only for powers of two. For
  // example, 8 & 7 is 0, while 12 & 11 is 8 and is rejected.
  if (nFFT < 2 || (nFFT & (nFFT - 1)) != 0)
    throw std::invalid_argument("mel extractor: transform length must be a power of two");
  if (winLength < 1 || winLength > nFFT || hopLength < 1 || nMels < 1)
    throw std::invalid_argument("mel extractor: invalid window, hop or band count");
  // The real transform keeps only the non-negative frequencies, from 0 up to Nyquist; for example,
  // nFFT 8 gives 5 bins.
  nFreqBins_ = nFFT / 2 + 1;
  // The size is already known to be a power of two, so rounding the double logarithm gives it
  // exactly.
  log2N_ = static_cast<unsigned>(std::lround(std::log2(static_cast<double>(nFFT))));
  window_ = hannWindowPadded(winLength, nFFT);
  // The bands span 0 Hz up to half the filter sample rate, the Nyquist frequency of that rate.
  melFilterbankFlat_ = htkMelFilterbank(nMels, nFFT, static_cast<float>(filterSampleRate), 0.0f,
                                        static_cast<float>(filterSampleRate) * 0.5f);
  fft_ = std::make_unique<platform::dsp::RealFFT>(static_cast<size_t>(nFFT));
}

StyleTTS2MelExtractor::StyleTTS2MelExtractor()
    : StyleTTS2MelExtractor(StyleTTS2Constants::melNFFT, StyleTTS2Constants::melWinLength,
                            StyleTTS2Constants::melHopLength, StyleTTS2Constants::melNMels,
                            StyleTTS2Constants::melFilterSampleRate, StyleTTS2Constants::melLogMean,
                            StyleTTS2Constants::melLogStd, StyleTTS2Constants::melLogEpsilon) {}

StyleTTS2MelExtractor::~StyleTTS2MelExtractor() = default;

std::vector<float> StyleTTS2MelExtractor::hannWindowPadded(int winLength, int nFFT) {
  std::vector<float> window(static_cast<size_t>(std::max(nFFT, 0)), 0.0f);
  // Centres the window in the transform. For example, winLength 4 in nFFT 8 gives offset 2, so
  // indices 2 to 5 hold 0, 0.5, 1, 0.5 and the rest stay 0.
  const int offset = (nFFT - winLength) / 2;
  constexpr float twoPi = 6.2831855f;
  for (int i = 0; i < winLength; ++i) {
    const int at = offset + i;
    if (at < 0 || at >= nFFT) continue;
    // The phase divides by winLength rather than winLength - 1, which makes the window periodic:
    // the last sample stops short of returning to zero.
    const float phase = twoPi * static_cast<float>(i) / static_cast<float>(winLength);
    window[static_cast<size_t>(at)] = 0.5f * (1.0f - std::cos(phase));
  }
  return window;
}

std::vector<float> StyleTTS2MelExtractor::htkMelFilterbank(int nMels, int nFFT, float sampleRate, float fMin,
                                                           float fMax) {
  const int bins = nFFT / 2 + 1;
  std::vector<float> fb(static_cast<size_t>(bins));
  const float binWidth = sampleRate / static_cast<float>(nFFT);
  // Holds the centre frequency of each FFT bin: bin j sits at j * sampleRate / nFFT.
  for (int j = 0; j < bins; ++j) fb[static_cast<size_t>(j)] = static_cast<float>(j) * binWidth;
  const auto toMel = [](float f) { return 2595.0f * std::log10(1.0f + f / 700.0f); };
  const float melMin = toMel(fMin);
  const float melMax = toMel(fMax);
  // Holds nMels + 2 edge frequencies, evenly spaced on the HTK mel scale and mapped back to Hz.
  // Band m is the triangle over edges m, m+1 and m+2, so neighbouring bands share edges.
  std::vector<float> hz(static_cast<size_t>(nMels + 2));
  for (int i = 0; i < nMels + 2; ++i) {
    const float mel = melMin + (melMax - melMin) * (static_cast<float>(i) / static_cast<float>(nMels + 1));
    hz[static_cast<size_t>(i)] = 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f);
  }
  std::vector<float> weights(static_cast<size_t>(nMels) * static_cast<size_t>(bins), 0.0f);
  for (int m = 0; m < nMels; ++m) {
    const float left = hz[static_cast<size_t>(m)];
    const float centre = hz[static_cast<size_t>(m + 1)];
    const float right = hz[static_cast<size_t>(m + 2)];
    for (int j = 0; j < bins; ++j) {
      const float f = fb[static_cast<size_t>(j)];
      float w = 0.0f;
      if (f < left || f > right) {
        w = 0.0f;
      } else if (f <= centre) {
        // A triangle side of zero width gives weight 0 rather than dividing by zero. The weights
        // are not scaled by band width.
        w = centre - left <= 0.0f ? 0.0f : (f - left) / (centre - left);
      } else {
        w = right - centre <= 0.0f ? 0.0f : (right - f) / (right - centre);
      }
      weights[static_cast<size_t>(m) * static_cast<size_t>(bins) + static_cast<size_t>(j)] = std::max(w, 0.0f);
    }
  }
  return weights;
}

std::vector<float> StyleTTS2MelExtractor::reflectPad(const std::vector<float>& x, size_t pad) {
  if (pad == 0) return x;
  const size_t n = x.size();
  if (n == 0) return std::vector<float>(2 * pad, 0.0f);
  std::vector<float> out(n + 2 * pad);
  // Mirrors around the first sample without repeating it. For example, [a,b,c,d] with pad 2
  // becomes [c,b,a,b,c,d,c,b].
  for (size_t k = 0; k < pad; ++k) out[k] = x[std::min(n - 1, pad - k)];
  std::copy(x.begin(), x.end(), out.begin() + static_cast<std::ptrdiff_t>(pad));
  for (size_t t = 0; t < pad; ++t) out[pad + n + t] = n >= 2 + t ? x[n - 2 - t] : x[0];
  return out;
}

StyleTTS2MelExtractor::Result StyleTTS2MelExtractor::compute(const std::vector<float>& audio) const {
  // Padding by nFFT/2 on each side centres frame j on input sample j * hop. Empty audio pads to
  // nFFT zeros, which yields one frame of ln(eps) values.
  const auto padded = reflectPad(audio, static_cast<size_t>(nFFT_ / 2));
  const size_t n = static_cast<size_t>(nFFT_);
  if (padded.size() < n) return {};
  // With even nFFT this equals floor(L / hop) + 1 for L input samples; for example, 100 samples
  // with hop 4 give 26 frames.
  const int frames = static_cast<int>((padded.size() - n) / static_cast<size_t>(hopLength_)) + 1;
  const size_t bins = static_cast<size_t>(nFreqBins_);
  Result result;
  result.frames = frames;
  result.mel.assign(static_cast<size_t>(nMels_) * static_cast<size_t>(frames), 0.0f);
  std::vector<float> frame(n);
  std::vector<std::complex<float>> spectrum(fft_->bins());
  std::vector<float> power(bins);
  for (int j = 0; j < frames; ++j) {
    const float* start = padded.data() + static_cast<size_t>(j) * static_cast<size_t>(hopLength_);
    platform::dsp::multiply(start, window_.data(), frame.data(), n);
    // The real transform gives bins 0 ... n/2 of the full complex transform
    // of a real frame, so their powers are the same.
    fft_->forward(frame.data(), spectrum.data());
    for (size_t k = 0; k < bins; ++k) {
      const float re = spectrum[k].real();
      const float im = spectrum[k].imag();
      const float re2 = re * re;
      const float im2 = im * im;
      // This is the squared magnitude; no square root is taken.
      power[k] = re2 + im2;
    }
    for (int m = 0; m < nMels_; ++m) {
      // Row m of the filterbank starts at m * bins. The dot product gives the band's energy for
      // this frame.
      const float e = platform::dsp::dot(melFilterbankFlat_.data() + static_cast<size_t>(m) * bins, power.data(), bins);
      // Writes use stride `frames`, so each band's row is filled one column per outer iteration.
      result.mel[static_cast<size_t>(m) * static_cast<size_t>(frames) + static_cast<size_t>(j)] =
          (std::log(logEps_ + e) - mean_) / std_;
    }
  }
  return result;
}

}  // namespace sonavek
