/*
 * Builds Sortformer configurations, either through a normalising full initialiser or as fixed
 * presets, one per model variant. Every preset uses left context 1, a speaker cache of 188 frames
 * and 3 silence frames per speaker. The presets differ in chunk length, right context, FIFO length
 * and cache update period. preset() dispatches on the variant.
 */
#include "Sonavek/Diarizer/Sortformer/SortformerConfig.hpp"

#include <algorithm>

namespace sonavek {

namespace {
using SortformerVariant = ModelNames::Sortformer::Variant;

// The presets are built field by field: they bypass the normalisation of
// the full initialiser (which they satisfy anyway).
SortformerConfig sortformerPreset(SortformerVariant variant, int64_t chunkLen, int64_t chunkRightContext,
                                  int64_t fifoLen, int64_t spkcacheUpdatePeriod) {
  // Starts from the defaults, so any field not set here keeps its default-constructed value.
  SortformerConfig c;
  c.modelVariant = variant;
  c.chunkLen = chunkLen;
  c.chunkLeftContext = 1;
  c.chunkRightContext = chunkRightContext;
  c.fifoLen = fifoLen;
  c.spkcacheLen = 188;
  c.spkcacheUpdatePeriod = spkcacheUpdatePeriod;
  c.spkcacheSilFramesPerSpk = 3;
  return c;
}
}  // namespace

// chunkLen, spkcacheLen and spkcacheUpdatePeriod are left at their defaults by the list and set in
// the body, where the period can use the already clamped chunkLen.
SortformerConfig::SortformerConfig(std::optional<ModelNames::Sortformer::Variant> modelVariant_,
                                   ModelNames::Sortformer::ModelPrecision precision_, int64_t chunkLen_,
                                   int64_t chunkLeftContext_, int64_t chunkRightContext_, int64_t fifoLen_,
                                   int64_t spkcacheLen_, int64_t spkcacheUpdatePeriod_, float silenceThreshold_,
                                   int64_t spkcacheSilFramesPerSpk_, float predScoreThreshold_,
                                   float scoresBoostLatest_, float strongBoostRate_, float weakBoostRate_,
                                   float minPosScoresRate_, bool debugMode_)
    : modelVariant(modelVariant_),
      precision(precision_),
      chunkLeftContext(chunkLeftContext_),
      chunkRightContext(chunkRightContext_),
      fifoLen(fifoLen_),
      spkcacheSilFramesPerSpk(spkcacheSilFramesPerSpk_),
      debugMode(debugMode_),
      silenceThreshold(silenceThreshold_),
      predScoreThreshold(predScoreThreshold_),
      scoresBoostLatest(scoresBoostLatest_),
      strongBoostRate(strongBoostRate_),
      weakBoostRate(weakBoostRate_),
      minPosScoresRate(minPosScoresRate_) {
  chunkLen = std::max<int64_t>(1, chunkLen_);
  // With spkcacheSilFramesPerSpk 3 the floor is (3 + 1) × 4 = 16, so the usual 188 is kept.
  spkcacheLen = std::max(spkcacheLen_, (spkcacheSilFramesPerSpk_ + 1) * 4);
  // Examples with FIFO 40 and chunk 6: a period of 31 gives max(min(31, 46), 6) = 31, a period of
  // 100 becomes 46, and a period of 2 becomes 6.
  spkcacheUpdatePeriod = std::max(std::min(spkcacheUpdatePeriod_, fifoLen_ + chunkLen), chunkLen);
}

SortformerConfig SortformerConfig::defaultConfig() { return fastV2_1(); }
// Arguments are chunkLen, chunkRightContext, fifoLen and spkcacheUpdatePeriod. With the default
// subsampling of 8, a full chunk here is (6 + 1 + 7) × 8 = 112 mel frames.
SortformerConfig SortformerConfig::fastV2() { return sortformerPreset(SortformerVariant::fastV2, 6, 7, 40, 31); }
SortformerConfig SortformerConfig::fastV2_1() { return sortformerPreset(SortformerVariant::fastV2_1, 6, 7, 40, 31); }
SortformerConfig SortformerConfig::balancedV2() {
  return sortformerPreset(SortformerVariant::balancedV2, 6, 7, 188, 144);
}
SortformerConfig SortformerConfig::balancedV2_1() {
  return sortformerPreset(SortformerVariant::balancedV2_1, 6, 7, 188, 144);
}
SortformerConfig SortformerConfig::highContextV2() {
  // A full chunk is (340 + 1 + 40) × 8 = 3048 mel frames, and the cache update period equals the
  // chunk length.
  return sortformerPreset(SortformerVariant::highContextV2, 340, 40, 40, 340);
}
SortformerConfig SortformerConfig::highContextV2_1() {
  return sortformerPreset(SortformerVariant::highContextV2_1, 340, 40, 40, 340);
}
SortformerConfig SortformerConfig::efficientV2_1() {
  return sortformerPreset(SortformerVariant::efficientV2_1, 25, 7, 40, 31);
}

SortformerConfig SortformerConfig::preset(ModelNames::Sortformer::Variant variant) {
  switch (variant) {
    case SortformerVariant::fastV2: return fastV2();
    case SortformerVariant::fastV2_1: return fastV2_1();
    case SortformerVariant::balancedV2: return balancedV2();
    case SortformerVariant::balancedV2_1: return balancedV2_1();
    case SortformerVariant::highContextV2: return highContextV2();
    case SortformerVariant::highContextV2_1: return highContextV2_1();
    case SortformerVariant::efficientV2_1: return efficientV2_1();
  }
  // Reached only for a value outside the listed enumerators, which falls back to the default
  // preset.
  return defaultConfig();
}

}  // namespace sonavek
