/*
 * Serves a private session-bus connection on a dedicated thread whose GLib main context is that
 * thread's default, so callbacks registered during setup are dispatched there. start launches the
 * thread and blocks until it reports whether connecting, setup and taking the name succeeded; the
 * loop runs afterwards either way. invoke hands work to that context and waits, and stop uses it
 * to quit the loop, then joins, after which the thread flushes and closes its connection.
 */
#include "tests/support/desktop/BusPeer.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace desktoptest {

BusPeer::BusPeer() { context_ = g_main_context_new(); }

BusPeer::~BusPeer() {
  stop();
  g_main_context_unref(context_);
}

bool BusPeer::start(const std::string& name, const std::function<bool(GDBusConnection*)>& setup) {
  std::promise<bool> started;
  auto result = started.get_future();
  thread_ = std::thread([this, name, setup, &started] {
    // Pushed before connecting and before setup runs, so the objects that setup registers deliver
    // their calls to this thread.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    GError* error = nullptr;
    if (address)
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    g_clear_error(&error);
    bool ok = connection_ && setup(connection_);
    if (ok && !name.empty()) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, &error);
      guint32 answer = 0;
      if (reply) {
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
      }
      g_clear_error(&error);
      ok = answer == 1;  // primary owner
    }
    // Reported before the loop starts, so start returns while the peer goes on serving. A failed
    // start still leaves the thread running until stop.
    started.set_value(ok);
    g_main_loop_run(loop_);
    if (connection_) {
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
      connection_ = nullptr;
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
  });
  return result.get();
}

void BusPeer::stop() {
  // Nothing to do when start was never called or stop has already joined.
  if (!thread_.joinable()) return;
  invoke([this] { g_main_loop_quit(loop_); });
  thread_.join();
}

void BusPeer::invoke(const std::function<void()>& work) {
  struct Call {
    const std::function<void()>* work = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  } call;
  call.work = &work;
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        (*c->work)();
        std::lock_guard lock(c->m);
        c->done = true;
        c->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock lock(call.m);
  // The predicate also covers work that finished before this wait began. call lives in this frame,
  // which outlives the callback because the function waits for done.
  call.cv.wait(lock, [&] { return call.done; });
}

}  // namespace desktoptest
