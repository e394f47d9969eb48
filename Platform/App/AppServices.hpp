#pragma once

#include "Platform/App/Accessibility.hpp"
#include "Platform/App/DrawingService.hpp"
#include "Platform/App/EnvironmentSource.hpp"
#include "Platform/App/GlobalHotkeys.hpp"
#include "Platform/App/InputMonitoring.hpp"
#include "Platform/App/KeySynthesizer.hpp"
#include "Platform/App/LoginItem.hpp"
#include "Platform/App/MainLoop.hpp"
#include "Platform/App/Pasteboard.hpp"
#include "Platform/App/ProcessFacts.hpp"
#include "Platform/App/SettingsStore.hpp"
#include "Platform/App/StatusMenu.hpp"
#include "Platform/App/Windows.hpp"
#include "Platform/App/WorkQueues.hpp"
#include "Platform/App/Workspace.hpp"
#include "Platform/Audio/Capture.hpp"

#include <memory>

namespace platform::system {
/// Child processes (run to completion, long-lived children with a log file);
/// defined with the child-process services of the System layer.
class ChildProcesses;
}  // namespace platform::system

namespace platform::app {

/// Every platform service the application uses, handed over in one piece.
/// Tests build it from fakes; the program from `makeSystemServices()`.
struct AppServices {
  std::shared_ptr<MainLoop> mainLoop;
  std::shared_ptr<WorkQueues> queues;
  std::shared_ptr<EnvironmentSource> environment;
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<AppBundle> bundle;
  std::shared_ptr<ProcessFacts> process;
  std::shared_ptr<platform::system::ChildProcesses> childProcesses;
  std::shared_ptr<platform::audio::AudioCapture> capture;
  std::shared_ptr<platform::audio::Sounds> sounds;
  std::shared_ptr<Pasteboard> pasteboard;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<KeySynthesizer> keys;
  std::shared_ptr<InputMonitoring> input;
  std::shared_ptr<GlobalHotkeys> hotkeys;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<StatusBar> statusBar;
  std::shared_ptr<WindowServer> windows;
  std::shared_ptr<DrawingService> drawing;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<LoginItem> loginItem;

  /// The clock every time read and sleep goes through.
  platform::Clock& clock() const { return mainLoop->clock(); }
};

/// The real assembly without a desktop session: the real main loop, worker
/// queues, environment, settings file, bundle and process facts, Cairo and
/// Pango drawing, the XDG autostart login item and the posix_spawn child
/// processes; inert stand-ins for the desktop services (see
/// `InertDesktop.hpp`) until the desktop backends replace them.
AppServices makeSystemServices();

}  // namespace platform::app
