#pragma once

#include "Platform/ML/MultiArray.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace sonavek {

class AudioMelSpectrogram;

/// The Parakeet Unified front end: the log-mel of one window (128 bands,
/// hop 160, the package's mel engine), normalised per band over the real
/// frames only, as the encoder's "mel" [1, nMels, totalFrames] (band-major)
/// and "mel_length" [1] inputs. The mel engine keeps scratch buffers: one
/// extractor computes one window at a time.
class UnifiedMelExtractor {
 public:
  /// For windows of `windowSamples` samples (totalFrames = windowSamples / 160 + 1).
  UnifiedMelExtractor(int64_t melFeatures, int64_t windowSamples);

  /// `window` holds exactly windowSamples samples (zeros after the real
  /// audio); `validCount` of them, from the start, are real. validFrames =
  /// min(totalFrames, validCount / 160).
  std::pair<platform::ml::MultiArray, platform::ml::MultiArray> features(std::span<const float> window,
                                                                         int64_t validCount) const;

  int64_t nMels() const { return nMels_; }
  int64_t hopLength() const { return hopLength_; }
  int64_t windowSamples() const { return windowSamples_; }
  int64_t totalFrames() const { return totalFrames_; }

  /// Per band, over the first validFrames of a time-major array: (x − mean)
  /// / (√unbiased variance + 1e-5), in single precision; frames after them
  /// become 0, and everything becomes 0 when validFrames is below 1.
  static void normalizePerFeature(std::vector<float>& features, int64_t nMels, int64_t frames, int64_t validFrames);

 private:
  std::shared_ptr<AudioMelSpectrogram> mel_;
  int64_t nMels_;
  int64_t hopLength_ = 160;
  int64_t windowSamples_;
  int64_t totalFrames_;
};

}  // namespace sonavek
