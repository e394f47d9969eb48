#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace platform::dsp {
class RealFFT;
}

namespace sonavek {

/// A configurable log-mel spectrogram: Hann-windowed frames, the power
/// spectrum of an unnormalised DFT, a triangular filterbank on the Slaney mel
/// scale with Slaney area normalisation, and a natural logarithm with a
/// floor. All arithmetic is single precision.
///
/// `compute` only reads the object; the flat layouts reuse its work buffers,
/// so one instance serves one flat call at a time.
///
/// Samples and frames are counted in int: an input too long for that (with
/// its padding) gives the empty result, as an input without a frame does.
class AudioMelSpectrogram {
 public:
  enum class PaddingMode {
    center,     ///< nFFT/2 zeros are added at each end
    prePadded,  ///< the caller has padded already
  };
  enum class LogFloorMode {
    additive,  ///< ln(e + floor)
    clamped,   ///< ln(max(e, floor))
  };

  struct Result {
    std::vector<std::vector<std::vector<float>>> mel;  ///< [1][nMels][frames]
    int melLength = 0;
  };
  struct FlatResult {
    std::vector<float> mel;
    int melLength = 0;  ///< frames computed
    int numFrames = 0;  ///< frames in the layout: melLength rounded up to padTo
  };

  /// Callers keep `hopLength` ≥ 1 and `winLength` ≤ `nFFT`. `padTo` of 1 or
  /// less means no rounding.
  AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength, int winLength, float preemph, int padTo,
                      float logFloor, LogFloorMode logFloorMode, bool windowPeriodic);
  ~AudioMelSpectrogram();
  AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
  AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

  /// Frames of `winLength` samples every `hopLength`, no padding and no
  /// pre-emphasis; an empty result when not even one frame fits.
  Result compute(std::span<const float> audio) const;
  /// Centre-padded and pre-emphasised (`lastAudioSample` precedes `audio`);
  /// band-major: band b of frame i at b × numFrames + i.
  FlatResult computeFlat(std::span<const float> audio, float lastAudioSample);
  /// Frame-major: band b of frame i at i × nMels + b. An `expectedFrameCount`
  /// replaces the computed one; frames past the end of the audio are computed
  /// from silence.
  FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                                   std::optional<int> expectedFrameCount = std::nullopt);
  FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample) {
    return computeFlatTransposed(audio, lastAudioSample, PaddingMode::center, std::nullopt);
  }

  const std::vector<std::vector<float>>& getFilterbank() const { return melFilterbank_; }
  const std::vector<float>& getHannWindow() const { return hannWindow_; }
  int nFFT() const { return nFFT_; }
  int sampleRate() const { return sampleRate_; }
  int hopLength() const { return hopLength_; }
  int winLength() const { return winLength_; }
  int nMels() const { return nMels_; }
  int padTo() const { return padTo_; }
  float fMin() const { return fMin_; }
  float fMax() const { return fMax_; }

  /// 0.5 × (1 − cos(2π·i/N)), N = length (periodic) or length − 1
  /// (symmetric); a symmetric window of length 1 is {1}.
  static std::vector<float> createHannWindow(int length, bool periodic);
  /// `nMels` rows of nFFT/2 + 1 weights.
  static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                             float fMax);

 private:
  /// Power spectrum of `frame` (nFFT samples) into `power` (nFFT/2 + 1).
  void powerSpectrum(const float* frame, float* power, std::vector<float>& spectrumScratch) const;
  /// ln of the band energies of `power`, written to `out` at `stride` apart.
  void logMel(const float* power, float* out, size_t stride) const;
  /// Windows the padded samples of frame i into `frame_` and takes its power spectrum.
  void frameToPower(const std::vector<float>& padded, int i);
  FlatResult emptyResult() const;

  int sampleRate_, nFFT_, hopLength_, winLength_;
  float fMin_, fMax_;
  float preemph_;
  float logFloor_;
  LogFloorMode logFloorMode_;
  int nMels_;
  int padTo_;
  bool windowPeriodic_;
  std::vector<float> hannWindow_;
  std::vector<std::vector<float>> melFilterbank_;
  std::vector<float> melFilterbankFlat_;
  std::vector<std::pair<int, int>> bandRanges_;  // the non-zero bins of each band, [first, last)
  std::unique_ptr<platform::dsp::RealFFT> fftSetup_;
  // Work buffers of the flat layouts.
  std::vector<float> frame_, powerSpec_, spectrum_;
};

}  // namespace sonavek
