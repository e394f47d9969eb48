#include "Platform/Desktop/DesktopServices.hpp"

#include "Platform/App/InertDesktop.hpp"
#include "Platform/Desktop/ApplicationIdentity.hpp"
#include "Platform/Desktop/ClipboardPasteboard.hpp"
#include "Platform/Desktop/GLibMainLoop.hpp"
#include "Platform/Desktop/X11Workspace.hpp"
#include "Platform/Desktop/XConnection.hpp"
#include "Platform/Desktop/XGlobalHotkeys.hpp"
#include "Platform/Desktop/XInputMonitoring.hpp"
#include "Platform/Desktop/XTestKeySynthesizer.hpp"

namespace platform::desktop {

platform::app::AppServices makeDesktopServices() {
  auto s = platform::app::makeSystemServices();
  if (!XConnection::displayReachable()) return s;
  auto loop = std::make_shared<GLibMainLoop>();
  s.mainLoop = loop;
  s.windows = std::make_shared<platform::app::inert::HiddenWindows>(loop);
  auto ledger = std::make_shared<SyntheticKeyLedger>();
  auto workspace = std::make_shared<X11Workspace>();
  s.workspace = workspace;
  s.input = std::make_shared<XInputMonitoring>(loop, ledger);
  s.hotkeys = std::make_shared<XGlobalHotkeys>(loop);
  s.pasteboard = std::make_shared<ClipboardPasteboard>();
  std::weak_ptr<X11Workspace> weakWorkspace = workspace;
  s.keys = std::make_shared<XTestKeySynthesizer>(ledger, [weakWorkspace] {
    auto ws = weakWorkspace.lock();
    if (!ws) return false;
    const auto cls = ws->frontWindowClass();
    return cls && identity::isTerminal(cls->first, cls->second);
  });
  return s;
}

}  // namespace platform::desktop
