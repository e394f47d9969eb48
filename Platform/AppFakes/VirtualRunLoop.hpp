#pragma once

#include "Platform/App/MainLoop.hpp"
#include "Platform/App/TimedWorkQueue.hpp"
#include "Platform/App/WorkQueues.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::app::fake {

/// A virtual clock that any thread may read and sleep on: a sleep moves the
/// time at once, by the time slept.
class SharedVirtualClock final : public platform::Clock {
 public:
  explicit SharedVirtualClock(platform::WallClock::time_point start = platform::WallClock::time_point{});
  platform::WallClock::time_point now() const override;
  platform::SteadyClock::time_point monotonicNow() const override;
  void sleep(std::chrono::nanoseconds d, std::stop_token token = {}) override;
  /// Virtual time since the start.
  std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(elapsed_.load()); }
  /// Moves the time forward to `t` (never back).
  void moveTo(std::chrono::nanoseconds t);

 private:
  platform::WallClock::time_point start_;
  std::atomic<int64_t> elapsed_{0};
};

/// How the fake worker queues run their work.
enum class WorkerMode {
  immediate,  ///< at once, on the posting thread
  manual,     ///< held until the test calls `runWorkers`
  threaded,   ///< on real threads, as the real queues do
};

/// The main loop and the worker queues in virtual time, for tests.
///
/// Nothing runs by itself: `advance(d)` runs what falls due within `d`, in
/// time order (ties in posting order), work posted meanwhile included, and
/// then leaves the clock at the end of `d`. A sleep on the main thread moves
/// the time without running loop work, as a blocked main thread does; what
/// fell due meanwhile runs when control returns to the loop. The thread that
/// made the loop is its main thread. Posts are safe from any thread.
class VirtualRunLoop final : public MainLoop, public WorkQueues {
 public:
  explicit VirtualRunLoop(WorkerMode workers = WorkerMode::immediate,
                          platform::WallClock::time_point start = platform::WallClock::time_point{});
  ~VirtualRunLoop() override;

  // MainLoop
  platform::Clock& clock() override { return clock_; }
  void post(Work work) override;
  void postAfter(Seconds delay, Work work) override;
  using MainLoop::scheduleRepeating;
  std::shared_ptr<Timer> scheduleRepeating(Seconds firstFire, Seconds interval,
                                           std::function<void(Timer&)> handler) override;
  bool isMainThread() const override;
  /// Runs due work, jumping from one due time to the next, until `terminate`
  /// or until nothing is left (threaded workers still busy are waited for).
  void run() override;
  void terminate() override;
  bool isTerminated() const override;

  // WorkQueues
  void async(QualityOfService quality, Work work) override;
  std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) override;
  /// Immediate workers: the work already ran, so an unsignalled semaphore
  /// times out at once, moving the time by `timeout`. Manual workers: the
  /// same (the test runs the workers when it chooses). Threaded workers: waits
  /// in real time until the semaphore is signalled or no worker has work
  /// left, then times out in virtual time.
  bool wait(Semaphore& semaphore, Seconds timeout) override;

  /// Runs the loop work that falls due within `d` and moves the time by `d`.
  /// Call on the main thread.
  void advance(Seconds d);
  /// Runs the loop work due now, without moving the time.
  void runUntilIdle() { advance(Seconds{0}); }
  /// Virtual seconds since the start.
  double now() const;
  /// Loop items not yet run (timers included).
  size_t pendingLoopWork() const;

  /// Manual workers: runs the held work (and work it posts) on the calling
  /// thread, in posting order; returns how many items ran.
  size_t runWorkers();
  size_t pendingWorkerItems() const;
  /// Threaded workers: blocks until every worker is idle.
  void drainWorkers();
  std::map<QualityOfService, size_t> workerPostsByQuality() const;

  SharedVirtualClock& virtualClock() { return clock_; }

 private:
  class VirtualSerialQueue;
  friend class VirtualSerialQueue;
  void runWorker(Work& work);
  void postWorker(Work work);

  SharedVirtualClock clock_;
  TimedWorkQueue queue_;
  WorkerMode mode_;
  std::thread::id mainThread_;

  mutable std::mutex m_;
  bool terminated_ = false;

  // workers
  mutable std::mutex wm_;
  std::condition_variable wcv_;
  std::deque<Work> held_;
  size_t outstanding_ = 0;
  std::map<QualityOfService, size_t> postsByQuality_;
  std::vector<std::thread> threads_;
  std::deque<Work> threadQueue_;
  bool stopping_ = false;
};

}  // namespace platform::app::fake
