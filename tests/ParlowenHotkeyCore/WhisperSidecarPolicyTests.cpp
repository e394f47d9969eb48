/*
 * Checks the speech-server sidecar rules: the port and timing constants, autostart only for ports
 * other than the native one, and the start throttle measured on the steady clock.
 */
#include "ParlowenHotkeyCore/WhisperSidecarPolicy.hpp"

#include <gtest/gtest.h>

using parlowen::WhisperSidecarPolicy;
using namespace std::chrono_literals;

TEST(WhisperSidecarPolicyTest, Constants) {
  EXPECT_EQ(WhisperSidecarPolicy::nativeASRPort, 8188);
  EXPECT_EQ(WhisperSidecarPolicy::legacyWhisperPort, 8178);
  EXPECT_FALSE(WhisperSidecarPolicy::defaultAutostartEnabled);
  EXPECT_EQ(WhisperSidecarPolicy::defaultStartupWaitSeconds, 4);
  EXPECT_EQ(WhisperSidecarPolicy::defaultStartCooldownSeconds, 12);
}

TEST(WhisperSidecarPolicyTest, AutostartOnlyForNonNativePorts) {
  // A missing port counts as not native. Autostart needs the enabled flag, and port 8188 never
  // autostarts.
  struct Case {
    std::optional<int> port;
    bool enabled;
    bool expected;
  } cases[] = {
      {std::nullopt, true, true}, {8178, true, true},   {9000, true, true},          {8188, true, false},
      {std::nullopt, false, false}, {8178, false, false}, {8188, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WhisperSidecarPolicy::shouldAutostartLegacySidecar(c.port, c.enabled), c.expected)
        << c.port.value_or(-1) << " " << c.enabled;
  }
}

TEST(WhisperSidecarPolicyTest, ThrottleWithinTheCooldown) {
  const WhisperSidecarPolicy::TimePoint now{1000s};
  // With a 12 s cooldown, an attempt 11.9 s ago throttles, while exactly 12 s or more does not. A
  // last attempt at now or in the future throttles, and none at all never does.
  struct Case {
    std::optional<WhisperSidecarPolicy::TimePoint> last;
    bool expected;
  } cases[] = {
      {std::nullopt, false},
      {now - 11900ms, true},
      {now - 12s, false},
      {now - 12100ms, false},
      {now, true},
      {now + 1s, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WhisperSidecarPolicy::shouldThrottleStartAttempt(c.last, now, 12), c.expected);
  }
}

TEST(WhisperSidecarPolicyTest, ThrottleIsMeasuredOnTheMonotonicClock) {
  // The rule takes steady-clock points, so a wall clock set back cannot make
  // the last attempt look as if it lay in the future.
  static_assert(std::is_same_v<WhisperSidecarPolicy::TimePoint::clock, std::chrono::steady_clock>);
  const auto last = std::chrono::steady_clock::now();
  EXPECT_TRUE(WhisperSidecarPolicy::shouldThrottleStartAttempt(last, last + 1s, 12));
  EXPECT_FALSE(WhisperSidecarPolicy::shouldThrottleStartAttempt(last, last + 13s, 12));
}
