#pragma once

#include "Platform/App/MainLoop.hpp"
#include "Platform/App/TimedWorkQueue.hpp"

#include <atomic>
#include <mutex>
#include <thread>

struct _GMainContext;
struct _GSource;

namespace platform::desktop {

/// The main run loop on GLib's default main context, the one GTK serves:
/// the thread that runs it is the application's main thread. Work and timers
/// are kept in one timed queue served by a source of that context, so they
/// run in time order (ties in posting order) between the desktop's own events.
class GLibMainLoop final : public platform::app::MainLoop {
 public:
  explicit GLibMainLoop(platform::Clock& clock = platform::Clock::system());
  ~GLibMainLoop() override;

  platform::Clock& clock() override { return clock_; }
  void post(platform::app::Work work) override;
  void postAfter(platform::app::Seconds delay, platform::app::Work work) override;
  std::shared_ptr<platform::app::Timer> scheduleRepeating(platform::app::Seconds firstFire,
                                                          platform::app::Seconds interval,
                                                          std::function<void(platform::app::Timer&)> handler) override;
  using MainLoop::scheduleRepeating;
  bool isMainThread() const override;
  void run() override;
  void terminate() override;
  bool isTerminated() const override;

  /// Runs what is due and the context's pending events without blocking
  /// (for callers that wait on the main thread for another program).
  void runPending();

  /// The GLib source that serves the queue (internal).
  struct Source;

 private:
  /// Milliseconds until the first item is due (-1: nothing queued, 0: due).
  int msUntilDue() const;
  bool dispatchOne();

  platform::Clock& clock_;
  _GMainContext* context_ = nullptr;
  _GSource* source_ = nullptr;
  platform::app::TimedWorkQueue queue_;
  mutable std::mutex m_;
  std::atomic<bool> terminated_{false};
  std::thread::id mainThread_;
};

}  // namespace platform::desktop
