#pragma once

#include "Platform/App/MainLoop.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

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
  class LoopTimer;
  using Key = std::pair<platform::SteadyClock::time_point, uint64_t>;
  void enqueue(platform::SteadyClock::time_point when, Work work);
  void armTimer(const std::shared_ptr<LoopTimer>& timer);

  platform::Clock& clock_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::map<Key, Work> due_;
  uint64_t sequence_ = 0;
  bool terminated_ = false;
  std::thread::id mainThread_;
};

}  // namespace platform::app
