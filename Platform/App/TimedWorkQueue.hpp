#pragma once

#include "Platform/App/MainLoop.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace platform::app {

/// The timed queue behind every main loop: work and repeating timers kept in
/// time order (ties in posting order) on the loop's clock. The loop decides
/// when to serve it; the queue only says what is due. Safe from any thread.
class TimedWorkQueue {
 public:
  using TimePoint = platform::SteadyClock::time_point;

  /// `wake` runs after every addition, outside the queue's lock, so a loop
  /// blocked waiting for work can look again.
  explicit TimedWorkQueue(platform::Clock& clock, std::function<void()> wake = {});

  void post(Work work);
  void postAfter(Seconds delay, Work work);
  /// A repeating timer as `MainLoop::scheduleRepeating` describes it. The
  /// queue holds a scheduled timer until it is invalidated, so a timer stays
  /// alive without its creator keeping a reference.
  std::shared_ptr<Timer> scheduleRepeating(Seconds firstFire, Seconds interval,
                                           std::function<void(Timer&)> handler);

  /// When the first item falls due (none: nothing queued).
  std::optional<TimePoint> nextDue() const;
  /// Removes the first item if it falls due at or before `limit`.
  std::optional<std::pair<TimePoint, Work>> takeDue(TimePoint limit);
  size_t size() const;

 private:
  class QueueTimer;
  using Key = std::pair<TimePoint, uint64_t>;
  void enqueue(TimePoint when, Work work);
  void arm(const std::shared_ptr<QueueTimer>& timer);

  platform::Clock& clock_;
  std::function<void()> wake_;
  mutable std::mutex m_;
  std::map<Key, Work> due_;
  uint64_t sequence_ = 0;
};

}  // namespace platform::app
