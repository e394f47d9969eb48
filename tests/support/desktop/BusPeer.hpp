#pragma once

// A fake desktop service on the session bus: a connection of its own, served
// by a GLib main context on a thread of its own, so the code under test can
// call it synchronously from the test's main thread.

#include <functional>
#include <string>
#include <thread>

struct _GDBusConnection;
struct _GMainContext;
struct _GMainLoop;

namespace desktoptest {

class BusPeer {
 public:
  BusPeer();
  virtual ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  /// Connects to $DBUS_SESSION_BUS_ADDRESS, runs `setup` on the peer's
  /// thread and, when `name` is not empty, owns it; false when any step fails.
  bool start(const std::string& name, const std::function<bool(_GDBusConnection*)>& setup);
  /// Releases the name and ends the thread (also done by the destructor).
  void stop();
  /// Runs `work` on the peer's thread and waits for it.
  void invoke(const std::function<void()>& work);
  _GDBusConnection* connection() const { return connection_; }

 private:
  _GMainContext* context_ = nullptr;
  _GMainLoop* loop_ = nullptr;
  _GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

}  // namespace desktoptest
