#pragma once

#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/ML/ANEMemoryOptimizer.hpp"

#include <memory>
#include <span>
#include <vector>

namespace sonavek {

/// Runs the online diarizer's speaker-embedding model: one 256-value
/// embedding per activity mask of a chunk of 16 kHz audio.
class EmbeddingExtractor {
 public:
  static constexpr int64_t kWaveformSamples = 160000;
  static constexpr size_t kEmbeddingSize = 256;

  explicit EmbeddingExtractor(std::shared_ptr<platform::ml::Model> embeddingModel);

  /// One embedding per mask, in order. A mask whose values sum to less than
  /// `minActivityThreshold` gives 256 zeros without a model run, and so does
  /// an "embedding" output that is missing or holds fewer than 256 values.
  /// Audio shorter than 10 s is repeated to fill the model's window, and the
  /// mask's frames covered by real audio are repeated the same way. Throws
  /// the optimizer's allocation error or the model's prediction error.
  std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                const std::vector<std::vector<float>>& masks,
                                                float minActivityThreshold);

 private:
  void fillWaveformBuffer(std::span<const float> audio, platform::ml::MultiArray& buffer) const;
  std::vector<float> extractEmbeddingOptimized(const platform::ml::MultiArray& output, int64_t speakerIndex);

  std::shared_ptr<platform::ml::Model> wespeakerModel_;
  AppLogger logger_;
  ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace sonavek
