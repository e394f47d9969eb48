#pragma once

#include "Sonavek/Shared/Catalogue/ModelNames.hpp"

#include <cstdint>
#include <optional>

namespace sonavek {

/// Every number that shapes the streaming Sortformer diarizer: the mel front
/// end, the chunking with left and right context, the sizes of the FIFO and
/// of the speaker cache sent with every chunk, and the thresholds of the
/// cache compression. A configuration must match its model; the presets pair
/// each model variant with its numbers.
///
/// Sizes of chunks, contexts and memories are in model output frames (one per
/// `subsamplingFactor` mel frames, 0.08 s).
struct SortformerConfig {
  std::optional<ModelNames::Sortformer::Variant> modelVariant;
  ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
  int64_t numSpeakers = 4;
  int64_t preEncoderDims = 512;
  int64_t subsamplingFactor = 8;
  int64_t chunkLen = 6;
  int64_t chunkLeftContext = 1;
  int64_t chunkRightContext = 7;
  int64_t fifoLen = 40;
  int64_t spkcacheLen = 188;
  int64_t spkcacheUpdatePeriod = 31;
  int64_t spkcacheSilFramesPerSpk = 3;
  bool debugMode = false;
  int64_t sampleRate = 16000;
  int64_t melWindow = 400;
  int64_t melStride = 160;
  int64_t melFeatures = 128;
  float silenceThreshold = 0.2f;
  float predScoreThreshold = 0.25f;
  float scoresBoostLatest = 0.05f;
  float strongBoostRate = 0.75f;
  float weakBoostRate = 1.5f;
  float minPosScoresRate = 0.5f;
  int64_t maxIndex = 99999;

  /// The numbers of `defaultConfig()` without a model variant.
  SortformerConfig() = default;

  /// The full initialiser. Normalises, in this order: `chunkLen` to at least
  /// 1; `spkcacheLen` to at least (`spkcacheSilFramesPerSpk` + 1) × 4;
  /// `spkcacheUpdatePeriod` to max(min(period, `fifoLen` + `chunkLen`),
  /// `chunkLen`). The fixed fields take their fixed values.
  SortformerConfig(std::optional<ModelNames::Sortformer::Variant> modelVariant,
                   ModelNames::Sortformer::ModelPrecision precision, int64_t chunkLen, int64_t chunkLeftContext,
                   int64_t chunkRightContext, int64_t fifoLen, int64_t spkcacheLen, int64_t spkcacheUpdatePeriod,
                   float silenceThreshold, int64_t spkcacheSilFramesPerSpk, float predScoreThreshold,
                   float scoresBoostLatest, float strongBoostRate, float weakBoostRate, float minPosScoresRate,
                   bool debugMode);

  /// Presets; `defaultConfig()` is the same value as `fastV2_1()`.
  static SortformerConfig defaultConfig();
  static SortformerConfig fastV2();
  static SortformerConfig fastV2_1();
  static SortformerConfig balancedV2();
  static SortformerConfig balancedV2_1();
  static SortformerConfig highContextV2();
  static SortformerConfig highContextV2_1();
  static SortformerConfig efficientV2_1();
  /// The preset of a model variant.
  static SortformerConfig preset(ModelNames::Sortformer::Variant variant);

  /// Seconds per model output frame, in single precision (0.08).
  float frameDurationSeconds() const {
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
  }
  /// Mel frames of a full chunk with both contexts.
  int64_t chunkMelFrames() const { return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor; }
  /// Mel frames of a chunk's core.
  int64_t coreFrames() const { return chunkLen * subsamplingFactor; }

  /// Equal full-chunk mel frames, FIFO and speaker-cache lengths.
  bool isCompatible(const SortformerConfig& other) const {
    return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen && spkcacheLen == other.spkcacheLen;
  }

  bool operator==(const SortformerConfig&) const = default;
};

}  // namespace sonavek
