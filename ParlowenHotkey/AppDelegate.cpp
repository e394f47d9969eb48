/*
 * Builds the delegate and ties its environment, settings, bundle and process services to the
 * shared helper functions. The constructor resolves the project and data roots before anything
 * that uses them. It then creates the event log in the data root and fills the background pass job
 * table. The quit path tears down timers, hotkeys and input monitoring, signals every running
 * child to stop, and only then ends the main loop.
 */
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkey/AppSwitches.hpp"
#include "ParlowenHotkey/ProjectRoots.hpp"

namespace parlowen {

AppDelegate::AppDelegate(platform::app::AppServices services, AppGlobals globals,
                         std::filesystem::path workingDirectory)
    : services_(std::move(services)), globals_(std::move(globals)) {
  shell.hudMotionFrameInterval = globals_.hudDefaultMotionFrameInterval;
  // The roots must be resolved first, because the event log is created inside appDataRoot_.
  const ResolvedRoots roots = resolveRoots(*services_.environment, *services_.bundle, workingDirectory, globals_.appName);
  projectRoot_ = roots.projectRoot;
  appDataRoot_ = roots.appDataRoot;
  usesBundledRuntime_ = roots.usesBundledRuntime;
  projectRootValidated_ = roots.projectRootValidated;
  eventLog_ = std::make_unique<EventLog>(appDataRoot_, services_.clock());
  // The job table is filled last; until then no background pass kind can start.
  registerBackgroundPassJobs();
}

AppDelegate::~AppDelegate() = default;

bool AppDelegate::envFlag(const std::string& name, bool defaultValue) const {
  return parlowen::envFlag(*services_.environment, name, defaultValue);
}

bool AppDelegate::runtimeFlag(const std::string& name, bool defaultValue) const {
  return parlowen::runtimeFlag(*services_.environment, *services_.settings, name, defaultValue);
}

double AppDelegate::envDouble(const std::string& name, double defaultValue, double minValue) const {
  return parlowen::envDouble(*services_.environment, name, defaultValue, minValue);
}

std::optional<double> AppDelegate::envOptionalDouble(const std::string& name, std::optional<double> defaultValue,
                                                     double minValue) const {
  return parlowen::envOptionalDouble(*services_.environment, name, defaultValue, minValue);
}

const std::string& AppDelegate::appBuildStamp() {
  // The stamp is computed from the bundle on the first call. Later calls return the cached string.
  if (!appBuildStamp_) appBuildStamp_ = buildStamp(*services_.bundle);
  return *appBuildStamp_;
}

bool AppDelegate::isLoopbackHost(const std::optional<std::string>& host) { return parlowen::isLoopbackHost(host); }

double AppDelegate::currentSystemLoadRatio() const { return parlowen::currentSystemLoadRatio(*services_.process); }

std::vector<std::filesystem::path> AppDelegate::phraseFixConfigPaths() const {
  return parlowen::phraseFixConfigPaths(projectRoot_, appDataRoot_);
}

void AppDelegate::quit() {
  // These three timers are invalidated but stay held by the delegate. The HUD timers below are
  // also released.
  for (const auto& timer : {shell.permissionRetryTimer, history.systemHealthTimer, history.learningTimer}) {
    if (timer) timer->invalidate();
  }
  if (shell.hudTimer) shell.hudTimer->invalidate();
  shell.hudTimer.reset();
  stopLivePartialTimer();
  stopSlowProcessingFeedback();
  if (shell.hudMotionTimer) shell.hudMotionTimer->invalidate();
  shell.hudMotionTimer.reset();

  if (shell.hotKeyRef) services_.hotkeys->unregisterHotkey(shell.hotKeyRef->signature, shell.hotKeyRef->id);
  // The tap is disabled before it is released, so it delivers no further events.
  if (shell.eventTap) {
    shell.eventTap->setEnabled(false);
    shell.eventTap.reset();
  }
  shell.singleKeyGlobalMonitor.reset();
  // The stop request ends children still being run and interrupts waits on the whisper server. It
  // must come before the main loop ends.
  childProcessStop_.request_stop();
  services_.mainLoop->terminate();
}

}  // namespace parlowen
