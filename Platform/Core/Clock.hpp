#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace platform {

using WallClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

/// Sleeps for `d`, waking early when `token` is triggered; then throws
/// `CancellationError`. A default token never stops.
void sleepFor(std::chrono::nanoseconds d, std::stop_token token = {});

/// A clock that can be replaced in tests: wall time for stamps, monotonic
/// time for waits and durations, and a sleep. The real clock is `Clock::system()`.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallClock::time_point now() const = 0;
  virtual SteadyClock::time_point monotonicNow() const = 0;
  virtual void sleep(std::chrono::nanoseconds d, std::stop_token token = {}) = 0;

  static Clock& system();
};

/// A clock with virtual time: `sleep` advances the time instantly; `advance`
/// moves it by hand.
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(WallClock::time_point start = WallClock::time_point{});
  WallClock::time_point now() const override;
  SteadyClock::time_point monotonicNow() const override;
  void sleep(std::chrono::nanoseconds d, std::stop_token token = {}) override;
  void advance(std::chrono::nanoseconds d);
  /// Total time slept through `sleep`.
  std::chrono::nanoseconds slept() const;

 private:
  WallClock::time_point wall_;
  std::chrono::nanoseconds elapsed_{0};
  std::chrono::nanoseconds slept_{0};
};

/// A clock with virtual time whose sleeps wait for the test: a sleep blocks
/// until `advance` has moved the time to its deadline (or its token is
/// triggered: `CancellationError`). Any thread may read, sleep and advance.
/// For timers that run on threads of their own; `waitForSleep` lets a test
/// wait until such a thread has gone to sleep before it moves time.
class ManualClock : public Clock {
 public:
  explicit ManualClock(WallClock::time_point start = WallClock::time_point{});
  WallClock::time_point now() const override;
  SteadyClock::time_point monotonicNow() const override;
  void sleep(std::chrono::nanoseconds d, std::stop_token token = {}) override;
  /// Moves the time forward and wakes the sleeps that fall due.
  void advance(std::chrono::nanoseconds d);
  /// Sleeps waiting right now.
  size_t sleepers() const;
  /// Waits (in real time, at most `timeout`) until the `nth` sleep since
  /// the clock was made (counting from 1) has begun and a sleep is waiting;
  /// false on time-out.
  bool waitForSleep(size_t nth, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable_any cv_;
  WallClock::time_point wall_;
  std::chrono::nanoseconds elapsed_{0};
  size_t sleepers_ = 0;
  size_t started_ = 0;
};

}  // namespace platform
