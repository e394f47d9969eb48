#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

/// An owned pool of background threads for work nobody awaits. The
/// destructor runs what was posted and joins, so no work outlives its owner.
class Executor {
 public:
  explicit Executor(size_t threads = 1);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void post(std::function<void()> work);
  /// Blocks until everything posted so far has run.
  void drain();

  /// The process-wide executor for detached work; drained at exit.
  static Executor& shared();

 private:
  void loop();

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t busy_ = 0;
  bool stopping_ = false;
};

}  // namespace platform
