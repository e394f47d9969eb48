#pragma once

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/ML/ANEMemoryOptimizer.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace sonavek {

/// Runs the online diarizer's segmentation model on one chunk and turns its
/// powerset class scores into the hard activity of three local speakers.
class SegmentationProcessor {
 public:
  /// [chunk][frame][local speaker], each value 0 or 1.
  using Segments = std::vector<std::vector<std::vector<float>>>;

  struct Result {
    Segments segments;  ///< always one chunk
    platform::ml::DictionaryFeatureProvider featureProvider;  ///< the model's outputs
  };

  /// The seven classes: none, {0}, {1}, {2}, {0,1}, {0,2}, {1,2}.
  static constexpr int kPowersetClasses = 7;

  SegmentationProcessor();

  /// Feeds the first min(chunkSize, samples) samples, zero-padded to
  /// chunkSize, as "audio" [1, 1, chunkSize] and converts batch 0 of
  /// "segments" [batch, frames, classes]. Throws the model's errors, the
  /// optimizer's allocation error, and `DiarizerError::processingFailed`
  /// when "segments" is missing, is not of rank 3, or has more than seven
  /// classes.
  Result getSegments(std::span<const float> audioChunk, const platform::ml::Model& segmentationModel,
                     int64_t chunkSize) const;

 private:
  Segments processSegmentsOptimized(const platform::ml::MultiArray& output) const;
  Segments powersetConversionOptimized(const Segments& scores) const;
  static Segments powersetConversionFallback(const Segments& scores);

  AppLogger logger_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace sonavek
