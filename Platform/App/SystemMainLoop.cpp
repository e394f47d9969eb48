#include "Platform/App/SystemMainLoop.hpp"

#include <atomic>

namespace platform::app {

class SystemMainLoop::LoopTimer final : public Timer {
 public:
  LoopTimer(platform::SteadyClock::time_point next, std::chrono::nanoseconds interval,
            std::function<void(Timer&)> handler)
      : next(next), interval(interval), handler(std::move(handler)) {}
  void invalidate() override { valid_ = false; }
  bool isValid() const override { return valid_; }

  platform::SteadyClock::time_point next;
  std::chrono::nanoseconds interval;
  std::function<void(Timer&)> handler;

 private:
  std::atomic<bool> valid_{true};
};

SystemMainLoop::SystemMainLoop(platform::Clock& clock) : clock_(clock), mainThread_(std::this_thread::get_id()) {}

SystemMainLoop::~SystemMainLoop() = default;

void SystemMainLoop::enqueue(platform::SteadyClock::time_point when, Work work) {
  {
    std::lock_guard lock(m_);
    due_.emplace(Key{when, sequence_++}, std::move(work));
  }
  cv_.notify_all();
}

void SystemMainLoop::post(Work work) { enqueue(clock_.monotonicNow(), std::move(work)); }

void SystemMainLoop::postAfter(Seconds delay, Work work) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(delay);
  enqueue(clock_.monotonicNow() + std::max(d, std::chrono::nanoseconds{0}), std::move(work));
}

void SystemMainLoop::armTimer(const std::shared_ptr<LoopTimer>& timer) {
  // The loop holds a scheduled timer until it is invalidated, so a timer
  // stays alive without its creator keeping a reference.
  enqueue(timer->next, [this, t = timer] {
    if (!t->isValid()) return;
    t->handler(*t);
    if (!t->isValid() || t->interval <= std::chrono::nanoseconds{0}) return;
    const auto now = clock_.monotonicNow();
    do {
      t->next += t->interval;
    } while (t->next <= now);  // skip the ticks missed while blocked
    armTimer(t);
  });
}

std::shared_ptr<Timer> SystemMainLoop::scheduleRepeating(Seconds firstFire, Seconds interval,
                                                         std::function<void(Timer&)> handler) {
  const auto first = std::chrono::duration_cast<std::chrono::nanoseconds>(firstFire);
  auto timer = std::make_shared<LoopTimer>(clock_.monotonicNow() + std::max(first, std::chrono::nanoseconds{0}),
                                           std::chrono::duration_cast<std::chrono::nanoseconds>(interval),
                                           std::move(handler));
  armTimer(timer);
  return timer;
}

bool SystemMainLoop::isMainThread() const {
  std::lock_guard lock(m_);
  return std::this_thread::get_id() == mainThread_;
}

void SystemMainLoop::run() {
  std::unique_lock lock(m_);
  mainThread_ = std::this_thread::get_id();
  while (!terminated_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto when = due_.begin()->first.first;
    const auto now = clock_.monotonicNow();
    if (when > now) {
      // Waits in steady time; a clock of another kind is polled by the wait's end.
      cv_.wait_for(lock, when - now);
      continue;
    }
    Work work = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    lock.unlock();
    work();
    work = nullptr;  // release captures outside the lock
    lock.lock();
  }
}

void SystemMainLoop::terminate() {
  {
    std::lock_guard lock(m_);
    terminated_ = true;
  }
  cv_.notify_all();
}

bool SystemMainLoop::isTerminated() const {
  std::lock_guard lock(m_);
  return terminated_;
}

}  // namespace platform::app
