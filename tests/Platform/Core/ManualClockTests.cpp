/*
 * Exercises ManualClock, whose time moves only through advance. A sleeping thread stays blocked
 * until time reaches its deadline, or until its stop token fires. waitForSleep lets the test wait
 * until a number of sleeps have begun, and sleepers counts the ones still blocked.
 */
#include "Platform/Core/Clock.hpp"
#include "Platform/Core/Error.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

TEST(ManualClock, SleepWaitsUntilTimeIsAdvancedToItsDeadline) {
  platform::ManualClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep(500ms);
    woke = true;
  });
  // Waiting for the sleep to begin fixes its deadline at 500ms from time zero, before any advance
  // moves the clock.
  ASSERT_TRUE(clock.waitForSleep(1));
  clock.advance(499ms);
  // Still short of the deadline: the sleeper must still be waiting.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke.load());
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1ms);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.sleepers(), 0u);
  // Time ends at exactly 499ms plus 1ms; waking the sleeper does not move it further.
  EXPECT_EQ(clock.monotonicNow().time_since_epoch(), std::chrono::nanoseconds(500ms));
}

TEST(ManualClock, StoppedSleepThrowsCancellationWithoutMovingTime) {
  platform::ManualClock clock;
  std::stop_source stop;
  std::atomic<bool> cancelled{false};
  std::thread sleeper([&] {
    try {
      clock.sleep(1s, stop.get_token());
    } catch (const platform::CancellationError&) {
      cancelled = true;
    }
  });
  ASSERT_TRUE(clock.waitForSleep(1));
  stop.request_stop();
  sleeper.join();
  EXPECT_TRUE(cancelled.load());
  EXPECT_EQ(clock.monotonicNow().time_since_epoch(), std::chrono::nanoseconds(0));
  // With the token already stopped, sleep throws at once instead of blocking.
  EXPECT_THROW(clock.sleep(1ms, stop.get_token()), platform::CancellationError);
}

TEST(ManualClock, ZeroSleepReturnsAtOnceAndWaitForSleepTimesOut) {
  platform::ManualClock clock;
  clock.sleep(0ns);
  // The first sleep has begun and ended: nobody is waiting.
  EXPECT_FALSE(clock.waitForSleep(1, 20ms));
}
