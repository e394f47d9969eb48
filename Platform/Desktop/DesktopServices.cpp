/*
 * Assembles the application's services for an X11 desktop on top of the system defaults. When no
 * display can be opened, it returns only those defaults and writes the reason into
 * `withoutDisplay` if that is given. Otherwise it installs the GLib main loop, GTK windows and the
 * X, PulseAudio, libnotify and AT-SPI services. Cross-links between services are held as weak
 * pointers. This way the services do not keep each other alive, and a callback whose target is
 * gone answers false or none.
 */
#include "Platform/Desktop/DesktopServices.hpp"

#include "Platform/App/InertDesktop.hpp"
#include "Platform/Desktop/AppIndicatorStatusBar.hpp"
#include "Platform/Desktop/ApplicationIdentity.hpp"
#include "Platform/Desktop/AtspiAccessibility.hpp"
#include "Platform/Desktop/ClipboardPasteboard.hpp"
#include "Platform/Desktop/DesktopWorkspace.hpp"
#include "Platform/Desktop/GLibMainLoop.hpp"
#include "Platform/Desktop/GtkWindows.hpp"
#include "Platform/Desktop/LibnotifyNotifier.hpp"
#include "Platform/Desktop/PulseCapture.hpp"
#include "Platform/Desktop/PulseSounds.hpp"
#include "Platform/Desktop/X11Workspace.hpp"
#include "Platform/Desktop/XBell.hpp"
#include "Platform/Desktop/XConnection.hpp"
#include "Platform/Desktop/XGlobalHotkeys.hpp"
#include "Platform/Desktop/XInputMonitoring.hpp"
#include "Platform/Desktop/XTestKeySynthesizer.hpp"

namespace platform::desktop {

platform::app::AppServices makeDesktopServices(std::string* withoutDisplay) {
  auto s = platform::app::makeSystemServices();
  if (!XConnection::displayReachable()) {
    if (withoutDisplay) {
      const auto name = s.environment->value("DISPLAY");
      *withoutDisplay = name && !name->empty() ? "the X display \"" + *name + "\" cannot be opened" : "DISPLAY is not set";
    }
    return s;
  }
  auto loop = std::make_shared<GLibMainLoop>();
  s.mainLoop = loop;
  auto windows = std::make_shared<GtkWindowServer>(loop);
  s.windows = windows;
  s.statusBar = std::make_shared<AppIndicatorStatusBar>();
  auto ledger = std::make_shared<SyntheticKeyLedger>();
  auto workspace = std::make_shared<X11Workspace>();
  // Wake, session and activation notices, opening and capture around the X11 workspace.
  DesktopWorkspace::Options workspaceOptions;
  // This reads the system process facts before `s.process` is replaced by the desktop wrapper
  // further down.
  workspaceOptions.self = {s.process->processIdentifier(), s.bundle->bundleIdentifier(), s.bundle->name()};
  auto desktopWorkspace = std::make_shared<DesktopWorkspace>(workspace, workspaceOptions);
  s.workspace = desktopWorkspace;
  std::weak_ptr<DesktopWorkspace> weakDesktop = desktopWorkspace;
  windows->setActivationHandler([weakDesktop] {
    if (auto w = weakDesktop.lock()) w->applicationActivated();
  });
  s.process = std::make_shared<DesktopProcessFacts>(s.process);
  s.input = std::make_shared<XInputMonitoring>(loop, ledger);
  s.hotkeys = std::make_shared<XGlobalHotkeys>(loop);
  s.pasteboard = std::make_shared<ClipboardPasteboard>();
  const std::string appName = s.bundle->name();
  s.notifier = std::make_shared<LibnotifyNotifier>(appName);
  s.capture = std::make_shared<PulseAudioCapture>(appName);
  s.sounds = std::make_shared<PulseSounds>(s.bundle->resourcesDirectory() / "sounds", appName, ringXBell);
  std::weak_ptr<X11Workspace> weakWorkspace = workspace;
  // The accessibility service and the key synthesizer each need the other. The slot is created
  // empty and filled once the synthesizer exists. Until then, or after the synthesizer is gone,
  // the trust check reports false.
  std::shared_ptr<std::weak_ptr<XTestKeySynthesizer>> keysSlot = std::make_shared<std::weak_ptr<XTestKeySynthesizer>>();
  auto accessibility = std::make_shared<AtspiAccessibility>(
      [weakWorkspace]() -> std::optional<int> {
        auto ws = weakWorkspace.lock();
        if (!ws) return std::nullopt;
        const auto front = ws->frontmostApplication();
        if (!front) return std::nullopt;
        return front->pid;
      },
      // Trusted means synthetic keys can be posted.
      [keysSlot] {
        auto keys = keysSlot->lock();
        return keys && keys->available();
      });
  s.accessibility = accessibility;
  std::weak_ptr<AtspiAccessibility> weakAccessibility = accessibility;
  // A terminal by its window class, or by the accessible role of its focused element.
  auto keys = std::make_shared<XTestKeySynthesizer>(ledger, [weakWorkspace, weakAccessibility] {
    auto ws = weakWorkspace.lock();
    if (!ws) return false;
    const auto cls = ws->frontWindowClass();
    // A window class recognised as a terminal is enough. The accessibility role is checked only as
    // a fallback.
    if (cls && identity::isTerminal(cls->first, cls->second)) return true;
    auto a11y = weakAccessibility.lock();
    return a11y && a11y->focusedIsTerminal();
  });
  *keysSlot = keys;
  s.keys = keys;
  return s;
}

}  // namespace platform::desktop
