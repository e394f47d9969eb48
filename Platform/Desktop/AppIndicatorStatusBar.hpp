#pragma once

#include "Platform/App/StatusMenu.hpp"

#include <memory>
#include <string>

namespace platform::desktop {

/// The status item as an Ayatana AppIndicator: the menu model becomes a GTK
/// menu the tray host reads over D-Bus (titles, enabled entries, check marks,
/// separators, submenus) and is rebuilt on every change of the model; the
/// menu's will-open handler runs when the host asks to show it; choosing an
/// entry runs its action on the main loop. The image is drawn into a PNG in
/// the user's runtime folder and set as the icon; the tooltip is the
/// indicator's title. A tray tells nobody where the item is: the frame is
/// the top right corner of the primary screen while a tray host is
/// registered, and none otherwise.
class AppIndicatorStatusBar final : public platform::app::StatusBar {
 public:
  AppIndicatorStatusBar();
  std::shared_ptr<platform::app::StatusItem> makeStatusItem(const std::string& autosaveName,
                                                            bool removalAllowed) override;
  void removeStatusItem(const std::shared_ptr<platform::app::StatusItem>& item) override;
};

/// Whether a status-notifier host is registered with the session's watcher.
bool trayHostRegistered();

}  // namespace platform::desktop
