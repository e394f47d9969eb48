#pragma once

// A desktop notification server (org.freedesktop.Notifications) on the
// session bus that records every notification it is sent.

#include "tests/support/desktop/BusPeer.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace desktoptest {

class FakeNotificationServer {
 public:
  struct Received {
    std::string appName;
    std::string summary;
    std::string body;
  };

  FakeNotificationServer() = default;
  ~FakeNotificationServer();
  /// Owns the name; false when it cannot.
  bool start();
  void stop();
  std::vector<Received> received() const;

 private:
  static void onCall(_GDBusConnection*, const char*, const char*, const char*, const char*, struct _GVariant*,
                     struct _GDBusMethodInvocation*, void*);
  BusPeer peer_;
  unsigned registration_ = 0;
  mutable std::mutex m_;
  std::vector<Received> received_;
  unsigned nextId_ = 1;
};

}  // namespace desktoptest
