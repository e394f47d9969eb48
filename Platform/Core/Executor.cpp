#include "Platform/Core/Executor.hpp"

namespace platform {

Executor::Executor(size_t threads) {
  if (threads == 0) threads = 1;
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

Executor::~Executor() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void Executor::post(std::function<void()> work) {
  {
    std::lock_guard lock(m_);
    queue_.push_back(std::move(work));
  }
  // drain() waits on the same condition, so a single wake-up could reach a
  // drainer instead of an idle worker and leave the work unstarted.
  cv_.notify_all();
}

void Executor::drain() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
}

void Executor::loop() {
  std::unique_lock lock(m_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left
    auto work = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    try {
      work();
    } catch (...) {
      // Detached work has nobody to report to; its own code logs failures.
    }
    // Release what the work captured before taking the lock: a captured
    // object's destructor may post more work.
    work = nullptr;
    lock.lock();
    --busy_;
    cv_.notify_all();
  }
}

Executor& Executor::shared() {
  static Executor executor(2);
  return executor;
}

}  // namespace platform
