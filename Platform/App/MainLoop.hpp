#pragma once

#include "Platform/Core/Clock.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace platform::app {

using Seconds = std::chrono::duration<double>;
using Work = std::function<void()>;

/// A scheduled timer. `invalidate` may be called from any thread and
/// guarantees the timer never fires again (a firing already running ends).
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void invalidate() = 0;
  virtual bool isValid() const = 0;
};

/// The application's main run loop: the one thread that owns the user
/// interface. Everything it runs, runs on the main thread, one item at a
/// time, in time order (ties in posting order). Every time read and every
/// sleep of the application goes through `clock()`, so the virtual loop of
/// the tests can move time.
class MainLoop {
 public:
  virtual ~MainLoop() = default;

  virtual platform::Clock& clock() = 0;

  /// Runs `work` on the main thread soon after the work already due. Safe
  /// from any thread.
  virtual void post(Work work) = 0;
  /// Runs `work` on the main thread once, `delay` from now. Safe from any
  /// thread.
  virtual void postAfter(Seconds delay, Work work) = 0;
  /// A repeating timer: first fires `firstFire` from now, then every
  /// `interval` (measured from the scheduled times, so ticks do not drift;
  /// ticks missed while the main thread was blocked are skipped). The handler
  /// gets the timer, so it can invalidate itself. Call on the main thread.
  virtual std::shared_ptr<Timer> scheduleRepeating(Seconds firstFire, Seconds interval,
                                                   std::function<void(Timer&)> handler) = 0;
  /// A repeating timer whose first fire is one interval from now.
  std::shared_ptr<Timer> scheduleRepeating(Seconds interval, std::function<void(Timer&)> handler) {
    return scheduleRepeating(interval, interval, std::move(handler));
  }

  /// Whether the caller runs on the main thread.
  virtual bool isMainThread() const = 0;

  /// Runs the loop on the calling thread until `terminate`.
  virtual void run() = 0;
  /// Ends `run` after the item now running. Safe from any thread.
  virtual void terminate() = 0;
  virtual bool isTerminated() const = 0;

  /// Blocks the calling thread for `d` through the clock; on the main thread
  /// nothing of the loop runs meanwhile (what falls due runs afterwards).
  void sleep(Seconds d) { clock().sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(d)); }
};

}  // namespace platform::app
