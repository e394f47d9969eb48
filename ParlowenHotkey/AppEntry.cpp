#include "ParlowenHotkey/AppEntry.hpp"

namespace parlowen {

namespace {

// Written once by the entry on the main thread before the loop runs, only
// read afterwards.
AppGlobals processGlobals;
std::shared_ptr<platform::app::MainLoop> processApp;
std::shared_ptr<AppDelegate> processDelegate;

}  // namespace

const AppGlobals& appGlobals() { return processGlobals; }
std::shared_ptr<platform::app::MainLoop> app() { return processApp; }
std::shared_ptr<AppDelegate> delegate() { return processDelegate; }

int parlowenMain(platform::app::AppServices services, const DelegateFactory& makeDelegate) {
  processGlobals = makeAppGlobals(services);
  processApp = services.mainLoop;
  processDelegate = makeDelegate ? makeDelegate(services, processGlobals)
                                 : std::make_shared<AppDelegate>(services, processGlobals);
  // The launch runs as the loop's first work, as "did finish launching" does.
  std::weak_ptr<AppDelegate> weak = processDelegate;
  processApp->post([weak] {
    if (const auto d = weak.lock()) d->applicationDidFinishLaunching();
  });
  processApp->run();
  return 0;
}

}  // namespace parlowen
