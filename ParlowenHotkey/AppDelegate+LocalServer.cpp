// The local runtime's recognition server as the application keeps it: the
// endpoint, the port test, readiness probes, starts through the start
// script, waits, restarts of a server that listens but does not answer,
// removal of stale copies of our own server, and warm-ups.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkey/KestrowRoutes.hpp"
#include "ParlowenHotkey/ServerLogFile.hpp"
#include "ParlowenHotkeyCore/LocalWhisperServerClient.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Net/HttpClient.hpp"
#include "Platform/System/ChildProcesses.hpp"
#include "Platform/System/SystemTools.hpp"
#include "Platform/Text/Text.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <future>

namespace parlowen {

namespace fs = std::filesystem;
using platform::net::Url;

namespace {

// A start stamped less than this long ago makes the next start a no-op; a restart clears the stamp
// so it is never held back by it.
constexpr auto nativeServerStartThrottle = std::chrono::seconds(12);
// Pause between rounds of the wait loop in waitForNativeASRServer.
constexpr auto nativeServerPollInterval = std::chrono::milliseconds(500);
// Sleep after the owned process and the marked port owners have been sent their signals, before
// the caller goes on, for example to a restart's start.
constexpr auto nativeServerTerminationPause = std::chrono::milliseconds(350);
// Connect timeout for the TCP port test only; the readiness probes use their own timeouts.
constexpr auto loopbackConnectTimeout = std::chrono::seconds(2);
// One log file for every start: openEmptiedServerLog truncates it, so only the latest start's
// output is kept.
constexpr const char* nativeServerLogName = "kestrow-server-8188.log";
// Reported when the fallback interpreter path does not exist; a missing script alone never
// produces it, because the interpreter is then tried.
constexpr const char* nativeServerMissingError = "missing script/start_kestrow_server.sh and .venv/bin/python";
/// Command-line marks of the runtime's own server, whoever started it.
constexpr const char* nativeServerMarkers[] = {"parlowen.kestrow_server", "start_kestrow_server.sh",
                                               "ParlowenRuntime"};

// An absent run id becomes the empty string, so every event carries a run_id field.
std::string runIDField(const std::optional<std::string>& runID) { return runID.value_or(""); }

// The negated test also catches NaN, so NaN, zero and negative inputs all give zero. The
// 1e9-second cap keeps the product at most 1e18 ns, inside int64. Example: 1.5 gives 1 500 000 000
// ns.
std::chrono::nanoseconds secondsDuration(double seconds) {
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<int64_t>(std::min(seconds, 1e9) * 1e9));
}

// Signed result in seconds: negative when b precedes a.
double secondsBetween(platform::SteadyClock::time_point a, platform::SteadyClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The error_code overload makes an unreadable or failing path count as absent instead of throwing.
bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

/// The address the port test connects to: a numeric loopback address.
std::optional<std::string> loopbackAddress(const Url& endpoint) {
  // A URL without a host gives no address, so the port test fails.
  const auto host = endpoint.host();
  if (!host) return std::nullopt;
  const std::string lower = platform::text::lowercased(*host);
  if (lower == "localhost") return std::string("127.0.0.1");
  if (lower == "127.0.0.1" || lower == "::1") return lower;
  return std::nullopt;
}

}  // namespace

// Directory errors are ignored; if the folder cannot be made, open fails and returns -1. O_TRUNC
// empties the previous run's output and O_APPEND makes every write go to the end. The caller owns
// the returned descriptor and must close it.
int openEmptiedServerLog(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path file = folder / name;
  return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
}

// ---- State ------------------------------------------------------------------------

bool AppDelegate::isNativeASRReadinessFresh() const {
  // The clock is read before the lock is taken. Readiness is fresh only while a stamp exists and
  // is younger than the configured seconds; a failed probe or a restart removes the stamp.
  const auto now = services_.clock().monotonicNow();
  std::lock_guard lock(serverLifecycleMutex_);
  const auto& at = serverLifecycle_.nativeASRServerReadyProbedAt;
  return at && secondsBetween(*at, now) < globals_.nativeASRReadinessFreshnessSeconds;
}

bool AppDelegate::nativeASRServerWarmInFlight() const {
  std::lock_guard lock(serverLifecycleMutex_);
  return serverLifecycle_.nativeASRServerWarmInFlight;
}

// Gives the pid of the stored handle even if that process has already ended; nothing is stored
// before a successful spawn or after termination.
std::optional<int> AppDelegate::nativeASRServerPID() const {
  std::lock_guard lock(serverLifecycleMutex_);
  if (!serverLifecycle_.nativeASRServerProcess) return std::nullopt;
  return serverLifecycle_.nativeASRServerProcess->pid();
}

// Passing nullopt marks readiness unknown, so the next check must probe again instead of trusting
// an earlier answer.
void AppDelegate::setNativeASRReadyProbedAt(std::optional<platform::SteadyClock::time_point> at) {
  std::lock_guard lock(serverLifecycleMutex_);
  serverLifecycle_.nativeASRServerReadyProbedAt = at;
}

// Busy while a run is active, a transcription is running, or finalizing is under way. This reads
// pipeline state without the lifecycle lock, so it is meant for the main loop.
bool AppDelegate::isDictationBusy() const {
  return pipeline.activeRun.has_value() || pipeline.isTranscribing || localServices.isFinalizing;
}

// ---- Endpoint and port test -------------------------------------------------------

Url AppDelegate::nativeWhisperServerEndpoint() const {
  // The default is the Kestrow base URL plus the inference route; if that does not parse, an empty
  // Url is used.
  const auto& config = globals_.localServices;
  const auto fallback =
      Url::parse(config.kestrowBaseURL() + kestrowroutes::inference).value_or(Url());
  // The first variable wins; the second is read only when the first is unset.
  auto candidate = services_.environment->value("PARLOWEN_WHISPER_CPP_SERVER_URL");
  if (!candidate) candidate = services_.environment->value("PARLOWEN_NATIVE_WHISPER_SERVER_URL");
  if (!candidate) return fallback;
  // A value that does not parse, or that names a non-loopback host, is dropped without notice in
  // favour of the default.
  const auto url = Url::parse(*candidate);
  // A remote host can never be configured.
  if (url && isLoopbackHost(url->host())) return *url;
  return fallback;
}

// Only a loopback endpoint is tested; any other host counts as unreachable without a connection
// attempt.
bool AppDelegate::isWhisperSidecarReachable(const Url& endpoint) const {
  const auto address = loopbackAddress(endpoint);
  if (!address) return false;
  // A URL without a port is tested on the configured whisper port.
  const int port = endpoint.port().value_or(globals_.localServices.whisperPort);
  // This only shows that something accepts connections, not that it answers requests; the probes
  // decide readiness.
  return platform::system::probeTCPPort(*address, port, loopbackConnectTimeout);
}

// ---- Probe ------------------------------------------------------------------------

bool AppDelegate::probeNativeASRServer(const Url& endpoint, const std::string& reason,
                                       const std::optional<std::string>& runID) {
  platform::Clock& clock = services_.clock();
  const auto started = clock.monotonicNow();
  // Probe timeout in seconds, read from the environment with 12 as the default.
  const double timeout = envDouble("PARLOWEN_HOTKEY_NATIVE_ASR_PROBE_TIMEOUT_SECONDS", 12, 1);
  // The Kestrow port gets the cheaper health check, capped at the route's maximum timeout; any
  // other port gets a full inference probe with the whole timeout.
  const bool health = endpoint.port() == globals_.localServices.kestrowPort;
  std::optional<std::string> error;
  // A listener of another user is not ours to ask: it counts as not ready.
  if (auto refusal = loopbackListenerRefusal(endpoint.port().value_or(80))) {
    error = std::move(refusal);
  } else {
    try {
      if (health) {
        LocalWhisperServerClient::health(endpoint, std::min(timeout, kestrowroutes::healthMaximumTimeout));
      } else {
        LocalWhisperServerClient::probe(endpoint, timeout);
      }
    } catch (const std::exception& e) {
      // Every exception from the client becomes the error text, so a probe never throws to its
      // caller.
      error = platform::describeException(e);
    }
  }
  // Success stamps the end time, so freshness counts from the moment the server answered.
  const auto ended = clock.monotonicNow();
  if (error) {
    setNativeASRReadyProbedAt(std::nullopt);
  } else {
    setNativeASRReadyProbedAt(ended);
  }
  // The event always records the probe type and duration; the error field is added only on
  // failure.
  EventFields fields{{"reason", reason},
                     {"run_id", runIDField(runID)},
                     {"probe_type", std::string(health ? "health" : "inference")},
                     {"ready", !error},
                     {"seconds", roundedToThousandths(secondsBetween(started, ended))}};
  if (error) fields["error"] = *error;
  appendNativeEvent("native_asr_server_readiness_probe", fields);
  return !error;
}

// ---- Start ------------------------------------------------------------------------

void AppDelegate::startNativeASRServerIfNeeded(const std::string& reason, const std::optional<std::string>& runID) {
  // The clock is read before the lock, so the stamp is the time of the call.
  const auto now = services_.clock().monotonicNow();
  bool throttled = false;
  {
    // The test and the stamp are one step, so two callers never both start.
    std::lock_guard lock(serverLifecycleMutex_);
    auto& attempted = serverLifecycle_.nativeASRServerStartAttemptedAt;
    // Example: a start stamped at t=0 makes a call at t=5 throttled, while a call at t=12 goes
    // ahead because 12 < 12 is false.
    throttled = attempted && now - *attempted < nativeServerStartThrottle;
    // The stamp is written before any launch step, so a start that fails below also holds back
    // retries for the throttle period.
    if (!throttled) attempted = now;
  }
  if (throttled) {
    appendNativeEvent("native_asr_server_start_throttled", {{"reason", reason}, {"run_id", runIDField(runID)}});
    return;
  }

  // Fixed backend choices for the runtime. HF_HUB_OFFLINE and TRANSFORMERS_OFFLINE keep the
  // Hugging Face libraries from reaching the network.
  const std::map<std::string, std::string> overrides{
      {"PARLOWEN_KESTROW_BACKEND", "mlx"},         {"PARLOWEN_HINGLISH_FINALIZER_BACKEND", "oriserve"},
      {"PARLOWEN_ORISERVE_BACKEND", "apex_mlx"},   {"HF_HUB_OFFLINE", "1"},
      {"TRANSFORMERS_OFFLINE", "1"}};
  auto environment = runtimeEnvironment(overrides);

  platform::system::SpawnRequest request;
  // Only a validated root's own script and interpreter are run; the user's
  // PARLOWEN_PYTHON is run wherever the program was started.
  const bool ownPrograms = projectRootValidated();
  // With a validated root and an existing script, the script is run with no arguments; otherwise
  // the interpreter path below is taken.
  const fs::path script = projectRoot() / "script" / "start_kestrow_server.sh";
  if (ownPrograms && pathExists(script)) {
    request.executable = script;
  } else {
    const auto configured = services_.environment->value("PARLOWEN_PYTHON");
    // An empty PARLOWEN_PYTHON counts as unset.
    const bool userPython = configured && !configured->empty();
    // An unvalidated root with no user interpreter is refused before any file check is made.
    if (!userPython && !ownPrograms) {
      appendNativeEvent("native_asr_server_start_failed",
                        {{"reason", reason},
                         {"run_id", runIDField(runID)},
                         {"error", unvalidatedRootRefusal("script/start_kestrow_server.sh or .venv/bin/python")}});
      return;
    }
    // A user interpreter is preferred over the project's virtual environment, even under a
    // validated root.
    const fs::path python = userPython ? fs::path(*configured) : projectRoot() / ".venv" / "bin" / "python";
    if (!pathExists(python)) {
      appendNativeEvent("native_asr_server_start_failed",
                        {{"reason", reason}, {"run_id", runIDField(runID)}, {"error", std::string(nativeServerMissingError)}});
      return;
    }
    request.executable = python;
    // The interpreter runs the server as a module, from the project root set just below.
    request.arguments = {"-m", "parlowen.kestrow_server"};
  }
  // The working directory is the project root on both the script path and the interpreter path.
  request.workingDirectory = projectRoot();
  request.environment = std::move(environment);
  // The descriptor may be -1 if the log could not be opened; it is passed to spawn unchanged.
  const int log = openEmptiedServerLog(appDataRoot() / "logs", nativeServerLogName);
  request.outputDescriptor = log;

  // The exit only writes an event; it changes no field.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The waiter may see a quick child end before `spawn` has returned its pid.
  auto pidPromise = std::make_shared<std::promise<int>>();
  // A shared future makes the lambda copyable. pid.get() blocks the exit callback until the pid is
  // set after spawn returns.
  auto onExit = [weak, pid = pidPromise->get_future().share()](const platform::system::ChildExit& exit) {
    const int64_t childPID = pid.get();
    if (auto self = weak.lock()) {
      self->appendNativeEvent("native_asr_server_process_exited", {{"pid", childPID}, {"status", int64_t{exit.status}}});
    }
  };
  std::shared_ptr<platform::system::SpawnedProcess> child;
  std::string launchError;
  try {
    // A missing process service throws into the same catch, so it is reported like any other
    // launch failure.
    if (!services_.childProcesses) throw std::runtime_error("No child-process services are available.");
    child = services_.childProcesses->spawn(request, onExit);
  } catch (const std::exception& e) {
    launchError = platform::describeException(e);
  }
  // The parent's copy of the log descriptor is closed on both success and failure.
  if (log >= 0) ::close(log);
  // Set on every path, including failure (pid 0), so no exit callback waits forever on the future.
  pidPromise->set_value(child ? child->pid() : 0);
  if (!child) {
    appendNativeEvent("native_asr_server_start_failed",
                      {{"reason", reason}, {"run_id", runIDField(runID)}, {"error", launchError}});
    return;
  }
  {
    std::lock_guard lock(serverLifecycleMutex_);
    // Stored so terminateNativeASRServerIfOwned can stop it. An earlier stored handle is replaced
    // here without being terminated.
    serverLifecycle_.nativeASRServerProcess = child;
  }
  // Only the executable's file name is logged, not its full path.
  appendNativeEvent("native_asr_server_start_requested",
                    {{"reason", reason},
                     {"run_id", runIDField(runID)},
                     {"pid", int64_t{child->pid()}},
                     {"executable", fs::path(request.executable).filename().string()}});
}

// ---- Wait ---------------------------------------------------------------------------

bool AppDelegate::waitForNativeASRServer(const Url& endpoint, double timeout, const std::string& reason,
                                         const std::optional<std::string>& runID) {
  // The final look trusts fresh readiness without a new probe, but only while the port still
  // accepts connections.
  const auto lastLook = [&] {
    if (!isWhisperSidecarReachable(endpoint)) return false;
    if (isNativeASRReadinessFresh()) return true;
    return probeNativeASRServer(endpoint, reason, runID);
  };
  // A zero, negative or NaN timeout means one look and no waiting.
  if (!(timeout > 0)) return lastLook();
  platform::Clock& clock = services_.clock();
  const auto stop = childProcessStop_.get_token();
  // The deadline is checked only between rounds, and a single probe can run for its full timeout,
  // so the loop can end later than the deadline.
  const auto deadline = clock.monotonicNow() + secondsDuration(timeout);
  while (clock.monotonicNow() < deadline && !stop.stop_requested()) {
    // Inside the loop, freshness is not consulted: every reachable round probes, and each failed
    // probe clears the stamp.
    if (isWhisperSidecarReachable(endpoint) && probeNativeASRServer(endpoint, reason, runID)) return true;
    clock.sleep(nativeServerPollInterval, stop);
  }
  // After the deadline or a stop request, one last look is made, so a server that came up during
  // the final sleep still counts.
  return lastLook();
}

// ---- Termination, clean-up and restart ----------------------------------------------

void AppDelegate::terminateNativeASRServerIfOwned(const std::string& reason, const std::optional<std::string>& runID) {
  std::shared_ptr<platform::system::SpawnedProcess> owned;
  {
    std::lock_guard lock(serverLifecycleMutex_);
    // The handle is taken out under the lock, so the process is signalled outside it and a
    // concurrent start cannot see the old handle.
    owned = std::move(serverLifecycle_.nativeASRServerProcess);
    serverLifecycle_.nativeASRServerProcess.reset();
  }
  // A process that has already exited is dropped with no signal and no event.
  if (owned && owned->isRunning()) {
    owned->terminate();
    appendNativeEvent("native_asr_server_owned_process_terminated",
                      {{"reason", reason}, {"run_id", runIDField(runID)}, {"pid", int64_t{owned->pid()}}});
  }
  // Runs even when no process was owned, so marked servers of the same user that were started
  // elsewhere are also stopped.
  killNativeASRPortOwnersIfSafe(reason, runID);
  services_.clock().sleep(nativeServerTerminationPause, childProcessStop_.get_token());
}

void AppDelegate::killNativeASRPortOwnersIfSafe(const std::string& reason, const std::optional<std::string>& runID) {
  const auto& config = globals_.localServices;
  const uid_t me = ::geteuid();
  // Listeners on the Kestrow port are read from the configured proc root.
  for (const auto& listener : platform::system::portListeners(config.kestrowPort, config.procRoot)) {
    // The command line is joined and trimmed, then matched against the markers by substring.
    const std::string command = platform::text::trimmed(platform::system::joinedCommandLine(listener.commandLine));
    const bool ours = std::any_of(std::begin(nativeServerMarkers), std::end(nativeServerMarkers),
                                  [&](const char* marker) { return command.find(marker) != std::string::npos; });
    // Another user's process is never signalled, whatever it calls itself.
    if (ours && listener.uid == me) {
      // A single SIGTERM with no wait and no escalation; the result of sendSignal is logged as
      // exit_code.
      const int exitCode = platform::system::sendSignal(listener.pid, SIGTERM);
      appendNativeEvent("native_asr_server_port_owner_kill", {{"reason", reason},
                                                              {"run_id", runIDField(runID)},
                                                              {"pid", int64_t{listener.pid}},
                                                              {"exit_code", int64_t{exitCode}},
                                                              {"command", command}});
    } else {
      // Skipped listeners are still logged with their pid and command.
      appendNativeEvent("native_asr_server_port_owner_kill_skipped", {{"reason", reason},
                                                                      {"run_id", runIDField(runID)},
                                                                      {"pid", int64_t{listener.pid}},
                                                                      {"command", command}});
    }
  }
}

// The order matters: stop first, then clear both stamps so the start is not throttled and
// pre-restart readiness is not trusted, then start under the reason "restart_" plus the caller's
// reason.
void AppDelegate::restartNativeASRServer(const std::string& reason, const std::optional<std::string>& runID) {
  appendNativeEvent("native_asr_server_restart_requested", {{"reason", reason}, {"run_id", runIDField(runID)}});
  terminateNativeASRServerIfOwned(reason, runID);
  {
    std::lock_guard lock(serverLifecycleMutex_);
    serverLifecycle_.nativeASRServerStartAttemptedAt.reset();
    serverLifecycle_.nativeASRServerReadyProbedAt.reset();
  }
  startNativeASRServerIfNeeded("restart_" + reason, runID);
}

// ---- Before a transcription -----------------------------------------------------------

void AppDelegate::ensureNativeASRServerReady(const Url& endpoint, const std::optional<std::string>& runID) {
  // With autostart off, nothing is checked or logged, and the transcription goes ahead against
  // whatever is listening.
  if (!runtimeFlag("PARLOWEN_HOTKEY_AUTOSTART_NATIVE_ASR_SERVER", true)) return;
  // A reachable port with fresh readiness returns at once; otherwise one probe decides.
  if (isWhisperSidecarReachable(endpoint)) {
    if (isNativeASRReadinessFresh()) return;
    if (probeNativeASRServer(endpoint, "pre_transcribe", runID)) return;
  }
  // Also when something listens but did not answer: the earlier server is
  // left running until the wait below has given it its chance.
  startNativeASRServerIfNeeded("pre_transcribe", runID);
  // Startup wait in seconds, read from the environment with 18 as the default; zero gives a single
  // look.
  const double wait = envDouble("PARLOWEN_HOTKEY_NATIVE_ASR_STARTUP_WAIT_SECONDS", 18, 0);
  bool ready = waitForNativeASRServer(endpoint, wait, "pre_transcribe", runID);
  appendNativeEvent("native_asr_server_pre_transcribe_wait",
                    {{"run_id", runIDField(runID)}, {"ready", ready}, {"wait_seconds", roundedToThousandths(wait)}});
  // A restart is tried only when the port accepts connections but no probe succeeded; if nothing
  // listens after the wait, no restart follows.
  if (ready || !isWhisperSidecarReachable(endpoint)) return;
  // A single restart and a second wait of the same length; there is no further retry.
  restartNativeASRServer("failed_readiness_probe", runID);
  ready = waitForNativeASRServer(endpoint, wait, "pre_transcribe_restart", runID);
  appendNativeEvent("native_asr_server_pre_transcribe_restart_wait",
                    {{"run_id", runIDField(runID)}, {"ready", ready}, {"wait_seconds", roundedToThousandths(wait)}});
}

// ---- Warm-ups --------------------------------------------------------------------------

void AppDelegate::warmNativeASRServerIfNeeded() {
  // The warm-up runs only while both the native whisper server switch and autostart are on.
  if (!envFlag("PARLOWEN_HOTKEY_NATIVE_WHISPER_SERVER", true) ||
      !runtimeFlag("PARLOWEN_HOTKEY_AUTOSTART_NATIVE_ASR_SERVER", true)) {
    return;
  }
  bool already = false;
  {
    std::lock_guard lock(serverLifecycleMutex_);
    // Reading the old flag and setting it true is one step under the lock, so only one warm-up
    // proceeds.
    already = std::exchange(serverLifecycle_.nativeASRServerWarmInFlight, true);
  }
  if (already) {
    appendNativeEvent("native_asr_server_warmup_skipped",
                      {{"reason", std::string("app_launch")}, {"skip_reason", std::string("already_in_flight")}});
    return;
  }
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  services_.queues->async(platform::app::QualityOfService::utility, [weak] {
    const auto self = weak.lock();
    if (!self) return;
    // The endpoint is read on the worker, from the environment at that moment.
    const Url endpoint = self->nativeWhisperServerEndpoint();
    // A whisper server in its place: that one has its own warm-up.
    if (endpoint.port() == self->globals_.localServices.kestrowPort) {
      const bool reachable = self->isWhisperSidecarReachable(endpoint);
      // Fresh readiness on a reachable port skips the probe. Otherwise the probe runs even when
      // the port is closed, and then reports not ready.
      if ((reachable && self->isNativeASRReadinessFresh()) ||
          self->probeNativeASRServer(endpoint, "app_launch", std::nullopt)) {
        self->appendNativeEvent("native_asr_server_ready", {{"reason", std::string("app_launch")}});
      } else {
        const double wait = self->envDouble("PARLOWEN_HOTKEY_NATIVE_ASR_STARTUP_WAIT_SECONDS", 18, 0);
        // A listener that does not answer is restarted; a closed port gets a plain start; both are
        // followed by a wait.
        if (reachable) {
          self->restartNativeASRServer("app_launch_failed_readiness_probe", std::nullopt);
          self->waitForNativeASRServer(endpoint, wait, "app_launch_restart", std::nullopt);
        } else {
          self->startNativeASRServerIfNeeded("app_launch", std::nullopt);
          self->waitForNativeASRServer(endpoint, wait, "app_launch", std::nullopt);
        }
      }
    }
    // The in-flight flag is cleared after every branch, including when the endpoint is not the
    // Kestrow port.
    std::lock_guard lock(self->serverLifecycleMutex_);
    self->serverLifecycle_.nativeASRServerWarmInFlight = false;
  });
}

void AppDelegate::scheduleNativeASRWarmup(const std::string& reason, bool force) {
  // All three switches must be on; background warm-up can be turned off separately from the launch
  // warm-up.
  if (!envFlag("PARLOWEN_HOTKEY_NATIVE_WHISPER_SERVER", true) ||
      !runtimeFlag("PARLOWEN_HOTKEY_AUTOSTART_NATIVE_ASR_SERVER", true) ||
      !runtimeFlag("PARLOWEN_HOTKEY_BACKGROUND_WARMUP", true)) {
    return;
  }
  const Url endpoint = nativeWhisperServerEndpoint();
  // Only the Kestrow endpoint is warmed here.
  if (endpoint.port() != globals_.localServices.kestrowPort) return;
  if (isDictationBusy()) {
    appendNativeEvent("native_asr_server_warmup_skipped", {{"reason", reason}, {"skip_reason", std::string("busy")}});
    return;
  }
  // Throttle in seconds, read from the environment with 300 as the default. force bypasses the
  // throttle but never an in-flight warm-up.
  const double throttle = envDouble("PARLOWEN_HOTKEY_NATIVE_ASR_WARMUP_THROTTLE_SECONDS", 300, 0);
  platform::Clock& clock = services_.clock();
  const auto now = clock.monotonicNow();
  enum class Outcome { run, inFlight, throttled } outcome = Outcome::run;
  {
    std::lock_guard lock(serverLifecycleMutex_);
    auto& state = serverLifecycle_;
    // The in-flight test comes first. The throttle stamp and the in-flight flag are written only
    // when the warm-up will run. Example: a warm-up at t=0, then session_active at t=100 is
    // throttled, while workspace_wake at t=100 with force runs.
    if (state.nativeASRServerWarmInFlight) {
      outcome = Outcome::inFlight;
    } else if (!force && state.nativeASRServerWarmAttemptedAt &&
               secondsBetween(*state.nativeASRServerWarmAttemptedAt, now) < throttle) {
      outcome = Outcome::throttled;
    } else {
      state.nativeASRServerWarmAttemptedAt = now;
      state.nativeASRServerWarmInFlight = true;
    }
  }
  // Only in-flight skips are logged; throttled calls return with no event.
  if (outcome == Outcome::inFlight) {
    appendNativeEvent("native_asr_server_warmup_skipped",
                      {{"reason", reason}, {"skip_reason", std::string("already_in_flight")}});
  }
  if (outcome != Outcome::run) return;

  // Whether a dictation became busy meanwhile is asked on the main loop,
  // where the dictation's state lives; only the probe or start runs on the
  // utility worker.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  services_.mainLoop->post([weak, reason, endpoint, started = now] {
    const auto self = weak.lock();
    if (!self) return;
    // Every outcome that reaches the main loop ends here, which logs the result and clears the
    // in-flight flag. Seconds are counted from the scheduling time, so time spent in the queues is
    // included.
    const auto completed = [](AppDelegate& delegate, const std::string& reason, bool ready, const std::string& skipped,
                              platform::SteadyClock::time_point started) {
      delegate.appendNativeEvent(
          "native_asr_server_warmup_completed",
          {{"reason", reason},
           {"ready", ready},
           {"skipped", skipped},
           {"seconds", roundedToThousandths(secondsBetween(started, delegate.services_.clock().monotonicNow()))}});
      std::lock_guard lock(delegate.serverLifecycleMutex_);
      delegate.serverLifecycle_.nativeASRServerWarmInFlight = false;
    };
    // The busy test is repeated on the main loop; a run that started after scheduling cancels the
    // warm-up.
    if (self->isDictationBusy()) {
      completed(*self, reason, false, "became_busy", started);
      return;
    }
    self->services_.queues->async(platform::app::QualityOfService::utility, [weak, reason, endpoint, started, completed] {
      const auto self = weak.lock();
      if (!self) return;
      const std::string r = "warmup_" + reason;
      bool ready = false;
      // A reachable port is probed only, with no restart on failure; a closed port gets a start
      // and the full startup wait.
      if (self->isWhisperSidecarReachable(endpoint)) {
        ready = self->probeNativeASRServer(endpoint, r, std::nullopt);
      } else {
        self->startNativeASRServerIfNeeded(r, std::nullopt);
        ready = self->waitForNativeASRServer(
            endpoint, self->envDouble("PARLOWEN_HOTKEY_NATIVE_ASR_STARTUP_WAIT_SECONDS", 18, 0), r, std::nullopt);
      }
      completed(*self, reason, ready, "", started);
    });
  });
}

void AppDelegate::registerNativeASRWarmupObservers() {
  using platform::app::WorkspaceNotification;
  // Without workspace services, no observer is registered and only direct calls can schedule
  // warm-ups.
  if (!services_.workspace) return;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  auto& workspace = *services_.workspace;
  nativeASRWarmupObservations_.push_back(
      workspace.observe(WorkspaceNotification::didWake, [weak](const auto&) {
        if (auto self = weak.lock()) self->handleWorkspaceDidWake();
      }));
  nativeASRWarmupObservations_.push_back(
      workspace.observe(WorkspaceNotification::sessionDidBecomeActive, [weak](const auto&) {
        if (auto self = weak.lock()) self->handleWorkspaceSessionDidBecomeActive();
      }));
  // The desktop reports every application that comes to the front; ours
  // becoming active is the one that counts.
  nativeASRWarmupObservations_.push_back(workspace.observe(
      WorkspaceNotification::applicationDidActivate,
      [weak](const std::optional<platform::app::RunningApplication>& app) {
        auto self = weak.lock();
        // Ignores activations with no application, with no process service, or of any other pid.
        if (!self || !app || !self->services_.process || app->pid != self->services_.process->processIdentifier()) return;
        self->handleApplicationDidBecomeActive();
      }));
}

void AppDelegate::handleWorkspaceDidWake() {
  // After sleep, earlier readiness is discarded, and the native warm-up is forced past its
  // throttle.
  setNativeASRReadyProbedAt(std::nullopt);
  scheduleNativeASRWarmup("workspace_wake", true);
  scheduleEnglishStreamWarmup("workspace_wake", true, 0);
  pingKestrowWarmup("workspace_wake");
}

void AppDelegate::handleWorkspaceSessionDidBecomeActive() {
  // An unforced warm-up, subject to the throttle and the in-flight rule.
  scheduleNativeASRWarmup("session_active", false);
  scheduleEnglishStreamWarmup("session_active", false, 0);
}

void AppDelegate::handleApplicationDidBecomeActive() {
  // Also unforced; frequent activations are absorbed by the throttle.
  scheduleNativeASRWarmup("app_active", false);
  scheduleEnglishStreamWarmup("app_active", false, 0);
}

// ---- The "/warmup" ping --------------------------------------------------------------

void AppDelegate::pingKestrowWarmup(const std::string& reason) {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The configuration is copied, so the worker does not read the delegate's globals.
  const auto config = globals_.localServices;
  services_.queues->async(platform::app::QualityOfService::utility, [weak, reason, config] {
    std::optional<std::string> refusal;
    {
      // The delegate is held only for the listener check, not during the HTTP request.
      const auto self = weak.lock();
      if (!self) return;
      refusal = self->loopbackListenerRefusal(config.kestrowPort);
    }
    bool ok = false;
    bool started = false;
    const auto url = Url::parse(config.kestrowBaseURL() + kestrowroutes::warmup);
    // Another user's listener gets nothing; that counts as a failed ping.
    if (!refusal && url) {
      platform::net::HttpRequest request;
      request.method = "GET";
      request.url = *url;
      // The route's timeout in seconds is converted to whole milliseconds.
      request.timeout = std::chrono::milliseconds(static_cast<int64_t>(kestrowroutes::warmupTimeout * 1000));
      request.proxy = "";
      // Only plain http is allowed, and the response body is capped at 1 MiB.
      request.allowedSchemes = {"http"};
      request.maxBodyBytes = 1u << 20;
      try {
        const auto response = platform::net::send(request);
        ok = true;  // an HTTP error status still reached the server
        try {
          // started stays false unless the body is a JSON object with a boolean "started"; a body
          // that does not parse is ignored.
          const auto body = nlohmann::json::parse(response.bodyText());
          if (body.is_object()) {
            if (const auto it = body.find("started"); it != body.end() && it->is_boolean()) started = it->get<bool>();
          }
        } catch (const std::exception&) {
        }
      } catch (const std::exception&) {
      }
    }
    // The event is written only if the delegate still exists after the request.
    if (const auto self = weak.lock()) {
      self->appendNativeEvent("kestrow_warmup_ping", {{"reason", reason}, {"ok", ok}, {"started", started}});
    }
  });
}

}  // namespace parlowen
