#pragma once

#include "Platform/App/Workspace.hpp"

#include <mutex>
#include <string>

namespace platform::desktop {

/// User notifications through the desktop's notification server (libnotify),
/// sent under the bundle's name. Without a server the notification is
/// dropped: delivering never fails.
class LibnotifyNotifier final : public platform::app::Notifier {
 public:
  explicit LibnotifyNotifier(std::string applicationName);
  void deliver(const std::string& title, const std::string& body) override;

 private:
  std::mutex m_;
  std::string applicationName_;
};

}  // namespace platform::desktop
