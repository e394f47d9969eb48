#pragma once

// A status-notifier watcher on the session bus, and optionally a host
// registered with it, that records the items that register and reads them:
// their properties, their menu through the menu's D-Bus interface, and
// clicks on its entries. Its reads are blocking D-Bus calls: make them from
// a thread other than the one serving the item (see `whilePumping`).

#include "tests/support/desktop/BusPeer.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace desktoptest {

class FakeTrayHost {
 public:
  struct MenuEntry {
    int id = 0;
    std::string label;
    bool enabled = true;
    bool visible = true;
    bool separator = false;
    bool checked = false;   ///< toggle-state 1
    bool checkable = false; ///< a toggle-type is set
    std::vector<MenuEntry> children;
  };

  FakeTrayHost() = default;
  ~FakeTrayHost();
  /// Owns the watcher's name; with `withHost` a host counts as registered.
  bool start(bool withHost);
  void stop();

  /// The bus name and object path of the items registered so far.
  std::vector<std::pair<std::string, std::string>> items() const;
  /// A property of the first item (string form of strings and paths).
  std::optional<std::string> itemProperty(const std::string& name) const;
  /// The first item's menu as its layout says.
  std::vector<MenuEntry> menu() const;
  /// Asks the first item's menu whether to update before it opens.
  bool aboutToShow(int id = 0) const;
  /// Clicks an entry of the first item's menu.
  bool click(int id) const;

 private:
  static void onCall(_GDBusConnection*, const char*, const char*, const char*, const char*, struct _GVariant*,
                     struct _GDBusMethodInvocation*, void*);
  static struct _GVariant* onGetProperty(_GDBusConnection*, const char*, const char*, const char*, const char*,
                                         struct _GError**, void*);
  BusPeer peer_;
  bool withHost_ = false;
  mutable std::mutex m_;
  std::vector<std::pair<std::string, std::string>> items_;
};

/// Runs `call` on a thread of its own while `pump` serves the calling
/// thread's main loop, and returns its result.
template <typename T>
T whilePumping(const std::function<T()>& call, const std::function<void()>& pump);

}  // namespace desktoptest

#include <atomic>
#include <chrono>
#include <thread>

namespace desktoptest {
template <typename T>
T whilePumping(const std::function<T()>& call, const std::function<void()>& pump) {
  std::atomic<bool> done{false};
  T result{};
  std::thread worker([&] {
    result = call();
    done = true;
  });
  while (!done) {
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  worker.join();
  return result;
}
}  // namespace desktoptest
