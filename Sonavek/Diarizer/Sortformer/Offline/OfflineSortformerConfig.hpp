#pragma once

#include "Sonavek/Shared/Catalogue/ModelNames.hpp"

#include <cstdint>

namespace sonavek {

/// The fixed numbers of the offline Sortformer model (30.72 s windows of
/// mel features, no streaming memories) and the two settings: the bundle's
/// weight precision and the output frames two neighbouring windows share.
struct OfflineSortformerConfig {
  ModelNames::Sortformer::ModelPrecision precision;
  static constexpr int64_t windowOutputFrames = 384;
  static constexpr int64_t subsamplingFactor = 8;
  static constexpr int64_t numSpeakers = 4;
  static constexpr int64_t melFeatures = 128;
  static constexpr int64_t sampleRate = 16000;
  static constexpr int64_t melWindow = 400;
  static constexpr int64_t melStride = 160;
  int64_t overlapOutputFrames;

  OfflineSortformerConfig(ModelNames::Sortformer::ModelPrecision precision, int64_t overlapOutputFrames)
      : precision(precision), overlapOutputFrames(overlapOutputFrames) {}

  /// fp16, 100 output frames (8 s) of overlap.
  static OfflineSortformerConfig offlineV2_1() {
    return OfflineSortformerConfig(ModelNames::Sortformer::ModelPrecision::fp16, 100);
  }

  /// Seconds per output frame, in single precision: 0.08.
  float frameDurationSeconds() const {
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
  }
  /// Mel frames per window: 3072.
  int64_t windowMelFrames() const { return windowOutputFrames * subsamplingFactor; }

  bool operator==(const OfflineSortformerConfig&) const = default;
};

}  // namespace sonavek
