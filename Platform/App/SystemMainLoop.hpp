#pragma once

#include "Platform/App/MainLoop.hpp"
#include "Platform/App/TimedWorkQueue.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform::app {

/// The main loop without a desktop: a queue of timed work served by the
/// thread that calls `run` (the thread that made the loop is the main thread
/// until then). The desktop backends replace it by one on the desktop's own
/// main loop.
class SystemMainLoop final : public MainLoop {
 public:
  explicit SystemMainLoop(platform::Clock& clock = platform::Clock::system());
  ~SystemMainLoop() override;

  platform::Clock& clock() override { return clock_; }
  void post(Work work) override;
  void postAfter(Seconds delay, Work work) override;
  std::shared_ptr<Timer> scheduleRepeating(Seconds firstFire, Seconds interval,
                                           std::function<void(Timer&)> handler) override;
  bool isMainThread() const override;
  void run() override;
  void terminate() override;
  bool isTerminated() const override;

 private:
  platform::Clock& clock_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  TimedWorkQueue queue_;
  bool terminated_ = false;
  std::thread::id mainThread_;
};

}  // namespace platform::app
