#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace platform::dsp {
class RealFFT;
}

namespace sonavek {

/// The normalised log-mel spectrogram of a reference recording (mono,
/// 24 kHz): centred frames with reflection padding, a periodic Hann window
/// centred in a longer transform, the power spectrum, an HTK mel filterbank
/// without area normalisation, ln(eps + energy), then (x - mean) / std.
/// Everything is prepared at construction; `compute` changes nothing, so one
/// extractor serves every request from any thread.
class StyleTTS2MelExtractor {
 public:
  struct Result {
    /// Band-major: value (band m, frame j) at m * frames + j.
    std::vector<float> mel;
    int frames = 0;
  };

  /// Throws `std::invalid_argument` for a transform length that is not a
  /// power of two of at least 2, a window longer than the transform, a hop
  /// or band count below 1.
  StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate, float mean,
                        float std, float logEpsilon);
  /// With the voice's constants.
  StyleTTS2MelExtractor();
  ~StyleTTS2MelExtractor();

  Result compute(const std::vector<float>& audio) const;

  int nFFT() const { return nFFT_; }
  int winLength() const { return winLength_; }
  int hopLength() const { return hopLength_; }
  int nMels() const { return nMels_; }
  int nFreqBins() const { return nFreqBins_; }
  unsigned log2N() const { return log2N_; }
  const std::vector<float>& window() const { return window_; }
  /// Row m holds band m's weights of bins 0 ..< nFreqBins.
  const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }

  static std::vector<float> hannWindowPadded(int winLength, int nFFT);
  static std::vector<float> htkMelFilterbank(int nMels, int nFFT, float sampleRate, float fMin, float fMax);
  /// Reflection without repeating the edge sample; indices beyond a signal
  /// shorter than the pad are clamped to its first or last sample.
  static std::vector<float> reflectPad(const std::vector<float>& x, size_t pad);

 private:
  int nFFT_, winLength_, hopLength_, nMels_;
  float mean_, std_, logEps_;
  std::vector<float> window_;
  std::vector<float> melFilterbankFlat_;
  int nFreqBins_;
  unsigned log2N_;
  std::unique_ptr<platform::dsp::RealFFT> fft_;
};

}  // namespace sonavek
