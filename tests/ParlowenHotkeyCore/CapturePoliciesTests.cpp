/*
 * Checks the capture-side policies: audio warm-up and latency limits, the start-and-hold decision
 * that tells a tap from speech, and parsing of a maximum recording length. It also checks release
 * debounce, which modifiers may accompany a single-key hotkey, when slow-processing feedback
 * appears, and when a streaming chunk closes. All policies are static functions or constants, and
 * each test feeds them literal cases.
 */
#include "ParlowenHotkeyCore/CapturePolicies.hpp"
#include "ParlowenHotkeyCore/StreamingCapturePolicy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace parlowen;

namespace {

// The 300 ms limit is inclusive: 300 is fine, while 301 and 300.5 are at risk. acceptable also
// needs its second argument true, so 10 ms fails without it. Warming never records.
TEST(CapturePoliciesTests, StartupLatencyThresholds) {
  EXPECT_FALSE(AudioWarmPolicy::firstClipIsAtRisk(300));
  EXPECT_TRUE(AudioWarmPolicy::firstClipIsAtRisk(301));
  EXPECT_FALSE(AudioWarmPolicy::warmingIsAllowedToRecord());
  EXPECT_TRUE(AudioWarmPolicy::shouldWarmAtLaunch(true));
  EXPECT_FALSE(AudioWarmPolicy::shouldWarmAtLaunch(false));
  EXPECT_FALSE(CaptureLatencyPolicy::firstWordAtRisk(300.0));
  EXPECT_TRUE(CaptureLatencyPolicy::firstWordAtRisk(300.5));
  EXPECT_FALSE(CaptureLatencyPolicy::acceptable(10, false));
  EXPECT_TRUE(CaptureLatencyPolicy::acceptable(300, true));
  EXPECT_FALSE(CaptureLatencyPolicy::acceptable(300.1, true));
}

// Capture starts at once whichever flag is passed. A hold equal to the 0.5 s minimum is
// transcribed, 0.49 is dropped as a tap, and a NaN duration is transcribed rather than dropped.
TEST(CapturePoliciesTests, CaptureStartAndHoldOutcome) {
  using D = CaptureStartPolicy::Decision;
  EXPECT_EQ(CaptureStartPolicy::shouldCaptureImmediately(true), D::captureNow);
  EXPECT_EQ(CaptureStartPolicy::shouldCaptureImmediately(false), D::captureNow);
  EXPECT_EQ(CaptureStartPolicy::outcome(0.5, 0.5), D::transcribe);
  EXPECT_EQ(CaptureStartPolicy::outcome(0.49, 0.5), D::discardAsTap);
  EXPECT_EQ(CaptureStartPolicy::outcome(std::nan(""), 0.5), D::transcribe);
}

// nullopt in text stands for a setting that is not present at all, as distinct from an empty
// string.
struct MaxSecondsCase {
  std::optional<std::string> text;
  double expected;
};

// Only a whole string that parses as a positive number is taken. Any surrounding whitespace,
// trailing letters, zero, negatives, nan and -inf fall back to the default passed in (900 here).
// Exponents, a leading plus, hex such as "0x10" (16) and "inf" are accepted.
TEST(CapturePoliciesTests, NormalizedMaxSecondsTable) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<MaxSecondsCase> cases = {
      {std::nullopt, 900}, {"", 900},     {" 60", 900},  {"60a", 900}, {"0", 900},    {"-5", 900},
      {"nan", 900},        {"60", 60},    {"1e3", 1000}, {"+7.5", 7.5}, {"inf", inf}, {"0x10", 16},
      {"60\n", 900},       {"\t60", 900}, {"-inf", 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? "\"" + *c.text + "\"" : "absent");
    EXPECT_EQ(RecordingDurationPolicy::normalizedMaxSeconds(c.text, 900), c.expected);
  }
  // With no setting, the meeting default gives 7200 seconds, and dictation's default is 900.
  EXPECT_EQ(RecordingDurationPolicy::normalizedMaxSeconds(std::nullopt,
                                                          RecordingDurationPolicy::defaultMeetingMaxSeconds),
            7200);
  EXPECT_EQ(RecordingDurationPolicy::defaultDictationMaxSeconds, 900);
}

// If the key is down again, the release is absorbed whatever the two values are. Otherwise the
// capture stops only when the value at release equals the current one, with two absent values
// counting as equal. Any difference means the release is already moot.
TEST(CapturePoliciesTests, ReleaseDebounceTable) {
  using O = ReleaseDebouncePolicy::Outcome;
  struct Case {
    bool keyDown;
    std::optional<std::string> atRelease, now;
    O expected;
  };
  const std::vector<Case> cases = {
      {true, "a", "b", O::absorb},
      {true, std::nullopt, std::nullopt, O::absorb},
      {false, std::nullopt, std::nullopt, O::stop},
      {false, "a", "a", O::stop},
      {false, "a", std::nullopt, O::alreadyMoot},
      {false, std::nullopt, "a", O::alreadyMoot},
      {false, "a", "b", O::alreadyMoot},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReleaseDebouncePolicy::decide(c.keyDown, c.atRelease, c.now), c.expected);
  }
}

// The cases show a function-kind hotkey needs the function flag with no control, shift or option,
// while command may also be held. A control-kind hotkey needs control with no command, function or
// shift. The other kind never begins.
TEST(CapturePoliciesTests, SingleKeyBeginTable) {
  using K = SingleKeyHotkeyKind;
  struct Case {
    K kind;
    bool control, function, shift, option, command, expected;
  };
  const std::vector<Case> cases = {
      {K::function, false, true, false, false, true, true},
      {K::control, true, false, false, false, true, false},
      {K::control, true, false, false, false, false, true},
      {K::control, true, true, false, false, false, false},
      {K::control, true, false, true, false, false, false},
      {K::function, false, true, false, true, false, false},
      {K::function, true, true, false, false, false, false},
      {K::function, false, false, false, false, false, false},
      {K::other, true, true, false, false, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The index labels a failure, since the rows have no readable name.
    SCOPED_TRACE(i);
    EXPECT_EQ(SingleKeyHotkeyPolicy::shouldBegin(c.kind, c.control, c.function, c.shift, c.option, c.command),
              c.expected);
  }
}

// Feedback appears once the elapsed steady-clock time reaches the 5 second delay: 4999 ms is too
// early and exactly 5 s is enough.
TEST(CapturePoliciesTests, SlowProcessingFeedbackAfterTheDelay) {
  const std::chrono::steady_clock::time_point start{std::chrono::seconds(100)};
  EXPECT_FALSE(SlowProcessingFeedbackPolicy::shouldShowFeedback(start, start + std::chrono::milliseconds(4999), 5));
  EXPECT_TRUE(SlowProcessingFeedbackPolicy::shouldShowFeedback(start, start + std::chrono::seconds(5), 5));
}

// With silence chunking and a 4 s target, a chunk may close early from 2.5 s when the level is
// 0.08 but not 0.09. Past the target it stays open while the level is loud (4.5 s at 0.5) and
// closes by 5.0 s. Without silence chunking it closes exactly at the target, 4.0 s or 30 s.
TEST(CapturePoliciesTests, ChunkCloseTable) {
  struct Case {
    double elapsed, target;
    bool silence;
    double level;
    bool expected;
  };
  using D = StreamingCaptureDefaults;
  const std::vector<Case> cases = {
      {4.5, 4, true, 0.5, false},  {5.0, 4, true, 0.5, true},   {2.4, 4, true, 0.0, false},
      {2.5, 4, true, 0.08, true},  {2.5, 4, true, 0.09, false}, {3.9, 4, false, 0.0, false},
      {4.0, 4, false, 0.9, true},  {29.9, 30, false, 0.0, false}, {30, 30, false, 1, true},
      // The window start never falls below the minimum.
      {1.9, 3, true, 0.0, false}, {2.0, 3, true, 0.0, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(StreamingChunkPolicy::shouldCloseChunk(c.elapsed, c.target, c.silence, D::minChunkSeconds,
                                                     D::maxChunkSeconds, D::silenceLookaroundSeconds, c.level,
                                                     D::silenceLevelThreshold),
              c.expected);
  }
  // English streaming aims at 30 s chunks, with silence chunking and dictation both switched off
  // by default.
  EXPECT_EQ(D::englishTargetChunkSeconds, 30);
  EXPECT_FALSE(D::englishSilenceChunkingEnabled);
  EXPECT_FALSE(D::dictationEnabled);
}

}  // namespace
