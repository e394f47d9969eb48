/*
 * Checks the English streaming policies: how long to wait for a stream to finish, whether a stream
 * payload may be used, and when to fall back to full-file transcription after a failure, a
 * truncated result or a rejected payload. It also checks when an early attempt may go to the
 * native port and when a warm-up may start on the monotonic clock. Most cases are rows of
 * optionals where nullopt means the value is unknown.
 */
#include "ParlowenHotkeyCore/EnglishStreamPolicy.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace parlowen;
using E = EnglishStreamPolicy;

namespace {

// Without an override the wait is 4 s for absent, short, zero or negative durations, 8 s at 50 s
// and 14 s at 100 s. An override wins over duration: 30 stays 30, 0.5 is raised to 0.75, and NaN
// gives 0.75.
TEST(EnglishStreamPolicyTests, FinishTimeoutTable) {
  struct Case {
    std::optional<double> duration, override;
    double expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 4}, {10, std::nullopt, 4}, {50, std::nullopt, 8}, {100, std::nullopt, 14},
      {0, std::nullopt, 4},            {-3, std::nullopt, 4}, {100, 0.5, 0.75},      {std::nullopt, 30, 30},
      {100, 30, 30},                   {5, std::nan(""), 0.75},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(E::finishTimeoutSeconds(c.duration, c.override), c.expected);
}

// The processor name must match "english-stream" exactly. The payload must be safe, with speech,
// not busy and with at least one word. complete must be absent or true, and pending must be absent
// or at most zero, as the -1 row shows.
TEST(EnglishStreamPolicyTests, UsePayloadTable) {
  struct Case {
    std::string processor;
    bool safe, noSpeech;
    std::optional<bool> complete;
    std::optional<std::int64_t> pending;
    bool busy;
    std::int64_t words;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"english-stream", true, false, std::nullopt, std::nullopt, false, 1, true},
      {"English-Stream", true, false, true, 0, false, 5, false},
      {"english-stream", true, false, false, 0, false, 5, false},
      {"english-stream", true, false, true, 1, false, 5, false},
      {"english-stream", true, false, true, 0, false, 0, false},
      {"english-stream", false, false, true, 0, false, 5, false},
      {"english-stream", true, true, true, 0, false, 5, false},
      {"english-stream", true, false, true, 0, true, 5, false},
      {"english-stream", true, false, true, -1, false, 5, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(E::shouldUsePayload(c.processor, c.safe, c.noSpeech, c.complete, c.pending, c.busy, c.words),
              c.expected);
  }
}

// With the default cutoff, 44.9 s falls back and 45 s does not. Two chunks block the fallback even
// for 10 s, while an unknown duration with no chunks falls back.
TEST(EnglishStreamPolicyTests, FallbackAfterStreamFailureTable) {
  struct Case {
    std::optional<double> duration;
    std::int64_t chunks;
    bool expected;
  };
  const std::vector<Case> cases = {{44.9, 1, true}, {45, 1, false}, {std::nullopt, 0, true}, {10, 2, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(E::shouldFallbackToFullFileAfterStreamFailure(c.duration, c.chunks, E::defaultFullFileFallbackCutoffSeconds),
              c.expected);
  }
}

// Five words over 20 s is implausible and six is not. A clip under 8 s, an unknown duration, a
// degenerate result or a silent clip is never flagged, while unknown words over 10 s are.
TEST(EnglishStreamPolicyTests, ImplausibleTruncationTable) {
  struct Case {
    std::optional<std::int64_t> words;
    std::optional<double> duration;
    bool degenerate;
    std::optional<bool> silent;
    bool expected;
  };
  const std::vector<Case> cases = {
      {5, 20, false, std::nullopt, true},   {6, 20, false, std::nullopt, false},
      {0, 7.9, false, std::nullopt, false}, {std::nullopt, 10, false, std::nullopt, true},
      {2, 60, false, false, true},          {0, 20, true, std::nullopt, false},
      {0, 20, false, true, false},          {0, std::nullopt, false, std::nullopt, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(E::streamResultIsImplausiblyTruncated(c.words, c.duration, c.degenerate, c.silent), c.expected);
  }
}

// Without a payload the fallback runs. Four words over 30 s fall back and twenty do not. A
// no-speech payload falls back only when silent is explicitly false. With the base flag set, three
// words or an unknown count fall back, but zero words without no-speech do not.
TEST(EnglishStreamPolicyTests, FallbackAfterRejectedPayloadTable) {
  struct Case {
    bool base, hasPayload;
    std::optional<std::int64_t> words;
    bool noSpeech, degenerate;
    std::optional<bool> silent;
    std::optional<double> duration;
    bool expected;
  };
  const std::vector<Case> cases = {
      {false, false, std::nullopt, false, false, std::nullopt, std::nullopt, true},
      {true, true, 5, false, true, std::nullopt, 3, false},
      {false, true, 4, false, false, std::nullopt, 30, true},
      {false, true, 20, false, false, std::nullopt, 30, false},
      {true, true, 0, true, false, false, 5, true},
      {true, true, 0, true, false, std::nullopt, 5, false},
      {true, true, 0, true, false, true, 5, false},
      {true, true, 3, false, false, std::nullopt, 5, true},
      {true, true, std::nullopt, false, false, std::nullopt, std::nullopt, true},
      {true, true, 0, false, false, std::nullopt, 5, false},
      {true, true, 0, false, false, true, 30, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(E::shouldFallbackToFullFileAfterRejectedStreamPayload(c.base, c.hasPayload, c.words, c.noSpeech,
                                                                     c.degenerate, c.silent, c.duration),
              c.expected);
  }
}

// Only port 8188 qualifies, and both flags must also be true.
TEST(EnglishStreamPolicyTests, EarlyAttemptOnlyOnTheNativePort) {
  EXPECT_TRUE(E::shouldAttemptBeforeNativeReadiness(8188, true, true));
  EXPECT_FALSE(E::shouldAttemptBeforeNativeReadiness(8178, true, true));
  EXPECT_FALSE(E::shouldAttemptBeforeNativeReadiness(std::nullopt, true, true));
  EXPECT_FALSE(E::shouldAttemptBeforeNativeReadiness(8188, true, false));
  EXPECT_FALSE(E::shouldAttemptBeforeNativeReadiness(8188, false, true));
}

// A warm-up in flight blocks even a forced start. Otherwise the 120 s throttle holds at 119 s and
// lifts at 120 s, and force skips it. With no previous warm-up a start is allowed, unless warm-up
// is disabled, the engine is busy or the native side is already warm, forced or not.
TEST(EnglishStreamPolicyTests, WarmupStartTableOnTheMonotonicClock) {
  using namespace std::chrono;
  const steady_clock::time_point last{seconds(1000)};
  struct Case {
    bool enabled;
    std::optional<steady_clock::time_point> last;
    steady_clock::time_point now;
    bool inFlight, busy, nativeWarm, force, expected;
  };
  const std::vector<Case> cases = {
      {true, last, last + seconds(1), true, false, false, true, false},
      {true, last, last + seconds(1), false, false, false, true, true},
      {true, last, last + seconds(119), false, false, false, false, false},
      {true, last, last + seconds(120), false, false, false, false, true},
      {true, std::nullopt, last, false, false, false, false, true},
      {false, std::nullopt, last, false, false, false, true, false},
      {true, std::nullopt, last, false, true, false, true, false},
      {true, std::nullopt, last, false, false, true, true, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(E::shouldStartWarmup(c.enabled, c.last, c.now, c.inFlight, c.busy, c.nativeWarm,
                                   E::defaultWarmupThrottleSeconds, c.force),
              c.expected);
  }
}

}  // namespace
