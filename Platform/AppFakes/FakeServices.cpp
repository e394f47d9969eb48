/*
 * Builds one fake of each service and hands them to the application as an AppServices aggregate
 * sharing the same objects, so what a test scripts or inspects on a typed member is exactly what
 * the application uses.
 */
#include "Platform/AppFakes/FakeServices.hpp"

namespace platform::app::fake {

// The desktop and window server take the run loop built first. Members initialise in declaration
// order, so `loop` must stay declared before them.
FakeServices::FakeServices(WorkerMode workers)
    : loop(std::make_shared<VirtualRunLoop>(workers)),
      environment(std::make_shared<MapEnvironment>()),
      settings(std::make_shared<FakeSettingsStore>()),
      bundle(std::make_shared<FakeBundle>()),
      process(std::make_shared<FakeProcessFacts>()),
      capture(std::make_shared<FakeCapture>()),
      sounds(std::make_shared<FakeSounds>()),
      desktop(std::make_shared<FakeDesktop>(loop)),
      statusBar(std::make_shared<FakeStatusBar>()),
      windows(std::make_shared<FakeWindowServer>(loop)),
      drawing(std::make_shared<FakeDrawingService>()),
      notifier(std::make_shared<FakeNotifier>()),
      loginItem(std::make_shared<FakeLoginItem>()) {}

AppServices FakeServices::services() const {
  AppServices s;
  // One virtual run loop serves as both the main loop and the queues.
  s.mainLoop = loop;
  s.queues = loop;
  s.environment = environment;
  s.settings = settings;
  s.bundle = bundle;
  s.process = process;
  s.capture = capture;
  s.sounds = sounds;
  s.pasteboard = desktop->pasteboardPointer();
  s.accessibility = desktop->accessibilityPointer();
  s.keys = desktop->keysPointer();
  s.input = desktop->inputPointer();
  s.hotkeys = desktop->hotkeysPointer();
  s.workspace = desktop->workspacePointer();
  s.statusBar = statusBar;
  s.windows = windows;
  s.drawing = drawing;
  s.notifier = notifier;
  s.loginItem = loginItem;
  return s;
}

}  // namespace platform::app::fake
