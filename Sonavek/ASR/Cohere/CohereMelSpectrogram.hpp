#pragma once

#include "Platform/DSP/FFT.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace sonavek {

/// The Cohere recogniser's front end: pre-emphasis, zero-padded centred
/// frames, a symmetric Hann window centred in a power-of-two FFT frame, the
/// spectral magnitude raised to a power, a Slaney mel filter bank with area
/// normalisation, a guarded natural logarithm, and mean/variance
/// normalisation of every mel bin over the frames real audio covers. All
/// arithmetic is 32-bit float.
///
/// Immutable after construction: `compute` may run on several threads at
/// once (each call has its own work buffers).
class CohereMelSpectrogram {
 public:
  struct Config {
    int sampleRate = 16000;
    int winLength = 400;
    /// Must not be 0.
    int hopLength = 160;
    int nMels = 128;
    float fMin = 0.0f;
    float fMax = 8000.0f;
    /// 0 turns pre-emphasis off.
    float preemph = 0.97f;
    float magPower = 2.0f;
    float logZeroGuard = 5.9604645e-8f;
    float cmvnEpsilon = 1e-5f;
  };

  struct Output {
    /// `nMels` rows, one value per frame each.
    std::vector<std::vector<float>> mel;
    /// The frames real audio covers.
    int validFrames = 0;
  };

  /// Throws `std::invalid_argument` for a hop length or window length below
  /// 0 or a hop of 0, and `std::runtime_error` ("vDSP.FFT setup failed for
  /// n=<size>") when no FFT of the size can be set up.
  explicit CohereMelSpectrogram(Config config);

  const Config& config() const { return config_; }
  int nFFT() const { return nFFT_; }
  const std::vector<float>& paddedWindow() const { return paddedWindow_; }
  const std::vector<std::vector<float>>& melFilter() const { return melFilter_; }

  Output compute(std::span<const float> audio) const;
  /// max(samples, 0) / hop.
  int validFrameCount(int64_t samples) const;

  /// Rows cut or zero-extended at their end to `fixedFrames`; the feature
  /// length is min(fixedFrames, validFrames) (0 without rows).
  static std::pair<std::vector<std::vector<float>>, int> padOrTruncate(std::vector<std::vector<float>> mel,
                                                                      int validFrames, int fixedFrames);

  static std::vector<std::vector<float>> slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin, float fMax);

 private:
  Config config_;
  int nFFT_ = 1;
  std::vector<float> paddedWindow_;
  std::vector<std::vector<float>> melFilter_;
  /// Per mel row, the first and one-past-last FFT bin of non-zero weight.
  std::vector<std::pair<int, int>> filterSpans_;
  std::unique_ptr<platform::dsp::RealFFT> fft_;
};

}  // namespace sonavek
