/*
 * Checks the voice-activity value types: the preset and checked configurations, the thresholds and
 * sample counts derived from them, segment-to-sample conversion, initial model and stream states,
 * and the error cases. Counts in samples are taken at 16 kHz, as the expected numbers show. A
 * configuration is checked twice: once by its constructor, and again by sampleCounts(), because
 * its fields stay settable after construction. Each refused value must produce
 * std::invalid_argument whose message names the field as "VadSegmentationConfig.<field>".
 */
#include "Sonavek/VAD/VadError.hpp"
#include "Sonavek/VAD/VadTypes.hpp"

#include <gmock/gmock.h>

#include <cmath>
#include <functional>
#include <limits>

namespace sonavek {
namespace {

using ::testing::HasSubstr;

// The exact float comparisons are deliberate: the preset values must match these literals bit for
// bit. The preset carries no explicit negative threshold, so the offset of 0.15 is what governs
// it.
TEST(VadTypesTest, PresetsHoldTheirValues) {
  const VadConfig& c = VadConfig::defaultConfig();
  EXPECT_EQ(c.defaultThreshold, 0.85f);
  EXPECT_FALSE(c.debugMode);
  EXPECT_EQ(c.computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);

  const VadSegmentationConfig& s = VadSegmentationConfig::defaultConfig();
  EXPECT_EQ(s.minSpeechDuration, 0.15);
  EXPECT_EQ(s.minSilenceDuration, 0.75);
  EXPECT_EQ(s.maxSpeechDuration, 14.0);
  EXPECT_EQ(s.speechPadding, 0.1);
  EXPECT_EQ(s.silenceThresholdForSplit, 0.3f);
  EXPECT_FALSE(s.negativeThreshold.has_value());
  EXPECT_EQ(s.negativeThresholdOffset, 0.15f);
  EXPECT_EQ(s.minSilenceAtMaxSpeech, 0.098);
  EXPECT_TRUE(s.useMaxPossibleSilenceAtMaxSpeech);
  // The checked constructor accepts the preset's values.
  EXPECT_NO_THROW(VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, true));
}

// With no explicit negative threshold, the negative one is the speech threshold minus the offset,
// floored at 0.01. For example, 0.1 − 0.15 gives 0.01. The speech threshold is then returned
// unchanged. With an explicit negative threshold, that value is returned as is, and the speech
// threshold becomes negative + offset, capped at 1.0.
TEST(VadTypesTest, NegativeAndSpeechThresholds) {
  VadSegmentationConfig preset;
  EXPECT_EQ(preset.effectiveNegativeThreshold(0.85f), 0.85f - 0.15f);
  // In float arithmetic, 0.85f − 0.15f is 0.70000005f, not 0.7f.
  EXPECT_FLOAT_EQ(preset.effectiveNegativeThreshold(0.85f), 0.70000005f);
  EXPECT_EQ(preset.effectiveNegativeThreshold(0.1f), 0.01f);
  EXPECT_EQ(preset.effectiveNegativeThreshold(0.16f), 0.01f);  // a difference of 0.01 or less
  EXPECT_EQ(preset.speechThreshold(0.85f), 0.85f);
  EXPECT_EQ(preset.speechThreshold(0.5f), 0.5f);

  VadSegmentationConfig withNegative;
  withNegative.negativeThreshold = 0.4f;
  EXPECT_EQ(withNegative.effectiveNegativeThreshold(0.1f), 0.4f);
  EXPECT_EQ(withNegative.effectiveNegativeThreshold(0.99f), 0.4f);
  EXPECT_EQ(withNegative.speechThreshold(0.85f), 0.4f + 0.15f);
  withNegative.negativeThreshold = 0.95f;
  EXPECT_EQ(withNegative.speechThreshold(0.85f), 1.0f);  // capped
}

// At 16 kHz: 0.15 s gives 2400, 0.75 s gives 12000, 0.1 s gives 1600, and 0.098 s gives 1568.
// maxSpeech is the maximum in samples, minus 4096, minus two pads: 224000 − 4096 − 3200 = 216704.
TEST(VadTypesTest, DerivedSampleCounts) {
  const VadSampleCounts preset = VadSegmentationConfig().sampleCounts();
  EXPECT_EQ(preset.minSpeech, 2400);
  EXPECT_EQ(preset.minSilence, 12000);
  EXPECT_EQ(preset.speechPad, 1600);
  EXPECT_EQ(preset.candidateSilence, 1568);
  EXPECT_EQ(preset.maxSpeech, std::optional<int64_t>(216704));

  VadSegmentationConfig shortMax;
  // A result below zero is clamped to 0 rather than refused.
  shortMax.maxSpeechDuration = 0.2;  // 3200 − 4096 − 3200 is below 0
  EXPECT_EQ(shortMax.sampleCounts().maxSpeech, std::optional<int64_t>(0));
  // An infinite maximum means no limit, so maxSpeech is empty instead of a count.
  VadSegmentationConfig unlimited;
  unlimited.maxSpeechDuration = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(unlimited.sampleCounts().maxSpeech.has_value());
  VadSegmentationConfig hugePad;
  // Each pad is 8e18 samples, which fits in int64_t, but their sum does not. The sum is clamped to
  // 0 rather than throwing.
  hugePad.speechPadding = 5e14;  // two pads in samples exceed 64 bits only when added
  EXPECT_EQ(hugePad.sampleCounts().maxSpeech, std::optional<int64_t>(0));
}

// Each row makes one field produce a sample count that is not finite or does not fit in int64_t.
// sampleCounts() must then throw and name that field. 6e14 s is 9.6e18 samples, which is above the
// int64_t maximum of about 9.22e18.
TEST(VadTypesTest, SecondsWithoutASampleCountAreRefusedNamingTheField) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* field;
    std::function<void(VadSegmentationConfig&)> set;
  };
  const std::vector<Row> rows = {
      {"minSpeechDuration", [&](auto& c) { c.minSpeechDuration = inf; }},
      {"minSilenceDuration", [&](auto& c) { c.minSilenceDuration = nan; }},
      {"speechPadding", [&](auto& c) { c.speechPadding = 1e300; }},
      {"minSilenceAtMaxSpeech", [&](auto& c) { c.minSilenceAtMaxSpeech = 6e14; }},  // 9.6e18 samples
      {"maxSpeechDuration", [&](auto& c) { c.maxSpeechDuration = -inf; }},
      {"maxSpeechDuration", [&](auto& c) { c.maxSpeechDuration = nan; }},
  };
  for (const auto& row : rows) {
    VadSegmentationConfig c;  // fields are settable, so the counts check again
    row.set(c);
    try {
      c.sampleCounts();
      ADD_FAILURE() << row.field;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(std::string("VadSegmentationConfig.") + row.field)) << row.field;
    }
  }
  VadSegmentationConfig fits;
  // 5e14 s × 16000 is 8e18, which is below the int64_t maximum, so the count is accepted exactly.
  fits.minSilenceAtMaxSpeech = 5e14;  // 8e18 samples: still fits
  EXPECT_EQ(fits.sampleCounts().candidateSilence, int64_t{8000000000000000000});
}

// Each row breaks one rule of the checked constructor: split and negative thresholds within [0, 1]
// and not NaN; minimum durations, padding, offset and candidate silence not negative;
// maxSpeechDuration above zero and not NaN. The trailing space in the match keeps one field name
// from matching a longer one.
TEST(VadTypesTest, AConfigurationBreakingAnInvariantCannotBeMade) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const float nanf = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* field;
    double minSpeech, minSilence, maxSpeech, pad;
    float split;
    std::optional<float> negative;
    float offset;
    double candidate;
  };
  const std::vector<Row> rows = {
      {"silenceThresholdForSplit", 0.15, 0.75, 14, 0.1, -0.01f, std::nullopt, 0.15f, 0.098},
      {"silenceThresholdForSplit", 0.15, 0.75, 14, 0.1, 1.01f, std::nullopt, 0.15f, 0.098},
      {"silenceThresholdForSplit", 0.15, 0.75, 14, 0.1, nanf, std::nullopt, 0.15f, 0.098},
      {"minSpeechDuration", -0.1, 0.75, 14, 0.1, 0.3f, std::nullopt, 0.15f, 0.098},
      {"minSpeechDuration", nan, 0.75, 14, 0.1, 0.3f, std::nullopt, 0.15f, 0.098},
      {"minSilenceDuration", 0.15, -1, 14, 0.1, 0.3f, std::nullopt, 0.15f, 0.098},
      {"maxSpeechDuration", 0.15, 0.75, 0, 0.1, 0.3f, std::nullopt, 0.15f, 0.098},
      {"maxSpeechDuration", 0.15, 0.75, nan, 0.1, 0.3f, std::nullopt, 0.15f, 0.098},
      {"speechPadding", 0.15, 0.75, 14, -0.1, 0.3f, std::nullopt, 0.15f, 0.098},
      {"negativeThreshold", 0.15, 0.75, 14, 0.1, 0.3f, 1.5f, 0.15f, 0.098},
      {"negativeThreshold", 0.15, 0.75, 14, 0.1, 0.3f, nanf, 0.15f, 0.098},
      {"negativeThresholdOffset", 0.15, 0.75, 14, 0.1, 0.3f, std::nullopt, -0.15f, 0.098},
      {"minSilenceAtMaxSpeech", 0.15, 0.75, 14, 0.1, 0.3f, std::nullopt, 0.15f, -0.098},
  };
  for (const auto& r : rows) {
    try {
      VadSegmentationConfig(r.minSpeech, r.minSilence, r.maxSpeech, r.pad, r.split, r.negative, r.offset, r.candidate,
                            true);
      ADD_FAILURE() << r.field;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(std::string("VadSegmentationConfig.") + r.field + " ")) << r.field;
    }
  }
  // Edges that hold.
  EXPECT_NO_THROW(VadSegmentationConfig(0, 0, std::numeric_limits<double>::infinity(), 0, 0.0f, 0.0f, 0.0f, 0, false));
  EXPECT_NO_THROW(VadSegmentationConfig(0, 0, 1e-9, 0, 1.0f, 1.0f, 0.0f, 0, false));
}

// Each end is converted to samples by rounding down: 1.23456 s × 16000 = 19752.96 becomes 19752.
// sampleCount is the difference of the two converted ends (32000 − 19752 = 12248), not duration ×
// rate, which would be 12247.04.
TEST(VadTypesTest, SegmentSamples) {
  const VadSegment a(1.23456, 2.0);
  EXPECT_EQ(a.startSample(16000), 19752);
  EXPECT_EQ(a.endSample(16000), 32000);
  EXPECT_EQ(a.sampleCount(16000), 12248);
  EXPECT_DOUBLE_EQ(a.duration(), 2.0 - 1.23456);
  const VadSegment tiny(0.00006, 0.00013);  // 0.96 and 2.08 samples: 0 and 2
  EXPECT_EQ(tiny.sampleCount(16000), 2);
  EXPECT_EQ(VadSegment(0.5, 1.0).sampleCount(8000), 4000);
}

// The initial model state is all zeros: 128 hidden values, 128 cell values and a 64-sample
// context. A fresh stream state is not triggered, has no pending end, and has processed nothing.
TEST(VadTypesTest, InitialStates) {
  const VadState s = VadState::initial();
  EXPECT_EQ(VadState::contextLength, 64);
  EXPECT_EQ(s.hiddenState, std::vector<float>(128, 0.0f));
  EXPECT_EQ(s.cellState, std::vector<float>(128, 0.0f));
  EXPECT_EQ(s.context, std::vector<float>(64, 0.0f));
  const VadStreamState st = VadStreamState::initial();
  EXPECT_EQ(st.modelState.hiddenState.size(), 128u);
  EXPECT_EQ(st.modelState.cellState.size(), 128u);
  EXPECT_EQ(st.modelState.context.size(), 64u);
  EXPECT_FALSE(st.triggered);
  EXPECT_FALSE(st.tempEndSample.has_value());
  EXPECT_EQ(st.processedSamples, 0);

  const VadStreamEvent start(VadStreamEvent::Kind::speechStart, 10, std::nullopt);
  const VadStreamEvent end(VadStreamEvent::Kind::speechEnd, 20, 0.5);
  EXPECT_TRUE(start.isStart());
  EXPECT_FALSE(start.isEnd());
  EXPECT_TRUE(end.isEnd());
  // Kinds order start before end, so events can be sorted by kind.
  EXPECT_LT(VadStreamEvent::Kind::speechStart, VadStreamEvent::Kind::speechEnd);
  EXPECT_EQ(name(end.kind), "speechEnd");
}

// For each case, errorDescription() and what() give the same readable text. description() instead
// renders the case name, with any carried text quoted inside parentheses.
TEST(VadTypesTest, ErrorTable) {
  struct Row {
    VadError error;
    VadError::Kind kind;
    const char* caseName;
    const char* description;
  };
  const std::vector<Row> rows = {
      {VadError::modelProcessingFailed("No VAD output"), VadError::Kind::modelProcessingFailed,
       "modelProcessingFailed", "Model processing failed: No VAD output"},
      {VadError::notInitialized(), VadError::Kind::notInitialized, "notInitialized", "VAD system not initialized"},
      {VadError::modelLoadingFailed(), VadError::Kind::modelLoadingFailed, "modelLoadingFailed",
       "Failed to load VAD model"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.error.kind(), r.kind);
    EXPECT_EQ(r.error.caseName(), r.caseName);
    EXPECT_EQ(r.error.errorDescription(), r.description);
    EXPECT_STREQ(r.error.what(), r.description);
  }
  EXPECT_EQ(rows[0].error.description(), "modelProcessingFailed(\"No VAD output\")");
  EXPECT_EQ(rows[0].error.carried(), "No VAD output");
}

}  // namespace
}  // namespace sonavek
