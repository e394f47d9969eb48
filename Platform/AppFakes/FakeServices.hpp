#pragma once

#include "Platform/App/AppServices.hpp"
#include "Platform/AppFakes/FakeAudio.hpp"
#include "Platform/AppFakes/FakeDesktop.hpp"
#include "Platform/AppFakes/FakeDrawing.hpp"
#include "Platform/AppFakes/FakeShell.hpp"
#include "Platform/AppFakes/VirtualRunLoop.hpp"

#include <memory>

namespace platform::app::fake {

/// Every service as a fake, on one virtual run loop, in one line:
///
///     FakeServices fakes;            // or FakeServices fakes(WorkerMode::threaded);
///     App app(fakes.services());
///
/// The typed members let the test script and inspect each fake.
class FakeServices {
 public:
  explicit FakeServices(WorkerMode workers = WorkerMode::immediate);

  /// The aggregate the application takes; it shares these fakes.
  AppServices services() const;

  std::shared_ptr<VirtualRunLoop> loop;
  std::shared_ptr<MapEnvironment> environment;
  std::shared_ptr<FakeSettingsStore> settings;
  std::shared_ptr<FakeBundle> bundle;
  std::shared_ptr<FakeProcessFacts> process;
  std::shared_ptr<FakeCapture> capture;
  std::shared_ptr<FakeSounds> sounds;
  std::shared_ptr<FakeDesktop> desktop;
  std::shared_ptr<FakeStatusBar> statusBar;
  std::shared_ptr<FakeWindowServer> windows;
  std::shared_ptr<FakeDrawingService> drawing;
  std::shared_ptr<FakeNotifier> notifier;
  std::shared_ptr<FakeLoginItem> loginItem;
};

}  // namespace platform::app::fake
