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
  cv_.notify_one();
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
