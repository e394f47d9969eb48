#pragma once

#include "Sonavek/Shared/Catalogue/ModelNames.hpp"

#include <cstdint>
#include <optional>

namespace sonavek {

/// Settings of the Sortformer diarizer. `ModelNames::Sortformer::defaultConfiguration`
/// fills every field for a model variant.
struct SortformerConfig {
  std::optional<ModelNames::Sortformer::Variant> modelVariant;
  ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
  int64_t numSpeakers = 0;
  int64_t preEncoderDims = 0;
  int64_t subsamplingFactor = 0;
  int64_t chunkLen = 0;
  int64_t chunkLeftContext = 0;
  int64_t chunkRightContext = 0;
  int64_t fifoLen = 0;
  int64_t spkcacheLen = 0;
  int64_t spkcacheUpdatePeriod = 0;
  int64_t spkcacheSilFramesPerSpk = 0;
  bool debugMode = false;
  int64_t sampleRate = 0;
  int64_t melWindow = 0;
  int64_t melStride = 0;
  int64_t melFeatures = 0;
  float silenceThreshold = 0;
  float predScoreThreshold = 0;
  float scoresBoostLatest = 0;
  float strongBoostRate = 0;
  float weakBoostRate = 0;
  float minPosScoresRate = 0;
  int64_t maxIndex = 0;

  bool operator==(const SortformerConfig&) const = default;
};

}  // namespace sonavek
