/*
 * Keeps work ordered by due time on the injected clock in a map keyed by time and a sequence
 * number. Posts, delayed posts and timer runs all go through enqueue, which adds under the mutex
 * and then calls the wake hook. The loop polls nextDue and pulls items with takeDue. A repeating
 * timer re-enqueues itself after each run, so its queued entry is what keeps it alive.
 */
#include "Platform/App/TimedWorkQueue.hpp"

#include <algorithm>
#include <atomic>

namespace platform::app {

namespace {
// Negative delays are clamped to zero, so a past time never sorts ahead of work already posted for
// now.
std::chrono::nanoseconds nonNegative(Seconds s) {
  return std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(s), std::chrono::nanoseconds{0});
}
}  // namespace

class TimedWorkQueue::QueueTimer final : public Timer {
 public:
  QueueTimer(TimePoint next, std::chrono::nanoseconds interval, std::function<void(Timer&)> handler)
      : next(next), interval(interval), handler(std::move(handler)) {}
  void invalidate() override { valid_ = false; }
  bool isValid() const override { return valid_; }

  TimePoint next;
  std::chrono::nanoseconds interval;
  std::function<void(Timer&)> handler;

 private:
  std::atomic<bool> valid_{true};
};

TimedWorkQueue::TimedWorkQueue(platform::Clock& clock, std::function<void()> wake)
    : clock_(clock), wake_(std::move(wake)) {}

void TimedWorkQueue::enqueue(TimePoint when, Work work) {
  {
    std::lock_guard lock(m_);
    // The sequence number breaks ties between equal times, keeping posting order and making every
    // key unique.
    due_.emplace(Key{when, sequence_++}, std::move(work));
  }
  if (wake_) wake_();
}

void TimedWorkQueue::post(Work work) { enqueue(clock_.monotonicNow(), std::move(work)); }

void TimedWorkQueue::postAfter(Seconds delay, Work work) {
  enqueue(clock_.monotonicNow() + nonNegative(delay), std::move(work));
}

void TimedWorkQueue::arm(const std::shared_ptr<QueueTimer>& timer) {
  enqueue(timer->next, [this, t = timer] {
    if (!t->isValid()) return;
    t->handler(*t);
    // A non-positive interval makes the timer fire once; invalidating it inside the handler stops
    // rescheduling.
    if (!t->isValid() || t->interval <= std::chrono::nanoseconds{0}) return;
    const auto now = clock_.monotonicNow();
    // Example: interval 1s, next 10s, now 12.5s: next steps to 11, 12, 13 and is armed for 13, so
    // missed ticks are dropped, not run in a burst.
    do {
      t->next += t->interval;
    } while (t->next <= now);  // skip the ticks missed while the loop was blocked
    arm(t);
  });
}

std::shared_ptr<Timer> TimedWorkQueue::scheduleRepeating(Seconds firstFire, Seconds interval,
                                                         std::function<void(Timer&)> handler) {
  auto timer = std::make_shared<QueueTimer>(clock_.monotonicNow() + nonNegative(firstFire),
                                            std::chrono::duration_cast<std::chrono::nanoseconds>(interval),
                                            std::move(handler));
  arm(timer);
  return timer;
}

std::optional<TimedWorkQueue::TimePoint> TimedWorkQueue::nextDue() const {
  std::lock_guard lock(m_);
  if (due_.empty()) return std::nullopt;
  return due_.begin()->first.first;
}

std::optional<std::pair<TimedWorkQueue::TimePoint, Work>> TimedWorkQueue::takeDue(TimePoint limit) {
  std::lock_guard lock(m_);
  if (due_.empty() || due_.begin()->first.first > limit) return std::nullopt;
  // Extracting the node lets the work be moved out rather than copied.
  auto node = due_.extract(due_.begin());
  return std::pair{node.key().first, std::move(node.mapped())};
}

size_t TimedWorkQueue::size() const {
  std::lock_guard lock(m_);
  return due_.size();
}

}  // namespace platform::app
