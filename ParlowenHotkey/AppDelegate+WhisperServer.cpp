// A whisper server in place of the runtime's own: started through its
// script when the user allows it, and awaited on its port. It gets no probe
// and no restart, and lives on after the application.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkey/ServerLogFile.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/System/ChildProcesses.hpp"

#include <unistd.h>

namespace parlowen {

namespace fs = std::filesystem;
using platform::net::Url;

namespace {

// Starts are at least 12 s apart, and readiness is checked every 250 ms.
constexpr auto whisperStartThrottle = std::chrono::seconds(12);
constexpr auto whisperPollInterval = std::chrono::milliseconds(250);

// A missing run id is written as an empty field.
std::string whisperRunIDField(const std::optional<std::string>& runID) { return runID.value_or(""); }

}  // namespace

void AppDelegate::startWhisperSidecarIfNeeded(const std::string& reason, const std::optional<std::string>& runID) {
  const auto now = services_.clock().monotonicNow();
  bool throttled = false;
  {
    std::lock_guard lock(serverLifecycleMutex_);
    auto& attempted = serverLifecycle_.whisperSidecarStartAttemptedAt;
    throttled = attempted && now - *attempted < whisperStartThrottle;
    if (!throttled) attempted = now;
  }
  if (throttled) {
    appendNativeEvent("whisper_sidecar_start_throttled", {{"reason", reason}, {"run_id", whisperRunIDField(runID)}});
    return;
  }
  const fs::path script = projectRoot() / "script" / "start_whisper_server.sh";
  if (!projectRootValidated()) {
    const std::string refusal = unvalidatedRootRefusal("script/start_whisper_server.sh");
    appendNativeEvent("whisper_sidecar_start_failed",
                      {{"reason", reason}, {"run_id", whisperRunIDField(runID)}, {"error", refusal}});
    return;
  }
  std::error_code ec;
  if (!fs::exists(script, ec)) {
    appendNativeEvent("whisper_sidecar_start_failed", {{"reason", reason},
                                                       {"run_id", whisperRunIDField(runID)},
                                                       {"error", std::string("missing script/start_whisper_server.sh")}});
    return;
  }
  platform::system::SpawnRequest request;
  request.executable = script;
  request.workingDirectory = projectRoot();
  request.environment = runtimeEnvironment({});
  // The log descriptor is closed after the spawn attempt, whether the spawn succeeded or not.
  const int log = openEmptiedServerLog(appDataRoot() / "logs", "whisper-server-8178.log");
  request.outputDescriptor = log;
  int pid = 0;
  std::string launchError;
  try {
    // Missing child-process services follow the same path as a failed spawn: the exception leaves
    // pid at 0 and its description becomes the event's error.
    if (!services_.childProcesses) throw std::runtime_error("No child-process services are available.");
    // The handle is not kept: the application never stops this server. The
    // services' waiter still reaps it when it ends.
    pid = services_.childProcesses->spawn(request)->pid();
  } catch (const std::exception& e) {
    launchError = platform::describeException(e);
  }
  if (log >= 0) ::close(log);
  if (pid == 0) {
    appendNativeEvent("whisper_sidecar_start_failed",
                      {{"reason", reason}, {"run_id", whisperRunIDField(runID)}, {"error", launchError}});
    return;
  }
  appendNativeEvent("whisper_sidecar_start_requested",
                    {{"reason", reason}, {"run_id", whisperRunIDField(runID)}, {"pid", int64_t{pid}}});
}

bool AppDelegate::waitForWhisperSidecar(const Url& endpoint, double timeout) {
  // A timeout that is zero, negative or NaN gives a single reachability check and no waiting.
  if (!(timeout > 0)) return isWhisperSidecarReachable(endpoint);
  platform::Clock& clock = services_.clock();
  const auto stop = childProcessStop_.get_token();
  const auto deadline =
      clock.monotonicNow() + std::chrono::nanoseconds(static_cast<int64_t>(std::min(timeout, 1e9) * 1e9));
  // The loop ends at the deadline or when quit requests a stop. The sleep takes the same token,
  // and one last check follows either way.
  while (clock.monotonicNow() < deadline && !stop.stop_requested()) {
    if (isWhisperSidecarReachable(endpoint)) return true;
    clock.sleep(whisperPollInterval, stop);
  }
  return isWhisperSidecarReachable(endpoint);
}

void AppDelegate::warmWhisperSidecarIfNeeded() {
  if (!envFlag("PARLOWEN_HOTKEY_NATIVE_WHISPER_SERVER", true)) return;
  const Url endpoint = nativeWhisperServerEndpoint();
  // An endpoint without a port counts as not the runtime server's.
  if (!runtimeFlag("PARLOWEN_HOTKEY_AUTOSTART_WHISPER_SERVER", false) ||
      endpoint.port() == globals_.localServices.kestrowPort) {
    return;
  }
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The reachability check and the start run on a utility worker, so launch never blocks on them.
  // The weak reference lets a quit drop the work.
  services_.queues->async(platform::app::QualityOfService::utility, [weak, endpoint] {
    const auto self = weak.lock();
    if (!self) return;
    if (self->isWhisperSidecarReachable(endpoint)) {
      self->appendNativeEvent("whisper_sidecar_ready", {{"reason", std::string("app_launch")}});
    } else {
      self->startWhisperSidecarIfNeeded("app_launch", std::nullopt);
    }
  });
}

void AppDelegate::ensureWhisperSidecarReady(const Url& endpoint, const std::optional<std::string>& runID) {
  if (!runtimeFlag("PARLOWEN_HOTKEY_AUTOSTART_WHISPER_SERVER", false) ||
      endpoint.port() == globals_.localServices.kestrowPort || isWhisperSidecarReachable(endpoint)) {
    return;
  }
  startWhisperSidecarIfNeeded("pre_transcribe", runID);
  // The wait comes from the environment, defaulting to 4 s with a floor of 0. A wait of 0 makes
  // waitForWhisperSidecar do a single check.
  const double wait = envDouble("PARLOWEN_HOTKEY_WHISPER_STARTUP_WAIT_SECONDS", 4, 0);
  const bool ready = waitForWhisperSidecar(endpoint, wait);
  appendNativeEvent("whisper_sidecar_pre_transcribe_wait", {{"run_id", whisperRunIDField(runID)},
                                                            {"ready", ready},
                                                            {"wait_seconds", roundedToThousandths(wait)}});
}

}  // namespace parlowen
