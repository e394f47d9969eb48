/*
 * Covers the value types of the streaming Sortformer diarizer. The tests check how the full
 * SortformerConfig constructor normalises the chunk, speaker-cache and update-period inputs, and
 * the presets with their derived frame counts. They also cover when two configs count as
 * compatible and the text of every SortformerError case. Each check builds values directly and
 * compares fields, with no model loaded.
 */
#include "Sonavek/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerError.hpp"

#include <gtest/gtest.h>

namespace sonavek {
namespace {

using SortformerVariant = ModelNames::Sortformer::Variant;
using Precision = ModelNames::Sortformer::ModelPrecision;

// Argument order is variant, precision, chunkLen, left context 2, right context 3, fifoLen,
// spkcacheLen, update period, silence threshold 0.3 and silence frames per speaker. The
// prediction-score threshold, boost and rate values and debugMode follow, as the field checks
// below confirm.
SortformerConfig fullConfig(int64_t chunkLen, int64_t fifoLen, int64_t spkcacheLen, int64_t period, int64_t sil) {
  return SortformerConfig(SortformerVariant::fastV2, Precision::palettized, chunkLen, 2, 3, fifoLen, spkcacheLen, period, 0.3f,
                          sil, 0.4f, 0.1f, 0.6f, 1.2f, 0.7f, true);
}

TEST(SortformerConfig, TheFullInitialiserNormalisesInOrder) {
  struct Case {
    int64_t chunkLen, fifoLen, spkcacheLen, period, sil;
    int64_t wantChunkLen, wantSpkcacheLen, wantPeriod;
  };
  // chunkLen below 1 becomes 1. spkcacheLen is raised to at least (sil + 1) × 4 speakers: sil 3
  // gives 16, sil 5 gives 24. The period is held between chunkLen and fifoLen + chunkLen, so 100
  // becomes 40 + 6 = 46 and 2 becomes 6.
  const Case cases[] = {
      {6, 40, 188, 31, 3, 6, 188, 31},
      {0, 40, 188, 31, 3, 1, 188, 31},      // chunkLen 0 → 1
      {-5, 40, 188, 31, 3, 1, 188, 31},     // negative → 1
      {6, 40, 10, 31, 3, 6, 16, 31},        // (3 + 1) × 4 = 16
      {6, 40, 10, 31, 5, 6, 24, 31},
      {6, 40, 188, 100, 3, 6, 188, 46},     // at most fifoLen + chunkLen
      {6, 40, 188, 2, 3, 6, 188, 6},        // at least chunkLen
      {0, 40, 188, 0, 3, 1, 188, 1},        // the normalised chunkLen bounds the period
      {-3, 0, 188, 100, 3, 1, 188, 1},      // fifoLen + normalised chunkLen = 1
  };
  // Order matters: the period bounds use the already normalised chunkLen. So chunkLen -3 with
  // fifoLen 0 caps the period at 0 + 1 = 1, and chunkLen 0 with period 0 raises it to 1.
  for (const auto& c : cases) {
    const auto cfg = fullConfig(c.chunkLen, c.fifoLen, c.spkcacheLen, c.period, c.sil);
    EXPECT_EQ(cfg.chunkLen, c.wantChunkLen) << c.chunkLen;
    EXPECT_EQ(cfg.spkcacheLen, c.wantSpkcacheLen) << c.spkcacheLen;
    EXPECT_EQ(cfg.spkcacheUpdatePeriod, c.wantPeriod) << c.period;
  }
  // The other inputs are stored unchanged, the fixed fields fixed.
  const auto cfg = fullConfig(6, 40, 188, 31, 3);
  EXPECT_EQ(cfg.modelVariant, SortformerVariant::fastV2);
  EXPECT_EQ(cfg.precision, Precision::palettized);
  EXPECT_EQ(cfg.chunkLeftContext, 2);
  EXPECT_EQ(cfg.chunkRightContext, 3);
  EXPECT_EQ(cfg.silenceThreshold, 0.3f);
  EXPECT_EQ(cfg.predScoreThreshold, 0.4f);
  EXPECT_EQ(cfg.scoresBoostLatest, 0.1f);
  EXPECT_EQ(cfg.strongBoostRate, 0.6f);
  EXPECT_EQ(cfg.weakBoostRate, 1.2f);
  EXPECT_EQ(cfg.minPosScoresRate, 0.7f);
  EXPECT_TRUE(cfg.debugMode);
  EXPECT_EQ(cfg.numSpeakers, 4);
  EXPECT_EQ(cfg.preEncoderDims, 512);
  EXPECT_EQ(cfg.subsamplingFactor, 8);
  EXPECT_EQ(cfg.sampleRate, 16000);
  EXPECT_EQ(cfg.melWindow, 400);
  EXPECT_EQ(cfg.melStride, 160);
  EXPECT_EQ(cfg.melFeatures, 128);
  EXPECT_EQ(cfg.maxIndex, 99999);
}

TEST(SortformerConfig, PresetsAndTheirDerivedValues) {
  struct Row {
    const char* name;
    SortformerConfig config;
    SortformerVariant variant;
    int64_t chunkLen, right, fifo, period;
    int64_t chunkMelFrames, coreFrames;
  };
  // chunkMelFrames is (chunkLen + left + right) × 8 mel frames: (6 + 1 + 7) × 8 = 112, (340 + 1 +
  // 40) × 8 = 3048, (25 + 1 + 7) × 8 = 264. coreFrames is chunkLen × 8: 48, 2720 and 200.
  const Row rows[] = {
      {"default", SortformerConfig::defaultConfig(), SortformerVariant::fastV2_1, 6, 7, 40, 31, 112, 48},
      {"fastV2", SortformerConfig::fastV2(), SortformerVariant::fastV2, 6, 7, 40, 31, 112, 48},
      {"fastV2_1", SortformerConfig::fastV2_1(), SortformerVariant::fastV2_1, 6, 7, 40, 31, 112, 48},
      {"balancedV2", SortformerConfig::balancedV2(), SortformerVariant::balancedV2, 6, 7, 188, 144, 112, 48},
      {"balancedV2_1", SortformerConfig::balancedV2_1(), SortformerVariant::balancedV2_1, 6, 7, 188, 144, 112, 48},
      {"highContextV2", SortformerConfig::highContextV2(), SortformerVariant::highContextV2, 340, 40, 40, 340, 3048, 2720},
      {"highContextV2_1", SortformerConfig::highContextV2_1(), SortformerVariant::highContextV2_1, 340, 40, 40, 340, 3048, 2720},
      {"efficientV2_1", SortformerConfig::efficientV2_1(), SortformerVariant::efficientV2_1, 25, 7, 40, 31, 264, 200},
  };
  for (const auto& r : rows) {
    const auto& c = r.config;
    EXPECT_EQ(c.modelVariant, r.variant) << r.name;
    EXPECT_EQ(c.precision, Precision::fp16) << r.name;
    EXPECT_EQ(c.chunkLen, r.chunkLen) << r.name;
    EXPECT_EQ(c.chunkLeftContext, 1) << r.name;
    EXPECT_EQ(c.chunkRightContext, r.right) << r.name;
    EXPECT_EQ(c.fifoLen, r.fifo) << r.name;
    EXPECT_EQ(c.spkcacheLen, 188) << r.name;
    EXPECT_EQ(c.spkcacheUpdatePeriod, r.period) << r.name;
    EXPECT_EQ(c.spkcacheSilFramesPerSpk, 3) << r.name;
    EXPECT_FALSE(c.debugMode);
    EXPECT_EQ(c.silenceThreshold, 0.2f);
    EXPECT_EQ(c.predScoreThreshold, 0.25f);
    EXPECT_EQ(c.scoresBoostLatest, 0.05f);
    EXPECT_EQ(c.strongBoostRate, 0.75f);
    EXPECT_EQ(c.weakBoostRate, 1.5f);
    EXPECT_EQ(c.minPosScoresRate, 0.5f);
    EXPECT_EQ(c.frameDurationSeconds(), 8.0f * 160.0f / 16000.0f) << r.name;
    EXPECT_FLOAT_EQ(c.frameDurationSeconds(), 0.08f);
    EXPECT_EQ(c.chunkMelFrames(), r.chunkMelFrames) << r.name;
    EXPECT_EQ(c.coreFrames(), r.coreFrames) << r.name;
    // The catalogue's configuration of the variant is the preset.
    EXPECT_EQ(ModelNames::Sortformer::defaultConfiguration(r.variant), c) << r.name;
    // preset looks up the same configuration by variant, so the named factory, the catalogue and
    // preset must all agree.
    EXPECT_EQ(SortformerConfig::preset(r.variant), c) << r.name;
  }
  // The default is the fastV2_1 preset.
  EXPECT_EQ(SortformerConfig::defaultConfig(), SortformerConfig::fastV2_1());
}

// Configs are compatible when fifoLen, spkcacheLen and the total chunk frames agree. 6 + 2 + 6 and
// 6 + 1 + 7 both give 14, while the balanced presets differ in fifoLen 188 and the high-context
// ones in chunk size.
TEST(SortformerConfig, CompatibilityComparesChunkFramesAndMemories) {
  const auto d = SortformerConfig::defaultConfig();
  EXPECT_TRUE(d.isCompatible(SortformerConfig::fastV2()));
  EXPECT_FALSE(d.isCompatible(SortformerConfig::balancedV2()));  // fifoLen differs
  EXPECT_FALSE(d.isCompatible(SortformerConfig::highContextV2()));
  auto moved = d;
  moved.chunkLeftContext = 2;
  moved.chunkRightContext = 6;  // the same chunk frames, split differently
  EXPECT_TRUE(d.isCompatible(moved));
  moved.spkcacheLen = 200;
  EXPECT_FALSE(d.isCompatible(moved));
}

TEST(SortformerError, EveryCaseHasItsText) {
  struct Case {
    SortformerError error;
    SortformerError::Case c;
    const char* message;
    const char* description;
  };
  // message() joins the case's prefix and argument and is also what() and errorDescription().
  // description() renders the case name with its quoted argument, or the bare name for cases
  // without one.
  const Case cases[] = {
      {SortformerError::modelLoadFailed("x"), SortformerError::Case::modelLoadFailed,
       "Failed to load Sortformer model: x", "modelLoadFailed(\"x\")"},
      {SortformerError::preprocessorFailed("p"), SortformerError::Case::preprocessorFailed, "Preprocessor failed: p",
       "preprocessorFailed(\"p\")"},
      {SortformerError::inferenceFailed("i"), SortformerError::Case::inferenceFailed, "Inference failed: i",
       "inferenceFailed(\"i\")"},
      {SortformerError::invalidState("s"), SortformerError::Case::invalidState, "Invalid state: s",
       "invalidState(\"s\")"},
      {SortformerError::configurationError("c"), SortformerError::Case::configurationError, "Configuration error: c",
       "configurationError(\"c\")"},
      {SortformerError::insufficientChunkLength("1 > 0"), SortformerError::Case::insufficientChunkLength,
       "Insufficient chunk length: 1 > 0", "insufficientChunkLength(\"1 > 0\")"},
      {SortformerError::insufficientPredsLength("2 > 1"), SortformerError::Case::insufficientPredsLength,
       "Insufficient preds length: 2 > 1", "insufficientPredsLength(\"2 > 1\")"},
      {SortformerError::notInitialized(), SortformerError::Case::notInitialized,
       "Sortformer diarizer not initialized. Call initialize() first.", "notInitialized"},
      {SortformerError::invalidAudioData(), SortformerError::Case::invalidAudioData, "Invalid audio data provided.",
       "invalidAudioData"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.errorCase(), c.c);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_STREQ(c.error.what(), c.message);
    EXPECT_EQ(c.error.errorDescription(), c.message);
    EXPECT_EQ(c.error.description(), c.description);
  }
}

}  // namespace
}  // namespace sonavek
