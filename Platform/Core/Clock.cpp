/*
 * Implements the real clock and two test clocks. The system clock reads the standard clocks and
 * sleeps through sleepFor. VirtualClock keeps an elapsed offset that both sleep and advance add
 * to, with no waiting and no locking. ManualClock guards the same offset with a mutex, and its
 * sleeps block on a condition variable until advance moves the offset past their deadline. Its
 * counters let a test wait for a sleeper before it advances.
 */
#include "Platform/Core/Clock.hpp"

#include "Platform/Core/Error.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {

void sleepFor(std::chrono::nanoseconds d, std::stop_token token) {
  if (token.stop_requested()) throw CancellationError();
  // With no stop source the token can never fire, so a plain sleep is enough.
  if (!token.stop_possible()) {
    std::this_thread::sleep_for(d);
    return;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is never true, so the wait ends only on the timeout or a stop request; the local
  // mutex exists only because the wait needs one.
  cv.wait_for(lock, token, d, [] { return false; });
  // A stop requested by the time the wait ends throws even if the full duration has passed.
  if (token.stop_requested()) throw CancellationError();
}

namespace {
class SystemClock final : public Clock {
 public:
  WallClock::time_point now() const override { return WallClock::now(); }
  SteadyClock::time_point monotonicNow() const override { return SteadyClock::now(); }
  void sleep(std::chrono::nanoseconds d, std::stop_token token) override { sleepFor(d, token); }
};
}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

VirtualClock::VirtualClock(WallClock::time_point start) : wall_(start) {}

WallClock::time_point VirtualClock::now() const {
  return wall_ + std::chrono::duration_cast<WallClock::duration>(elapsed_);
}

// Monotonic time is only the elapsed offset from the steady clock's epoch.
SteadyClock::time_point VirtualClock::monotonicNow() const { return SteadyClock::time_point{} + elapsed_; }

void VirtualClock::sleep(std::chrono::nanoseconds d, std::stop_token token) {
  if (token.stop_requested()) throw CancellationError();
  elapsed_ += d;
  // slept_ counts only sleeps, not advance calls, so a test can tell how long the code waited.
  slept_ += d;
}

void VirtualClock::advance(std::chrono::nanoseconds d) { elapsed_ += d; }
std::chrono::nanoseconds VirtualClock::slept() const { return slept_; }

ManualClock::ManualClock(WallClock::time_point start) : wall_(start) {}

WallClock::time_point ManualClock::now() const {
  std::lock_guard lock(m_);
  return wall_ + std::chrono::duration_cast<WallClock::duration>(elapsed_);
}

SteadyClock::time_point ManualClock::monotonicNow() const {
  std::lock_guard lock(m_);
  return SteadyClock::time_point{} + elapsed_;
}

void ManualClock::sleep(std::chrono::nanoseconds d, std::stop_token token) {
  std::unique_lock lock(m_);
  if (token.stop_requested()) throw CancellationError();
  // The deadline is in virtual time and is fixed when the sleep begins.
  const auto deadline = elapsed_ + d;
  ++sleepers_;
  ++started_;
  // Wakes waitForSleep callers, which watch started_ and sleepers_.
  cv_.notify_all();
  cv_.wait(lock, token, [&] { return elapsed_ >= deadline; });
  --sleepers_;
  cv_.notify_all();
  // Returning before the deadline can only mean the token fired.
  if (elapsed_ < deadline) throw CancellationError();
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(m_);
    elapsed_ += d;
  }
  // Every sleeper rechecks its own deadline, so one advance can wake several sleeps at once.
  cv_.notify_all();
}

size_t ManualClock::sleepers() const {
  std::lock_guard lock(m_);
  return sleepers_;
}

bool ManualClock::waitForSleep(size_t nth, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  // started_ counts every sleep ever begun, so nth 2 waits for the second sleep; sleepers_ > 0
  // also requires that a sleep is still waiting.
  return cv_.wait_for(lock, timeout, [&] { return started_ >= nth && sleepers_ > 0; });
}

}  // namespace platform
