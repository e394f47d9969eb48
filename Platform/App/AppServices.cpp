/*
 * Fills an AppServices one member at a time, giving every service a shared object; some are built
 * from members set earlier, so the order of the assignments matters.
 */
#include "Platform/App/AppServices.hpp"

#include "Platform/App/InertDesktop.hpp"
#include "Platform/App/SystemMainLoop.hpp"
#include "Platform/App/SystemWorkQueues.hpp"
#include "Platform/System/ChildProcesses.hpp"

namespace platform::app {

AppServices makeSystemServices() {
  AppServices s;
  s.mainLoop = std::make_shared<SystemMainLoop>();
  s.queues = std::make_shared<SystemWorkQueues>();
  s.environment = std::make_shared<ProcessEnvironment>();
  s.settings = std::make_shared<JsonFileSettingsStore>();
  // Kept as a local of its own type so the login item below can read its executable path and name.
  auto bundle = std::make_shared<InstalledBundle>();
  s.bundle = bundle;
  s.process = std::make_shared<SystemProcessFacts>();
  s.childProcesses = platform::system::makeSystemChildProcesses();
  s.capture = std::make_shared<inert::NoCapture>();
  s.sounds = std::make_shared<inert::NoSounds>();
  s.pasteboard = std::make_shared<inert::ProcessPasteboard>();
  s.accessibility = std::make_shared<inert::NoAccessibility>();
  s.keys = std::make_shared<inert::NoKeys>();
  s.input = std::make_shared<inert::NoInput>();
  s.hotkeys = std::make_shared<inert::NoHotkeys>();
  s.workspace = std::make_shared<inert::EmptyWorkspace>();
  s.statusBar = std::make_shared<inert::UnplacedStatusBar>();
  // Reads s.mainLoop, so this has to stay after the main loop is assigned.
  s.windows = std::make_shared<inert::HiddenWindows>(s.mainLoop);
  s.drawing = std::make_shared<CairoDrawingService>();
  s.notifier = std::make_shared<inert::StderrNotifier>();
  s.loginItem = std::make_shared<XdgAutostartLoginItem>(bundle->executablePath(), bundle->name());
  return s;
}

}  // namespace platform::app
