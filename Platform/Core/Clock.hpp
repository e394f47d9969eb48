#pragma once

#include <chrono>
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

}  // namespace platform
