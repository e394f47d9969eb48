#include "Platform/App/SystemMainLoop.hpp"

namespace platform::app {

SystemMainLoop::SystemMainLoop(platform::Clock& clock)
    : clock_(clock),
      queue_(clock,
             [this] {
               // Taking the lock orders this wake after a waiter's look at the
               // queue, so the wait cannot miss the work just added.
               { std::lock_guard lock(m_); }
               cv_.notify_all();
             }),
      mainThread_(std::this_thread::get_id()) {}

SystemMainLoop::~SystemMainLoop() = default;

void SystemMainLoop::post(Work work) { queue_.post(std::move(work)); }

void SystemMainLoop::postAfter(Seconds delay, Work work) { queue_.postAfter(delay, std::move(work)); }

std::shared_ptr<Timer> SystemMainLoop::scheduleRepeating(Seconds firstFire, Seconds interval,
                                                         std::function<void(Timer&)> handler) {
  return queue_.scheduleRepeating(firstFire, interval, std::move(handler));
}

bool SystemMainLoop::isMainThread() const {
  std::lock_guard lock(m_);
  return std::this_thread::get_id() == mainThread_;
}

void SystemMainLoop::run() {
  std::unique_lock lock(m_);
  mainThread_ = std::this_thread::get_id();
  while (!terminated_) {
    const auto when = queue_.nextDue();
    if (!when) {
      cv_.wait(lock);
      continue;
    }
    const auto now = clock_.monotonicNow();
    if (*when > now) {
      // Waits in steady time; a clock of another kind is polled by the wait's end.
      cv_.wait_for(lock, *when - now);
      continue;
    }
    auto item = queue_.takeDue(now);
    if (!item) continue;
    lock.unlock();
    item->second();
    item.reset();  // release captures outside the lock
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
