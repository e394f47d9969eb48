#pragma once

// Internal to the desktop layer: a thread that serves one X connection.

#include "Platform/Desktop/XConnection.hpp"

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::desktop {

/// Reads the events of its own X connection on its own thread and hands each
/// to `onEvent` there; other threads give it work to run on that thread
/// between events (`call` waits for the answer). The connection is used
/// only from that thread once `start` has run.
class XEventThread {
 public:
  XEventThread();
  ~XEventThread();
  XEventThread(const XEventThread&) = delete;
  XEventThread& operator=(const XEventThread&) = delete;

  XConnection& connection() { return connection_; }
  /// Starts the thread; `onEvent` runs on it for every event.
  void start(std::function<void(XEvent&)> onEvent);
  void stop();
  /// Runs `work` on the thread and waits for it; runs it in place when
  /// called on the thread itself or when the thread is not running.
  void call(const std::function<void()>& work);
  /// On the thread: waits for the server to answer everything asked so far,
  /// then hands every event received meanwhile to `onEvent`.
  void drain();
  bool onThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  /// On the thread: handles events until `done(event)` accepts one (which is
  /// then not handed to `onEvent`) or until `deadline`. False on time-out.
  bool waitForEvent(const std::function<bool(XEvent&)>& done, std::chrono::steady_clock::time_point deadline,
                    XEvent* out = nullptr);

 private:
  void loop();
  bool pump(const std::function<bool(XEvent&)>* done, XEvent* out);
  void runCalls();

  XConnection connection_;
  int wakeFd_ = -1;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::function<void(XEvent&)> onEvent_;
  std::mutex m_;
  std::deque<std::function<void()>> calls_;
};

}  // namespace platform::desktop
