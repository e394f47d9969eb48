/*
 * Tests the streaming timeline settings: presets, the order of the memberwise constructor, and the
 * seconds-based setters and getters. Seconds become frames as seconds over frame duration, rounded
 * half away from zero. Results saturate at the int64_t limits and give 0 for NaN results or an
 * infinite frame. Getters multiply the stored whole frames back, so they read back frame-quantised
 * seconds. Also covers the two activity scoring functions and the bounds-checked probability
 * lookups of a chunk result.
 */
#include "Sonavek/Diarizer/Core/DiarizerTimelineConfig.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace sonavek;

TEST(DiarizerTimelineConfig, DefaultPresetsAndInitialisers) {
  // The default config takes its speaker count and frame duration from its arguments. A
  // default-constructed config instead has 1 speaker and 0.08 s.
  const auto d = DiarizerTimelineConfig::defaultConfig(2, 0.1f);
  EXPECT_EQ(d.numSpeakers, 2);
  EXPECT_FLOAT_EQ(d.frameDurationSeconds, 0.1f);
  EXPECT_EQ(d.onsetThreshold, 0.5f);
  EXPECT_EQ(d.offsetThreshold, 0.5f);
  EXPECT_EQ(d.onsetPadFrames, 0);
  EXPECT_EQ(d.offsetPadFrames, 0);
  EXPECT_EQ(d.minFramesOn, 0);
  EXPECT_EQ(d.minFramesOff, 0);
  EXPECT_FALSE(d.maxStoredFrames.has_value());
  EXPECT_EQ(d.activityType, DiarizerActivityType::sigmoids);
  EXPECT_TRUE(d.storeSegments);

  const auto s = DiarizerTimelineConfig::sortformerDefault();
  EXPECT_EQ(s.numSpeakers, 4);
  EXPECT_EQ(s.frameDurationSeconds, 0.08f);
  EXPECT_EQ(s.onsetThreshold, 0.5f);
  EXPECT_FALSE(s.maxStoredFrames.has_value());

  const DiarizerTimelineConfig absent;
  EXPECT_EQ(absent.numSpeakers, 1);
  EXPECT_EQ(absent.frameDurationSeconds, 0.08f);

  // Frames, in argument order: activity type before the storage limit.
  const DiarizerTimelineConfig f(3, 0.04f, 0.6f, 0.4f, 1, 2, 3, 4, DiarizerActivityType::logits, 9, false);
  EXPECT_EQ(f.numSpeakers, 3);
  EXPECT_EQ(f.frameDurationSeconds, 0.04f);
  EXPECT_EQ(f.onsetThreshold, 0.6f);
  EXPECT_EQ(f.offsetThreshold, 0.4f);
  EXPECT_EQ(f.onsetPadFrames, 1);
  EXPECT_EQ(f.offsetPadFrames, 2);
  EXPECT_EQ(f.minFramesOn, 3);
  EXPECT_EQ(f.minFramesOff, 4);
  EXPECT_EQ(f.activityType, DiarizerActivityType::logits);
  EXPECT_EQ(f.maxStoredFrames, 9);
  EXPECT_FALSE(f.storeSegments);

  // Absent speaker count and frame duration fall back to 1 and 0.08 s. The other seconds convert
  // as 0.2 / 0.08 = 2.5 → 3, 0.12 / 0.08 = 1.5 → 2, 0.1 / 0.08 = 1.25 → 1, and 0 → 0.
  const auto sec = DiarizerTimelineConfig::inSeconds(std::nullopt, std::nullopt, 0.7f, 0.3f, 0.2f, 0.12f, 0.1f,
                                                     0.0f, DiarizerActivityType::sigmoids, 5, true);
  EXPECT_EQ(sec.numSpeakers, 1);
  EXPECT_EQ(sec.frameDurationSeconds, 0.08f);
  EXPECT_EQ(sec.onsetThreshold, 0.7f);
  EXPECT_EQ(sec.offsetThreshold, 0.3f);
  EXPECT_EQ(sec.onsetPadFrames, 3);  // 2.5 rounds away from zero
  EXPECT_EQ(sec.offsetPadFrames, 2);  // 1.5 likewise
  EXPECT_EQ(sec.minFramesOn, 1);
  EXPECT_EQ(sec.minFramesOff, 0);
  EXPECT_EQ(sec.maxStoredFrames, 5);
}

TEST(DiarizerTimelineConfig, SecondsPropertiesReadBackWholeFrames) {
  auto c = DiarizerTimelineConfig::defaultConfig(1, 0.08f);
  c.setOnsetPadSeconds(0.2f);
  EXPECT_EQ(c.onsetPadFrames, 3);
  // The getter returns 3 × 0.08 = 0.24 s, not the 0.2 s that was set.
  EXPECT_EQ(c.onsetPadSeconds(), 0.08f * 3.0f);
  c.setOffsetPadSeconds(0.12f);
  EXPECT_EQ(c.offsetPadFrames, 2);
  EXPECT_EQ(c.offsetPadSeconds(), 0.08f * 2.0f);
  c.setMinDurationOn(0.1f);
  EXPECT_EQ(c.minFramesOn, 1);
  EXPECT_EQ(c.minDurationOn(), 0.08f);
  // Negative durations are kept as negative frame counts: -0.2 / 0.08 = -2.5 → -3.
  c.setMinDurationOff(-0.2f);
  EXPECT_EQ(c.minFramesOff, -3);
  EXPECT_EQ(c.minDurationOff(), 0.08f * -3.0f);
}

TEST(DiarizerTimelineConfig, SecondsToFramesSaturatesWhatNoIntegerHolds) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const int64_t top = std::numeric_limits<int64_t>::max();
  const int64_t bottom = std::numeric_limits<int64_t>::min();
  struct Case {
    float seconds, frame;
    int64_t want;
  };
  // A zero frame duration saturates by the sign of the seconds, and 0 / 0 gives 0. An infinite
  // frame, or a NaN on either side, gives 0, and values beyond int64_t saturate.
  const Case cases[] = {
      {0.2f, 0.08f, 3}, {0.12f, 0.08f, 2}, {0.1f, 0.08f, 1}, {-0.2f, 0.08f, -3},
      {1.0f, 0.0f, top}, {-1.0f, 0.0f, bottom}, {0.0f, 0.0f, 0}, {nan, 0.08f, 0},
      {inf, 0.08f, top}, {-inf, 0.08f, bottom}, {1.0f, inf, 0}, {inf, inf, 0},
      {1e30f, 1e-9f, top}, {-1e30f, 1e-9f, bottom}, {1.0f, nan, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diarizerSecondsToFrames(c.seconds, c.frame), c.want) << c.seconds << " / " << c.frame;
  }
  // The setter shows the same saturation as the table, so a zero frame duration stores the largest
  // int64_t.
  auto cfg = DiarizerTimelineConfig::defaultConfig(1, 0.0f);
  cfg.setOnsetPadSeconds(0.5f);
  EXPECT_EQ(cfg.onsetPadFrames, top);
}

TEST(DiarizerActivityType, ScoresOfBothKinds) {
  // Sigmoid scores pass through unchanged, including 1.5, which lies above 1.
  const auto sigmoid = evaluationFunction(DiarizerActivityType::sigmoids);
  EXPECT_EQ(sigmoid(0.25f), 0.25f);
  EXPECT_EQ(sigmoid(1.5f), 1.5f);
  // Logit scores are ln(p / (1 - p)), as 0.9 gives ln 9. Input is clamped below at 1e-6 (so -3
  // scores as 1e-6) and also clamped at the top, so 1.0 stays finite. NaN passes through.
  const auto logit = evaluationFunction(DiarizerActivityType::logits);
  EXPECT_NEAR(logit(0.0f), -13.8155f, 1e-3f);
  EXPECT_NEAR(logit(1.0f), 13.8023f, 1e-3f);
  EXPECT_NE(-logit(0.0f), logit(1.0f));  // the clamped ends are not symmetric in single precision
  EXPECT_EQ(logit(0.5f), 0.0f);
  EXPECT_EQ(logit(-3.0f), logit(1e-6f));
  EXPECT_NEAR(logit(0.9f), std::log(9.0f), 1e-5f);
  EXPECT_TRUE(std::isnan(logit(std::numeric_limits<float>::quiet_NaN())));
}

TEST(DiarizerChunkResult, FramesAndLookUps) {
  // Three finalized frames by two speakers, stored frame-major, with the tentative frames starting
  // at 10 + 3 = 13. probability(speaker, frame, count) reads index frame × count + speaker, so (1,
  // 2, 2) reads index 5, which holds 0.6. A negative or out-of-range speaker or frame reads 0.
  const DiarizerChunkResult chunk(10, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 3, {0.7f, 0.8f, 0.9f, 1.0f}, 2);
  EXPECT_EQ(chunk.startFrame(), 10);
  EXPECT_EQ(chunk.tentativeStartFrame(), 13);
  EXPECT_EQ(chunk.finalizedFrameCount(), 3);
  EXPECT_EQ(chunk.tentativeFrameCount(), 2);
  EXPECT_EQ(chunk.probability(1, 2, 2), 0.6f);
  EXPECT_EQ(chunk.probability(0, 1, 2), 0.3f);
  EXPECT_EQ(chunk.probability(0, 3, 2), 0.0f);
  EXPECT_EQ(chunk.probability(2, 0, 2), 0.0f);
  EXPECT_EQ(chunk.probability(-1, 0, 2), 0.0f);
  EXPECT_EQ(chunk.probability(0, -1, 2), 0.0f);
  EXPECT_EQ(chunk.tentativeProbability(1, 1, 2), 1.0f);
  EXPECT_EQ(chunk.tentativeProbability(0, 2, 2), 0.0f);
  // Counts that claim more frames than the list holds read as silence.
  const DiarizerChunkResult claims(0, {0.9f}, 5, {}, 4);
  EXPECT_EQ(claims.probability(0, 0, 1), 0.9f);
  EXPECT_EQ(claims.probability(0, 4, 1), 0.0f);
  EXPECT_EQ(claims.tentativeProbability(0, 3, 1), 0.0f);
}
