#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>

namespace platform {

/// Runs child tasks on its own threads, at most `maxConcurrency` at a time,
/// and hands their results back in completion order.
///
/// Each task receives the group's stop token; `cancelAll()` triggers it.
/// `next()` blocks for the next finished task and rethrows its error. The
/// destructor cancels what is still running and waits for it, so no task
/// outlives the group.
template <typename T>
class TaskGroup {
 public:
  using Task = std::function<T(std::stop_token)>;

  explicit TaskGroup(size_t maxConcurrency = std::max(1u, std::thread::hardware_concurrency()))
      : maxConcurrency_(std::max<size_t>(1, maxConcurrency)) {}

  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  ~TaskGroup() {
    cancelAll();
    waitAll();
    for (auto& t : threads_) t.join();
  }

  /// Adds a task; it starts as soon as a slot is free. A task added after
  /// `cancelAll()` still runs, with a stopped token.
  void add(Task task) {
    std::lock_guard lock(m_);
    pending_.push_back(std::move(task));
    ++outstanding_;
    // Idle workers already woken for earlier tasks may not have taken them
    // yet; start a worker unless one is idle for this task too.
    if (running_ < maxConcurrency_ && pending_.size() > idleWorkers_) {
      ++running_;
      threads_.emplace_back([this] { workerLoop(); });
    } else {
      cv_.notify_all();
    }
  }

  /// The next result in completion order; absent when every added task has
  /// been returned. Rethrows a task's exception.
  std::optional<T> next() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !done_.empty() || outstanding_ == 0; });
    if (done_.empty()) return std::nullopt;
    auto r = std::move(done_.front());
    done_.pop_front();
    lock.unlock();
    if (std::holds_alternative<std::exception_ptr>(r)) {
      std::rethrow_exception(std::get<std::exception_ptr>(r));
    }
    return std::move(std::get<T>(r));
  }

  /// Requests cancellation of every task, running or pending.
  void cancelAll() { stop_.request_stop(); }
  bool isCancelled() const { return stop_.stop_requested(); }
  std::stop_token token() const { return stop_.get_token(); }

  /// Waits until every task has finished; results stay available to `next()`.
  void waitAll() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return outstanding_ == 0; });
  }

 private:
  void workerLoop() {
    std::unique_lock lock(m_);
    for (;;) {
      if (pending_.empty()) {
        ++idleWorkers_;
        // Idle workers leave once nothing is pending; a later add starts a new one.
        cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return !pending_.empty(); });
        --idleWorkers_;
        if (pending_.empty()) break;
      }
      Task task = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      std::variant<T, std::exception_ptr> result;
      try {
        result = task(stop_.get_token());
      } catch (...) {
        result = std::current_exception();
      }
      // Release what the task captured before taking the lock: a captured
      // object's destructor may add to this group.
      task = nullptr;
      lock.lock();
      done_.push_back(std::move(result));
      --outstanding_;
      cv_.notify_all();
    }
    --running_;
    cv_.notify_all();
  }

  size_t maxConcurrency_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Task> pending_;
  std::deque<std::variant<T, std::exception_ptr>> done_;
  std::vector<std::thread> threads_;
  std::stop_source stop_;
  size_t running_ = 0;
  size_t idleWorkers_ = 0;
  size_t outstanding_ = 0;  // added and not yet finished
};

}  // namespace platform
