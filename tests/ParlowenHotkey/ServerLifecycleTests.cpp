// The local recognition server's and the whisper server's lifecycles, with
// real children of the fake runtime on free ports and waits, throttles and
// deadlines in virtual time.

#include "tests/support/LogCapture.hpp"
#include "tests/support/runtime/FakeRuntime.hpp"

#include "ParlowenHotkey/AppDelegate.hpp"
#include "ParlowenHotkey/KestrowCommands.hpp"
#include "Platform/AppFakes/FakeServices.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/System/ChildProcesses.hpp"
#include "Platform/System/SystemTools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using parlowen::EventFields;
using platform::app::fake::FakeServices;
using platform::app::fake::WorkerMode;
using platform::net::Url;

namespace {

/// A delegate whose events are recorded from any thread, and whose English
/// stream warm-up (a later part) is only noted.
class LifecycleDelegate : public parlowen::AppDelegate {
 public:
  using AppDelegate::AppDelegate;

  // Events come from worker threads and from server-exit watchers as well as the test thread, so
  // each append takes the lock. The PIDs of servers asked to start are kept for TearDown.
  void appendNativeEvent(const std::string& event, const EventFields& fields) override {
    std::lock_guard lock(m_);
    events_.emplace_back(event, fields);
    // Kept apart from the events, which tests clear: every server started
    // is ended after the test.
    if (event == "native_asr_server_start_requested" || event == "whisper_sidecar_start_requested") {
      // Only an integer "pid" field is kept. A start event without one adds nothing to kill.
      if (const auto it = fields.find("pid"); it != fields.end() && std::holds_alternative<int64_t>(it->second)) {
        startedPIDs_.push_back(std::get<int64_t>(it->second));
      }
    }
  }
  std::vector<int64_t> startedPIDs() const {
    std::lock_guard lock(m_);
    return startedPIDs_;
  }
  // Records the reason, " forced " when forced, and the retry count, for example "workspace_wake
  // forced 0", and warms nothing.
  void scheduleEnglishStreamWarmup(const std::string& reason, bool force, int retryCount) override {
    std::lock_guard lock(m_);
    englishWarmups_.push_back(reason + (force ? " forced " : " ") + std::to_string(retryCount));
  }
  // Returns a copy taken under the lock, so callers can iterate over it while other threads keep
  // appending.
  std::vector<std::pair<std::string, EventFields>> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  std::vector<std::string> englishWarmups() const {
    std::lock_guard lock(m_);
    return englishWarmups_;
  }
  // Goes through the events() copy, so filtering never holds the lock across the loop.
  std::vector<EventFields> named(const std::string& name) const {
    std::vector<EventFields> out;
    for (const auto& [event, fields] : events()) {
      if (event == name) out.push_back(fields);
    }
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [event, fields] : events()) out.push_back(event);
    return out;
  }
  // Leaves startedPIDs_ alone, so servers started before a clear are still killed in TearDown.
  void clearEvents() {
    std::lock_guard lock(m_);
    events_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, EventFields>> events_;
  std::vector<int64_t> startedPIDs_;
  std::vector<std::string> englishWarmups_;
};

std::string text(const EventFields& f, const std::string& key) {
  const auto it = f.find(key);
  return it != f.end() && std::holds_alternative<std::string>(it->second) ? std::get<std::string>(it->second) : "<none>";
}
// Gives -1 when the key is absent or not an integer. No real PID, status or exit code used here is
// -1.
int64_t whole(const EventFields& f, const std::string& key) {
  const auto it = f.find(key);
  return it != f.end() && std::holds_alternative<int64_t>(it->second) ? std::get<int64_t>(it->second) : -1;
}
// True only when the key is present, holds a Boolean and that Boolean is true.
bool flag(const EventFields& f, const std::string& key) {
  const auto it = f.find(key);
  return it != f.end() && std::holds_alternative<bool>(it->second) && std::get<bool>(it->second);
}

/// A listener of this very process on a loopback port that answers nothing:
/// it takes every connection and closes it at once.
class SilentListener {
 public:
  explicit SilentListener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    // Each accepted connection is closed at once without a byte being sent, so a client sees a
    // connection with no answer.
    thread_ = std::thread([this] {
      while (!done_) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) ::close(c);
      }
    });
  }
  // The order matters: done_ is set first, then shutdown makes the blocked accept return, the
  // thread is joined, and only then is the descriptor closed, so the thread never uses a closed
  // descriptor.
  ~SilentListener() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

/// A fake runtime, a delegate on fakes with real children, and free ports
/// for both servers.
class ServerLifecycle : public ::testing::Test {
 protected:
  // The workers default to immediate. HeldServerLifecycle passes manual, so worker items wait for
  // runWorkers.
  explicit ServerLifecycle(WorkerMode workers = WorkerMode::immediate) : fakes(workers) {}

  void SetUp() override {
    // The two servers need distinct free ports, so the whisper port is drawn again until it
    // differs from the kestrow port.
    config.kestrowPort = testsupport::freeLocalPort();
    do config.whisperPort = testsupport::freeLocalPort();
    while (config.whisperPort == config.kestrowPort);
    auto& env = *fakes.environment;
    // Points the delegate and the fake servers at this test's runtime folder, its data folder, its
    // journal and scenario, and both ports.
    env.set("PARLOWEN_ROOT", rt.projectRoot().string());
    env.set("PARLOWEN_APP_DATA_ROOT", (rt.root() / "data").string());
    env.set("FAKE_KESTROW_JOURNAL", rt.journalPath().string());
    env.set("FAKE_KESTROW_SCENARIO", rt.scenarioPath().string());
    env.set("FAKE_KESTROW_PORT", std::to_string(config.kestrowPort));
    env.set("FAKE_WHISPER_PORT", std::to_string(config.whisperPort));
    env.set("TMPDIR", platform::paths::temporaryDirectory().string());
    fakes.bundle->resources = rt.resources();
    // Waits poll in virtual time; a long one leaves a real child time to come up.
    env.set("PARLOWEN_HOTKEY_NATIVE_ASR_STARTUP_WAIT_SECONDS", "100000");
    // Tests that change config or the environment and need the delegate to see the change call
    // make() again.
    make();
  }
  // The fake services get real child processes, so the start scripts and the interpreter really
  // run. The chosen ports reach the delegate through globals.localServices.
  void make() {
    auto services = fakes.services();
    services.childProcesses = platform::system::makeSystemChildProcesses();
    auto globals = parlowen::makeAppGlobals(services);
    globals.localServices = config;
    delegate = std::make_shared<LifecycleDelegate>(services, globals, rt.projectRoot());
  }
  // Sends SIGKILL to every PID named in a start event. A PID whose process has already exited just
  // fails the call.
  void TearDown() override {
    // Servers the delegate started outlive it, as they would the application.
    for (const int64_t pid : delegate->startedPIDs()) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  Url kestrowEndpoint() const { return *Url::parse(config.kestrowBaseURL() + "/inference"); }
  Url whisperEndpoint() const {
    return *Url::parse("http://127.0.0.1:" + std::to_string(config.whisperPort) + "/inference");
  }
  // Counts journal "request" entries with a matching path. Each comparison adds 0 or 1.
  size_t requests(const std::string& path) const {
    size_t n = 0;
    for (const auto& e : rt.journal("request")) n += e["path"] == path;
    return n;
  }
  // Moves only the virtual clock. Real children still run in real time, which is why some tests
  // also sleep for real.
  void sleepVirtual(std::chrono::nanoseconds d) { fakes.loop->clock().sleep(d); }
  std::string logText(const std::string& name) const {
    std::ifstream in(rt.root() / "data" / "logs" / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  /// The log once it holds `needle` (a server writes its line just after it
  /// starts listening), or as it is after five seconds.
  std::string logTextOnceItHolds(const std::string& name, const std::string& needle) const {
    std::string log = logText(name);
    for (int i = 0; i < 500 && log.find(needle) == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
      log = logText(name);
    }
    return log;
  }

  // The runtime folder is named after the current test, so tests do not share files or journals.
  testsupport::FakeRuntime rt{"lifecycle-" +
                              std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
  FakeServices fakes;
  parlowen::LocalServiceConfiguration config;
  std::shared_ptr<LifecycleDelegate> delegate;
};

// ---- Endpoint ------------------------------------------------------------------------

TEST_F(ServerLifecycle, EndpointFromTheTwoVariables) {
  const std::string fallback = config.kestrowBaseURL() + "/inference";
  struct Case {
    std::optional<std::string> whisperCpp, native;
    std::string expected;
  };
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, fallback},
      {"", "http://127.0.0.1:9000/inference", fallback},  // set but empty: the first wins, and fails
      {"http://localhost:8178/inference", "http://127.0.0.1:9000/x", "http://localhost:8178/inference"},
      {std::nullopt, "http://[::1]:9000/inference", "http://[::1]:9000/inference"},
      {"http://example.com:8178/inference", std::nullopt, fallback},
      {"http://10.0.0.5:8178/inference", std::nullopt, fallback},
      {"not a url at all", std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    // Both variables are cleared for every row, so no row sees an earlier row's settings.
    fakes.environment->unset("PARLOWEN_WHISPER_CPP_SERVER_URL");
    fakes.environment->unset("PARLOWEN_NATIVE_WHISPER_SERVER_URL");
    if (c.whisperCpp) fakes.environment->set("PARLOWEN_WHISPER_CPP_SERVER_URL", *c.whisperCpp);
    if (c.native) fakes.environment->set("PARLOWEN_NATIVE_WHISPER_SERVER_URL", *c.native);
    EXPECT_EQ(delegate->nativeWhisperServerEndpoint().string(), c.expected)
        << c.whisperCpp.value_or("-") << " / " << c.native.value_or("-");
  }
}

// With a whisper endpoint configured, neither warm-up logs an event, marks a warm-up in flight or
// starts a server.
TEST_F(ServerLifecycle, AWhisperEndpointMakesTheLocalServersWarmUpsDoNothing) {
  fakes.environment->set("PARLOWEN_WHISPER_CPP_SERVER_URL", whisperEndpoint().string());
  delegate->warmNativeASRServerIfNeeded();
  delegate->scheduleNativeASRWarmup("workspace_wake", true);
  EXPECT_EQ(delegate->names(), std::vector<std::string>{});
  EXPECT_FALSE(delegate->nativeASRServerWarmInFlight());
  EXPECT_TRUE(rt.journal("server").empty());
}

// With nothing listening, the loopback endpoint is unreachable. Once the listeners are up, a
// localhost URL with no port is reachable through the default whisper port, but a non-loopback
// host stays unreachable even on a port that is open locally.
TEST_F(ServerLifecycle, ReachabilityOnlyForLoopbackHostsWithTheWhisperPortByDefault) {
  EXPECT_FALSE(delegate->isWhisperSidecarReachable(kestrowEndpoint()));
  SilentListener kestrow(config.kestrowPort), whisper(config.whisperPort);
  ASSERT_TRUE(kestrow.ok() && whisper.ok());
  EXPECT_TRUE(delegate->isWhisperSidecarReachable(kestrowEndpoint()));
  EXPECT_TRUE(delegate->isWhisperSidecarReachable(*Url::parse("http://localhost/inference")));
  EXPECT_FALSE(delegate->isWhisperSidecarReachable(
      *Url::parse("http://example.com:" + std::to_string(config.kestrowPort) + "/inference")));
}

// ---- Start, wait, throttle --------------------------------------------------------------

TEST_F(ServerLifecycle, TheScriptRunsWithoutArgumentsIntoAnEmptiedLogAndTheWaitPollsUntilItAnswers) {
  // An old line in the log file lets the test check that the start empties the log before the
  // server writes to it.
  fs::create_directories(rt.root() / "data" / "logs");
  std::ofstream(rt.root() / "data" / "logs" / "kestrow-server-8188.log") << "an old run's output\n";
  delegate->startNativeASRServerIfNeeded("pre_transcribe", "run-1");
  const auto started = delegate->named("native_asr_server_start_requested");
  ASSERT_EQ(started.size(), 1u) << ::testing::PrintToString(delegate->names());
  EXPECT_EQ(text(started[0], "reason"), "pre_transcribe");
  EXPECT_EQ(text(started[0], "run_id"), "run-1");
  EXPECT_EQ(text(started[0], "executable"), "start_kestrow_server.sh");
  // The PID the delegate keeps for its own server is the one the start event reported.
  EXPECT_EQ(delegate->nativeASRServerPID(), whole(started[0], "pid"));

  // 100000 seconds of virtual time, polled in virtual steps, leaves the real child as long as it
  // needs.
  EXPECT_TRUE(delegate->waitForNativeASRServer(kestrowEndpoint(), 100000, "pre_transcribe", "run-1"));
  const auto probes = delegate->named("native_asr_server_readiness_probe");
  ASSERT_FALSE(probes.empty());
  EXPECT_TRUE(flag(probes.back(), "ready"));
  EXPECT_EQ(text(probes.back(), "probe_type"), "health");
  // A successful health probe sets the freshness mark that later calls can trust.
  EXPECT_TRUE(delegate->isNativeASRReadinessFresh());

  const auto servers = rt.journal("server");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]["cwd"], rt.projectRoot().string());
  // A variable is checked only when the child's environment has it, and then it must hold this
  // value.
  for (const auto& [name, value] : std::map<std::string, std::string>{{"PARLOWEN_KESTROW_BACKEND", "mlx"},
                                                                      {"PARLOWEN_HINGLISH_FINALIZER_BACKEND", "oriserve"},
                                                                      {"PARLOWEN_ORISERVE_BACKEND", "apex_mlx"},
                                                                      {"HF_HUB_OFFLINE", "1"},
                                                                      {"TRANSFORMERS_OFFLINE", "1"}}) {
    if (servers[0]["env"].contains(name)) {
      EXPECT_EQ(servers[0]["env"][name], value) << name;
    }
  }
  const std::string log = logTextOnceItHolds("kestrow-server-8188.log", "server listening");
  // The old line is gone from the log, which shows the log was emptied, not appended to.
  EXPECT_EQ(log.find("an old run's output"), std::string::npos);
  EXPECT_NE(log.find("server listening on 127.0.0.1:" + std::to_string(config.kestrowPort)), std::string::npos);
}

// With the script and the interpreter gone, every start fails, so counts of failures stand in for
// starts. The start at 5 s is throttled, the restart ignores the throttle and adds the "restart_"
// prefix, and the start 12 s after the restart is allowed again, giving 3 failures.
TEST_F(ServerLifecycle, ASecondStartWithin12SecondsIsThrottledButARestartIsNot) {
  fs::remove(rt.kestrowStartScript());
  fs::remove(rt.python());  // every start fails, so no child is left behind
  delegate->startNativeASRServerIfNeeded("pre_transcribe", std::nullopt);
  sleepVirtual(5s);
  delegate->startNativeASRServerIfNeeded("pre_transcribe", "run-2");
  ASSERT_EQ(delegate->named("native_asr_server_start_throttled").size(), 1u);
  EXPECT_EQ(text(delegate->named("native_asr_server_start_throttled")[0], "run_id"), "run-2");
  delegate->restartNativeASRServer("manual", std::nullopt);
  EXPECT_EQ(delegate->named("native_asr_server_start_throttled").size(), 1u);
  const auto failed = delegate->named("native_asr_server_start_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(text(failed[1], "reason"), "restart_manual");
  EXPECT_EQ(text(failed[1], "error"), "missing script/start_kestrow_server.sh and .venv/bin/python");
  sleepVirtual(12s);
  delegate->startNativeASRServerIfNeeded("pre_transcribe", std::nullopt);
  EXPECT_EQ(delegate->named("native_asr_server_start_failed").size(), 3u);
}

// Without the start script, the interpreter is launched, and its server still answers the wait.
TEST_F(ServerLifecycle, TheInterpreterRunsTheServerModuleWhenTheScriptIsMissing) {
  fs::remove(rt.kestrowStartScript());
  delegate->startNativeASRServerIfNeeded("app_launch", std::nullopt);
  const auto started = delegate->named("native_asr_server_start_requested");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(text(started[0], "executable"), "python");
  EXPECT_TRUE(delegate->waitForNativeASRServer(kestrowEndpoint(), 100000, "app_launch", std::nullopt));
}

TEST_F(ServerLifecycle, ALaunchErrorIsReportedWithItsDescription) {
  // Only read and write bits are left, so launching the script fails with a non-empty error and no
  // server PID is kept.
  fs::permissions(rt.kestrowStartScript(), fs::perms::owner_read | fs::perms::owner_write);
  delegate->startNativeASRServerIfNeeded("app_launch", std::nullopt);
  const auto failed = delegate->named("native_asr_server_start_failed");
  ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(delegate->names());
  EXPECT_NE(text(failed[0], "error"), "");
  EXPECT_FALSE(delegate->nativeASRServerPID());
}

// With nothing listening, a zero wait returns false and logs no probe. With a server up, one probe
// succeeds, and the next zero wait trusts the fresh mark, so /health is hit only once.
TEST_F(ServerLifecycle, AWaitOfZeroProbesOnceOrTrustsAFreshMark) {
  EXPECT_FALSE(delegate->waitForNativeASRServer(kestrowEndpoint(), 0, "r", std::nullopt));
  EXPECT_TRUE(delegate->named("native_asr_server_readiness_probe").empty());
  auto server = rt.startKestrowServer(config.kestrowPort);
  EXPECT_TRUE(delegate->waitForNativeASRServer(kestrowEndpoint(), 0, "r", std::nullopt));
  EXPECT_EQ(delegate->named("native_asr_server_readiness_probe").size(), 1u);
  EXPECT_TRUE(delegate->waitForNativeASRServer(kestrowEndpoint(), 0, "r", std::nullopt));
  EXPECT_EQ(delegate->named("native_asr_server_readiness_probe").size(), 1u);
  EXPECT_EQ(requests("/health"), 1u);
}

// ---- Before a transcription -------------------------------------------------------------

TEST_F(ServerLifecycle, AFreshMarkSkipsEveryRequestAndAWakeClearsIt) {
  auto server = rt.startKestrowServer(config.kestrowPort);
  delegate->ensureNativeASRServerReady(kestrowEndpoint(), "run-1");
  EXPECT_EQ(requests("/health"), 1u);
  delegate->ensureNativeASRServerReady(kestrowEndpoint(), "run-2");
  EXPECT_EQ(requests("/health"), 1u);
  sleepVirtual(601s);  // stale after the freshness period
  delegate->ensureNativeASRServerReady(kestrowEndpoint(), "run-3");
  EXPECT_EQ(requests("/health"), 2u);
  fakes.environment->set("PARLOWEN_HOTKEY_BACKGROUND_WARMUP", "0");
  delegate->handleWorkspaceDidWake();
  EXPECT_FALSE(delegate->isNativeASRReadinessFresh());
  delegate->ensureNativeASRServerReady(kestrowEndpoint(), "run-4");
  EXPECT_EQ(requests("/health"), 3u);
  EXPECT_TRUE(delegate->named("native_asr_server_start_requested").empty());
}

// With autostart off, preparing for a run logs nothing at all.
TEST_F(ServerLifecycle, AutostartOffDoesNothing) {
  fakes.environment->set("PARLOWEN_HOTKEY_AUTOSTART_NATIVE_ASR_SERVER", "0");
  delegate->ensureNativeASRServerReady(kestrowEndpoint(), "run-1");
  EXPECT_TRUE(delegate->events().empty());
}

// The silent listener holds the port and answers no probe, so run 1 asks for a restart, and a zero
// startup wait reports it not ready. Sleeping 13 s clears the 12 s throttle before the manual
// restart. Both restarts find that the port's owner is this test process and skip killing it, and
// the port stays open.
TEST_F(ServerLifecycle, AForeignListenerSurvivesRestartsAndIsReportedTwice) {
  SilentListener listener(config.kestrowPort);
  ASSERT_TRUE(listener.ok());
  fakes.environment->set("PARLOWEN_HOTKEY_NATIVE_ASR_STARTUP_WAIT_SECONDS", "0");
  delegate->ensureNativeASRServerReady(kestrowEndpoint(), "run-1");
  EXPECT_EQ(delegate->named("native_asr_server_restart_requested").size(), 1u);
  const auto waits = delegate->named("native_asr_server_pre_transcribe_restart_wait");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_FALSE(flag(waits[0], "ready"));
  sleepVirtual(13s);
  delegate->restartNativeASRServer("manual", std::nullopt);

  const auto skipped = delegate->named("native_asr_server_port_owner_kill_skipped");
  ASSERT_EQ(skipped.size(), 2u);
  const auto self = platform::system::processCommandLine(::getpid());
  ASSERT_TRUE(self);
  for (const auto& f : skipped) {
    EXPECT_EQ(whole(f, "pid"), ::getpid());
    EXPECT_EQ(text(f, "command"), platform::system::joinedCommandLine(*self));
  }
  EXPECT_TRUE(delegate->named("native_asr_server_port_owner_kill").empty());
  EXPECT_TRUE(platform::system::probeTCPPort("127.0.0.1", config.kestrowPort));
}

// A server the runtime started, not the delegate, still runs the kestrow module, so the restart
// sends it SIGTERM, reports exit code 0 for the kill, and then starts its own server with the
// reason "restart_manual".
TEST_F(ServerLifecycle, AStaleServerOfOurOwnIsKilled) {
  auto stale = rt.startKestrowServer(config.kestrowPort);
  delegate->restartNativeASRServer("manual", "run-1");
  const auto killed = delegate->named("native_asr_server_port_owner_kill");
  ASSERT_EQ(killed.size(), 1u) << ::testing::PrintToString(delegate->names());
  EXPECT_EQ(whole(killed[0], "pid"), stale->pid());
  EXPECT_EQ(whole(killed[0], "exit_code"), 0);
  EXPECT_EQ(text(killed[0], "run_id"), "run-1");
  EXPECT_NE(text(killed[0], "command").find("parlowen.kestrow_server"), std::string::npos);
  // The stale server may already have exited by the time stop is called.
  ASSERT_TRUE(stale->stop(20s) || !stale->isRunning());
  ASSERT_TRUE(stale->exit());
  EXPECT_TRUE(stale->exit()->signaled);
  EXPECT_EQ(stale->exit()->status, SIGTERM);
  ASSERT_EQ(delegate->named("native_asr_server_start_requested").size(), 1u);
  EXPECT_EQ(text(delegate->named("native_asr_server_start_requested")[0], "reason"), "restart_manual");
}

// The restart terminates the PID the delegate started and keeps a different one. The exit event
// comes from another thread, so the test polls for it for up to five real seconds.
TEST_F(ServerLifecycle, ARestartTerminatesTheServerWeStartedAndItsExitIsReported) {
  delegate->startNativeASRServerIfNeeded("app_launch", std::nullopt);
  ASSERT_TRUE(delegate->waitForNativeASRServer(kestrowEndpoint(), 100000, "r", std::nullopt));
  const auto owned = *delegate->nativeASRServerPID();
  delegate->restartNativeASRServer("again", std::nullopt);
  const auto terminated = delegate->named("native_asr_server_owned_process_terminated");
  ASSERT_EQ(terminated.size(), 1u);
  EXPECT_EQ(whole(terminated[0], "pid"), owned);
  EXPECT_NE(delegate->nativeASRServerPID(), owned);
  std::vector<EventFields> exits;
  for (int i = 0; i < 500 && exits.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    for (const auto& f : delegate->named("native_asr_server_process_exited")) {
      if (whole(f, "pid") == owned) exits.push_back(f);
    }
  }
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(whole(exits[0], "status"), SIGTERM);
}

// The crafted proc tree lists the kestrow port, in %04X hex, with a uid one above ours and inode
// 4242. The fd symlink "socket:[4242]" ties that inode to the ghost PID, so the port appears to
// belong to another user's kestrow process.
TEST_F(ServerLifecycle, AListenerOfAnotherUserIsNeitherAskedNorSignalled) {
  auto server = rt.startKestrowServer(config.kestrowPort);
  const auto proc = rt.root() / "crafted-proc";
  const pid_t ghost = 4194000;  // no such process: the signal would be refused anyway
  fs::create_directories(proc / "net");
  fs::create_directories(proc / std::to_string(ghost) / "fd");
  char port[8];
  std::snprintf(port, sizeof port, "%04X", config.kestrowPort);
  const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  std::ofstream(proc / "net" / "tcp") << header << "   0: 0100007F:" << port
                                      << " 00000000:0000 0A 00000000:00000000 00:00000000 00000000  " << ::geteuid() + 1
                                      << "        0 4242 1 0000000000000000 100 0 0 10 0\n";
  std::ofstream(proc / "net" / "tcp6") << header;
  fs::create_symlink("socket:[4242]", proc / std::to_string(ghost) / "fd" / "3");
  std::ofstream(proc / std::to_string(ghost) / "cmdline") << "python" << '\0' << "-m" << '\0' << "parlowen.kestrow_server" << '\0';
  config.procRoot = proc;
  make();
  // Because the port's owner is another user, the probe sends no request: the /health count stays
  // the same and the error says so.
  const size_t before = requests("/health");
  EXPECT_FALSE(delegate->probeNativeASRServer(kestrowEndpoint(), "r", std::nullopt));
  EXPECT_EQ(requests("/health"), before);
  const auto probe = delegate->named("native_asr_server_readiness_probe");
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_NE(text(probe[0], "error").find("belongs to another user"), std::string::npos);
  // The kill is skipped and reported with the ghost PID and its command line joined by spaces. The
  // real server, which is not the listed owner, keeps running.
  delegate->killNativeASRPortOwnersIfSafe("r", std::nullopt);
  const auto skipped = delegate->named("native_asr_server_port_owner_kill_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(whole(skipped[0], "pid"), ghost);
  EXPECT_EQ(text(skipped[0], "command"), "python -m parlowen.kestrow_server");
  EXPECT_TRUE(server->isRunning());
}

// Here the owner is our own uid, and its command line is not the kestrow module. Signalling the
// PID, which does not exist, fails, and that failure is reported as exit code 1 with the run id.
TEST_F(ServerLifecycle, AProcessThatRefusesTheSignalIsReportedWithExitCode1) {
  const auto proc = rt.root() / "crafted-proc";
  const pid_t ghost = 4194001;
  fs::create_directories(proc / "net");
  fs::create_directories(proc / std::to_string(ghost) / "fd");
  char port[8];
  std::snprintf(port, sizeof port, "%04X", config.kestrowPort);
  const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  std::ofstream(proc / "net" / "tcp") << header << "   0: 0100007F:" << port
                                      << " 00000000:0000 0A 00000000:00000000 00:00000000 00000000  " << ::geteuid()
                                      << "        0 4343 1 0000000000000000 100 0 0 10 0\n";
  std::ofstream(proc / "net" / "tcp6") << header;
  fs::create_symlink("socket:[4343]", proc / std::to_string(ghost) / "fd" / "3");
  std::ofstream(proc / std::to_string(ghost) / "cmdline") << "/opt/ParlowenRuntime/bin/server" << '\0';
  config.procRoot = proc;
  make();
  delegate->killNativeASRPortOwnersIfSafe("r", "run-9");
  const auto killed = delegate->named("native_asr_server_port_owner_kill");
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(whole(killed[0], "pid"), ghost);
  EXPECT_EQ(whole(killed[0], "exit_code"), 1);
  EXPECT_EQ(text(killed[0], "run_id"), "run-9");
}

// The latch releases all eight threads together, so they reach the throttle at the same virtual
// instant. Exactly one start is requested, the other seven are throttled, and only one server is
// journalled.
TEST_F(ServerLifecycle, ConcurrentStartsStartAtMostOneServer) {
  // All callers test and stamp the throttle at once (waits are left out:
  // their sleeps would move the shared virtual time past the throttle).
  std::latch go(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      delegate->startNativeASRServerIfNeeded("pre_transcribe", "run-" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(delegate->named("native_asr_server_start_requested").size(), 1u);
  EXPECT_EQ(delegate->named("native_asr_server_start_throttled").size(), 7u);
  EXPECT_TRUE(delegate->waitForNativeASRServer(kestrowEndpoint(), 100000, "pre_transcribe", std::nullopt));
  EXPECT_EQ(rt.journal("server").size(), 1u);
}

// ---- Warm-ups ---------------------------------------------------------------------------

TEST_F(ServerLifecycle, LaunchWarmUpReadyUpButNotReadyAndDown) {
  // Down: a start and a wait.
  delegate->warmNativeASRServerIfNeeded();
  // A down server gets one start with the reason "app_launch", and the wait that follows leaves
  // the mark fresh and the in-flight flag clear.
  ASSERT_EQ(delegate->named("native_asr_server_start_requested").size(), 1u);
  EXPECT_EQ(text(delegate->named("native_asr_server_start_requested")[0], "reason"), "app_launch");
  EXPECT_TRUE(delegate->isNativeASRReadinessFresh());
  EXPECT_FALSE(delegate->nativeASRServerWarmInFlight());

  // Ready: the fresh mark and an open port.
  delegate->clearEvents();
  delegate->warmNativeASRServerIfNeeded();
  // A fresh mark and an open port give a single "ready" event and nothing else.
  EXPECT_EQ(delegate->names(), std::vector<std::string>{"native_asr_server_ready"});

  // Up but not ready: a restart, then the wait for the new one.
  fakes.environment->set("PARLOWEN_HOTKEY_BACKGROUND_WARMUP", "0");
  delegate->handleWorkspaceDidWake();  // clears the mark
  EXPECT_FALSE(delegate->isNativeASRReadinessFresh());
  delegate->clearEvents();
  // Health now answers 503, so the running server counts as up but not ready. The 13 s sleep
  // clears the start throttle, and the restart, its new start and the termination all carry the
  // failed-readiness reason.
  rt.writeScenario({{"/health", ordered_json::array({{{"status", 503}}})}});
  // The old server may still hold the port when the new one starts; the
  // wait's outcome is not what this test is about.
  fakes.environment->set("PARLOWEN_HOTKEY_NATIVE_ASR_STARTUP_WAIT_SECONDS", "5");
  sleepVirtual(13s);
  delegate->warmNativeASRServerIfNeeded();
  const auto restart = delegate->named("native_asr_server_restart_requested");
  ASSERT_EQ(restart.size(), 1u) << ::testing::PrintToString(delegate->names());
  EXPECT_EQ(text(restart[0], "reason"), "app_launch_failed_readiness_probe");
  ASSERT_EQ(delegate->named("native_asr_server_start_requested").size(), 1u);
  EXPECT_EQ(text(delegate->named("native_asr_server_start_requested")[0], "reason"),
            "restart_app_launch_failed_readiness_probe");
  EXPECT_EQ(text(delegate->named("native_asr_server_owned_process_terminated").at(0), "reason"),
            "app_launch_failed_readiness_probe");
  EXPECT_FALSE(delegate->nativeASRServerWarmInFlight());
}

// A transcription in progress makes the warm-up skip as busy. The activation's warm-up is decided
// on the main loop, so it completes only after runUntilIdle. 100 s later the session activation
// falls within the 300 s throttle and logs nothing, but a wake is forced. After 301 s more the
// session activation runs. The English warm-up list shows that each handler calls it even when the
// native warm-up is throttled.
TEST_F(ServerLifecycle, ScheduledWarmUpsBusyThrottledAndForcedByAWake) {
  auto server = rt.startKestrowServer(config.kestrowPort);
  delegate->pipeline.isTranscribing = true;
  delegate->scheduleNativeASRWarmup("app_active", false);
  ASSERT_EQ(delegate->named("native_asr_server_warmup_skipped").size(), 1u);
  EXPECT_EQ(text(delegate->named("native_asr_server_warmup_skipped")[0], "skip_reason"), "busy");
  delegate->pipeline.isTranscribing = false;

  delegate->handleApplicationDidBecomeActive();
  EXPECT_TRUE(delegate->named("native_asr_server_warmup_completed").empty()) << "decided on the main loop";
  fakes.loop->runUntilIdle();
  auto done = delegate->named("native_asr_server_warmup_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(text(done[0], "reason"), "app_active");
  EXPECT_TRUE(flag(done[0], "ready"));
  EXPECT_EQ(text(done[0], "skipped"), "");
  EXPECT_EQ(text(delegate->named("native_asr_server_readiness_probe").back(), "reason"), "warmup_app_active");

  sleepVirtual(100s);
  const size_t before = delegate->events().size();
  delegate->handleWorkspaceSessionDidBecomeActive();  // within 300 s: silently throttled
  EXPECT_EQ(delegate->events().size(), before);
  delegate->handleWorkspaceDidWake();  // forced
  fakes.loop->runUntilIdle();
  EXPECT_EQ(delegate->named("native_asr_server_warmup_completed").size(), 2u);
  EXPECT_EQ(delegate->englishWarmups(),
            (std::vector<std::string>{"app_active 0", "session_active 0", "workspace_wake forced 0"}));
  sleepVirtual(301s);
  delegate->handleWorkspaceSessionDidBecomeActive();
  fakes.loop->runUntilIdle();
  EXPECT_EQ(delegate->named("native_asr_server_warmup_completed").size(), 3u);
  EXPECT_TRUE(delegate->named("native_asr_server_start_requested").empty());
}

class HeldServerLifecycle : public ServerLifecycle {
 protected:
  // Worker items are held until runWorkers, so a warm-up can be seen while it is in flight.
  HeldServerLifecycle() : ServerLifecycle(WorkerMode::manual) {}
};

// The first warm-up takes the in-flight slot. The second, and even the forced scheduled one, are
// skipped as "already_in_flight" until runWorkers finishes the first. Later, isFinalizing is set
// before the main loop runs the scheduled warm-up, so it completes as "became_busy" and nothing is
// queued for a worker.
TEST_F(HeldServerLifecycle, WarmUpsInFlightAreSkippedAndABusyDictationMeanwhileEndsOne) {
  delegate->warmNativeASRServerIfNeeded();
  delegate->warmNativeASRServerIfNeeded();
  delegate->scheduleNativeASRWarmup("workspace_wake", true);
  fakes.loop->runUntilIdle();
  const auto skipped = delegate->named("native_asr_server_warmup_skipped");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(text(skipped[0], "reason"), "app_launch");
  EXPECT_EQ(text(skipped[1], "reason"), "workspace_wake");
  for (const auto& f : skipped) EXPECT_EQ(text(f, "skip_reason"), "already_in_flight");
  EXPECT_TRUE(delegate->nativeASRServerWarmInFlight());
  fakes.loop->runWorkers();
  EXPECT_FALSE(delegate->nativeASRServerWarmInFlight());

  delegate->clearEvents();
  delegate->scheduleNativeASRWarmup("workspace_wake", true);
  delegate->localServices.isFinalizing = true;  // a dictation's state, set on the main thread
  fakes.loop->runUntilIdle();
  EXPECT_EQ(fakes.loop->pendingWorkerItems(), 0u) << "nothing handed to a worker";
  const auto done = delegate->named("native_asr_server_warmup_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(text(done[0], "skipped"), "became_busy");
  EXPECT_FALSE(flag(done[0], "ready"));
  EXPECT_FALSE(delegate->nativeASRServerWarmInFlight());
}

// A row is ok whenever the server answered, even with HTTP 500. It counts as started only when the
// JSON body holds a Boolean "started" set to true, so the 500 row is started and "yes" is not.
// When refused, both are false.
TEST_F(HeldServerLifecycle, ThePingReportsOkAndStarted) {
  struct Case {
    std::string name;
    std::optional<ordered_json> answer;  // none: nothing listens
    bool ok, started;
  };
  const std::vector<Case> cases{
      {"json started", ordered_json{{"body", {{"started", true}}}}, true, true},
      {"json not started", ordered_json{{"body", {{"started", false}}}}, true, false},
      {"started is not a Boolean", ordered_json{{"body", {{"started", "yes"}}}}, true, false},
      {"not JSON", ordered_json{{"raw_body", "warming"}}, true, false},
      {"an HTTP error", ordered_json{{"status", 500}, {"body", {{"started", true}}}}, true, true},
      {"refused", std::nullopt, false, false},
  };
  auto server = rt.startKestrowServer(config.kestrowPort);
  for (const auto& c : cases) {
    delegate->clearEvents();
    if (c.answer) {
      rt.writeScenario({{"/warmup", ordered_json::array({*c.answer})}});
    } else {
      // The stop happens in the last row, so no later row needs the server.
      server->stop();
    }
    delegate->pingKestrowWarmup("app_launch");
    // The ping runs on a worker, so no event exists until runWorkers.
    EXPECT_TRUE(delegate->events().empty()) << c.name;  // nothing waits on the caller's thread
    fakes.loop->runWorkers();
    const auto pings = delegate->named("kestrow_warmup_ping");
    ASSERT_EQ(pings.size(), 1u) << c.name;
    EXPECT_EQ(text(pings[0], "reason"), "app_launch");
    EXPECT_EQ(flag(pings[0], "ok"), c.ok) << c.name;
    EXPECT_EQ(flag(pings[0], "started"), c.started) << c.name;
  }
}

// Setting the process PID to 4242 makes only the second activation count as our own application,
// so the application with PID 77 adds no warm-up. The wake is forced and also sends the single
// warm-up ping.
TEST_F(ServerLifecycle, ObserversCallTheHandlersOnTheNotifications) {
  auto server = rt.startKestrowServer(config.kestrowPort);
  fakes.process->pid = 4242;
  delegate->registerNativeASRWarmupObservers();
  auto& workspace = fakes.desktop->workspace();
  workspace.post(platform::app::WorkspaceNotification::applicationDidActivate,
                 platform::app::RunningApplication{77, "other.app", "Other"});
  workspace.post(platform::app::WorkspaceNotification::applicationDidActivate,
                 platform::app::RunningApplication{4242, "parlowen", "Parlowen"});
  workspace.post(platform::app::WorkspaceNotification::sessionDidBecomeActive);
  fakes.loop->advance(platform::app::Seconds(0));
  EXPECT_EQ(delegate->englishWarmups(), (std::vector<std::string>{"app_active 0", "session_active 0"}));
  workspace.post(platform::app::WorkspaceNotification::didWake);
  fakes.loop->advance(platform::app::Seconds(0));
  EXPECT_EQ(delegate->englishWarmups().back(), "workspace_wake forced 0");
  EXPECT_EQ(delegate->named("kestrow_warmup_ping").size(), 1u);
}

// ---- The whisper server -------------------------------------------------------------------

TEST_F(ServerLifecycle, WhisperAutostartStartsTheScriptAndADictationLaterIsThrottledButWaits) {
  // Autostart with the whisper endpoint starts the script for "app_launch" with an empty run id.
  fakes.environment->set("PARLOWEN_HOTKEY_AUTOSTART_WHISPER_SERVER", "1");
  fakes.environment->set("PARLOWEN_WHISPER_CPP_SERVER_URL", whisperEndpoint().string());
  delegate->warmWhisperSidecarIfNeeded();
  const auto started = delegate->named("whisper_sidecar_start_requested");
  ASSERT_EQ(started.size(), 1u) << ::testing::PrintToString(delegate->names());
  EXPECT_EQ(text(started[0], "reason"), "app_launch");
  EXPECT_GT(whole(started[0], "pid"), 0);
  EXPECT_EQ(text(started[0], "run_id"), "");

  sleepVirtual(5s);
  // The server may already be up; the dictation's check must see it closed to start.
  const auto clock0 = fakes.loop->clock().monotonicNow();
  ::kill(static_cast<pid_t>(whole(started[0], "pid")), SIGKILL);
  // The child is killed, then the test waits up to two real seconds until the port closes, so the
  // dictation's check finds it down.
  for (int i = 0; i < 200 && platform::system::probeTCPPort("127.0.0.1", config.whisperPort); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  delegate->ensureWhisperSidecarReady(delegate->nativeWhisperServerEndpoint(), "run-1");
  // The dictation comes 5 virtual seconds after the first start, inside the throttle, so no new
  // start is made. It still waits 4 virtual seconds and reports not ready.
  ASSERT_EQ(delegate->named("whisper_sidecar_start_throttled").size(), 1u);
  const auto wait = delegate->named("whisper_sidecar_pre_transcribe_wait");
  ASSERT_EQ(wait.size(), 1u);
  EXPECT_FALSE(flag(wait[0], "ready"));
  EXPECT_DOUBLE_EQ(std::get<double>(wait[0].at("wait_seconds")), 4.0);
  EXPECT_GE(fakes.loop->clock().monotonicNow() - clock0, 4s);
}

TEST_F(ServerLifecycle, WhisperStartWritesItsLogAndTheWaitFindsThePort) {
  fakes.environment->set("PARLOWEN_HOTKEY_AUTOSTART_WHISPER_SERVER", "1");
  fakes.environment->set("PARLOWEN_HOTKEY_WHISPER_STARTUP_WAIT_SECONDS", "100000");
  // A start made for a dictation carries its run id, and the long wait finds the port once the
  // real child listens.
  delegate->ensureWhisperSidecarReady(whisperEndpoint(), "run-1");
  const auto wait = delegate->named("whisper_sidecar_pre_transcribe_wait");
  ASSERT_EQ(wait.size(), 1u);
  EXPECT_TRUE(flag(wait[0], "ready"));
  EXPECT_EQ(text(delegate->named("whisper_sidecar_start_requested")[0], "run_id"), "run-1");
  EXPECT_NE(logTextOnceItHolds("whisper-server-8178.log", "whisper server listening").find("whisper server listening"), std::string::npos);
  // Already up: nothing more.
  delegate->ensureWhisperSidecarReady(whisperEndpoint(), "run-2");
  // The second call finds the port open, so it logs no new wait.
  EXPECT_EQ(delegate->named("whisper_sidecar_pre_transcribe_wait").size(), 1u);
  delegate->warmWhisperSidecarIfNeeded();
  EXPECT_TRUE(delegate->named("whisper_sidecar_ready").empty());  // the default endpoint is the runtime server's
}

// On the kestrow server's endpoint, no whisper call logs an event or starts a server, with
// autostart off or on.
TEST_F(ServerLifecycle, WhisperNothingOnTheRuntimeServersPortWhateverTheSwitches) {
  for (const char* autostart : {"0", "1"}) {
    fakes.environment->set("PARLOWEN_HOTKEY_AUTOSTART_WHISPER_SERVER", autostart);
    delegate->warmWhisperSidecarIfNeeded();
    delegate->ensureWhisperSidecarReady(kestrowEndpoint(), "run-1");
  }
  EXPECT_TRUE(delegate->events().empty());
  EXPECT_TRUE(rt.journal("server").empty());
}

// A zero wait tests once and returns false. A one-second wait takes exactly 1 s of virtual time,
// four polls of 0.25 s. Without its script, the start fails with the missing script named.
TEST_F(ServerLifecycle, WhisperWaitOfZeroTestsOnceAndAMissingScriptFails) {
  EXPECT_FALSE(delegate->waitForWhisperSidecar(whisperEndpoint(), 0));
  const auto t0 = fakes.loop->clock().monotonicNow();
  EXPECT_FALSE(delegate->waitForWhisperSidecar(whisperEndpoint(), 1));
  EXPECT_GE(fakes.loop->clock().monotonicNow() - t0, 1s);
  EXPECT_EQ(fakes.loop->clock().monotonicNow() - t0, 1s);  // four polls of 0.25 s
  fs::remove(rt.whisperStartScript());
  delegate->startWhisperSidecarIfNeeded("pre_transcribe", "run-1");
  const auto failed = delegate->named("whisper_sidecar_start_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(text(failed[0], "error"), "missing script/start_whisper_server.sh");
}

// ---- A working folder that is not a project -----------------------------------------

/// The same runtime, but its folder has lost its markers and nothing names
/// it: the program was merely started there. Its start scripts and
/// interpreter are never run; the user's PARLOWEN_PYTHON still is.
class UnvalidatedRootLifecycle : public ServerLifecycle {
 protected:
  // Removing pyproject.toml and unsetting PARLOWEN_ROOT leaves the folder unvalidated, and make()
  // rebuilds the delegate so that it sees this.
  void SetUp() override {
    ServerLifecycle::SetUp();
    fs::remove(rt.projectRoot() / "pyproject.toml");
    fakes.environment->unset("PARLOWEN_ROOT");
    make();
  }
  // The refusal names the programs that were not run, the folder, the markers a project root
  // needs, and the variable that names one.
  std::string refusal(const std::string& programs) const {
    return "not running " + programs + " from " + rt.projectRoot().string() +
           ": the folder is not a project root (it has no pyproject.toml with src/parlowen/cli.py or "
           "native/ParlowenHotkey/CMakeLists.txt); set PARLOWEN_ROOT to the project folder";
  }
};

// Two server starts, one whisper start and two tool runs are all refused, yet the log holds each
// distinct refusal once, three messages in all. The tool reports exit code 1 with the refusal on
// stderr, and the children's environment points neither PARLOWEN_PYTHON nor PYTHONPATH at the
// folder.
TEST_F(UnvalidatedRootLifecycle, NoneOfTheFoldersProgramsRunsAndEachRefusalIsLoggedOnce) {
  logcapture::Capture log("ProjectRoot");
  ASSERT_EQ(delegate->projectRoot(), rt.projectRoot());
  EXPECT_FALSE(delegate->projectRootValidated());
  rt.writeScenario({{"learn-from-history", {{{"stdout", "ok"}}}}});

  delegate->startNativeASRServerIfNeeded("app_launch", std::nullopt);
  delegate->restartNativeASRServer("manual", std::nullopt);
  const auto failed = delegate->named("native_asr_server_start_failed");
  ASSERT_EQ(failed.size(), 2u) << ::testing::PrintToString(delegate->names());
  for (const auto& f : failed) {
    EXPECT_EQ(text(f, "error"), refusal("script/start_kestrow_server.sh or .venv/bin/python"));
  }
  delegate->startWhisperSidecarIfNeeded("pre_transcribe", "run-1");
  const auto whisper = delegate->named("whisper_sidecar_start_failed");
  ASSERT_EQ(whisper.size(), 1u);
  EXPECT_EQ(text(whisper[0], "error"), refusal("script/start_whisper_server.sh"));

  const auto tool = delegate->runKestrowTool(parlowen::kestrow::learnFromHistoryArguments("/tmp/history.jsonl"));
  EXPECT_EQ(tool, (parlowen::ProcessResult{1, "", refusal(".venv/bin/python")}));
  (void)delegate->runKestrowTool(parlowen::kestrow::learnFromHistoryArguments("/tmp/history.jsonl"));

  EXPECT_TRUE(rt.journal("server").empty());
  EXPECT_TRUE(rt.journal("cli").empty());
  EXPECT_TRUE(delegate->startedPIDs().empty());
  EXPECT_EQ(log.sink->messages(), (std::vector<std::string>{
                           "Local runtime " + refusal("script/start_kestrow_server.sh or .venv/bin/python"),
                           "Local runtime " + refusal("script/start_whisper_server.sh"),
                           "Local runtime " + refusal(".venv/bin/python")}));
  // Children are not pointed at the folder's interpreter or code either.
  const auto env = delegate->runtimeEnvironment({});
  EXPECT_FALSE(env.contains("PARLOWEN_PYTHON"));
  EXPECT_FALSE(env.contains("PYTHONPATH") && env.at("PYTHONPATH").find(rt.projectRoot().string()) == 0);
}

// A PARLOWEN_PYTHON the user sets is still used in an unvalidated folder: the server starts
// through it, the tool runs and succeeds, and the children's environment carries it.
TEST_F(UnvalidatedRootLifecycle, TheUsersInterpreterStillRuns) {
  fakes.environment->set("PARLOWEN_PYTHON", rt.python().string());
  make();
  rt.writeScenario({{"learn-from-history", {{{"stdout", "ok"}}}}});
  delegate->startNativeASRServerIfNeeded("app_launch", std::nullopt);
  const auto started = delegate->named("native_asr_server_start_requested");
  ASSERT_EQ(started.size(), 1u) << ::testing::PrintToString(delegate->names());
  EXPECT_EQ(text(started[0], "executable"), "python");
  EXPECT_TRUE(delegate->waitForNativeASRServer(kestrowEndpoint(), 100000, "app_launch", std::nullopt));

  const auto tool = delegate->runKestrowTool(parlowen::kestrow::learnFromHistoryArguments("/tmp/history.jsonl"));
  EXPECT_EQ(tool, (parlowen::ProcessResult{0, "ok", ""}));
  EXPECT_EQ(rt.journal("cli").size(), 1u);
  EXPECT_EQ(delegate->runtimeEnvironment({}).at("PARLOWEN_PYTHON"), rt.python().string());
}

}  // namespace
