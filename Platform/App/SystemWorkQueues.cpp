#include "Platform/App/SystemWorkQueues.hpp"

#include <algorithm>
#include <thread>

namespace platform::app {

void Semaphore::signal() {
  // Notified under the lock: a waiter that wakes may destroy the semaphore
  // as soon as it can take the lock.
  std::lock_guard lock(m_);
  ++count_;
  cv_.notify_one();
}

bool Semaphore::tryTake() {
  std::lock_guard lock(m_);
  if (count_ <= 0) return false;
  --count_;
  return true;
}

bool Semaphore::waitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(m_);
  if (!cv_.wait_for(lock, timeout, [&] { return count_ > 0; })) return false;
  --count_;
  return true;
}

namespace {
size_t poolSize() { return std::max<size_t>(2, std::thread::hardware_concurrency()); }
}  // namespace

SystemWorkQueues::SystemWorkQueues() : userInitiated_(poolSize()), utility_(poolSize()) {}
SystemWorkQueues::~SystemWorkQueues() = default;

void SystemWorkQueues::async(QualityOfService quality, Work work) {
  (quality == QualityOfService::userInitiated ? userInitiated_ : utility_).post(std::move(work));
}

std::shared_ptr<SerialQueue> SystemWorkQueues::makeSerialQueue(const std::string& label) {
  return std::make_shared<ThreadSerialQueue>(label);
}

bool SystemWorkQueues::wait(Semaphore& semaphore, Seconds timeout) {
  return semaphore.waitFor(std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(timeout, Seconds{0})));
}

struct ThreadSerialQueue::State {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Work> queue;
  bool stopping = false;

  void loop() {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping, and everything queued has run
      Work work = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
    }
  }
};

ThreadSerialQueue::ThreadSerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()), thread_([s = state_] { s->loop(); }) {}

ThreadSerialQueue::~ThreadSerialQueue() {
  {
    std::lock_guard lock(state_->m);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The last reference went with the queue's own work: the thread keeps
    // the state, finishes what is queued and ends by itself.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void ThreadSerialQueue::async(Work work) {
  {
    std::lock_guard lock(state_->m);
    state_->queue.push_back(std::move(work));
  }
  state_->cv.notify_all();
}

void ThreadSerialQueue::sync(Work work) {
  if (std::this_thread::get_id() == thread_.get_id()) {
    work();
    return;
  }
  Semaphore done;
  async([&] {
    work();
    done.signal();
  });
  while (!done.waitFor(std::chrono::hours(1))) {
  }
}

}  // namespace platform::app
