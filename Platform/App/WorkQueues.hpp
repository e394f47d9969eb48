#pragma once

#include "Platform/App/MainLoop.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace platform::app {

/// The two qualities of the global worker queues: recognition of a
/// dictation runs user-initiated; warm-ups and background passes utility.
enum class QualityOfService { userInitiated, utility };

/// A queue that runs its work one item at a time, in order, on some worker
/// thread.
class SerialQueue {
 public:
  virtual ~SerialQueue() = default;
  virtual void async(Work work) = 0;
  /// Runs `work` after everything queued before it and returns when it has
  /// run (a synchronous drain). Called from the queue's own work, it runs
  /// `work` at once.
  virtual void sync(Work work) = 0;
  virtual const std::string& label() const = 0;
};

/// A counting signal that work on one thread gives and another waits for.
class Semaphore {
 public:
  explicit Semaphore(long initial = 0) : count_(initial) {}
  void signal();
  /// Takes one signal if there is one; does not wait.
  bool tryTake();
  /// Waits in real time on the steady clock (the real queues' wait).
  bool waitFor(std::chrono::nanoseconds timeout);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  long count_;
};

/// Worker queues: the two global concurrent queues, private serial queues,
/// and a wait with a time-out that the virtual queues can play in virtual time.
class WorkQueues {
 public:
  virtual ~WorkQueues() = default;
  /// Runs `work` on a global worker queue of that quality. Safe from any thread.
  virtual void async(QualityOfService quality, Work work) = 0;
  virtual std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) = 0;
  /// Waits until `semaphore` is signalled (true) or `timeout` has passed
  /// (false).
  virtual bool wait(Semaphore& semaphore, Seconds timeout) = 0;
};

}  // namespace platform::app
