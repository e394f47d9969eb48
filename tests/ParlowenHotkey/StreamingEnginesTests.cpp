// The runtime server's streaming engines as the application drives them: the
// English and Hindi warm-ups, the English session (start, finish, live
// captions) and the Hindi session start. Requests go to the fake local
// runtime's server on a free port, or get scripted answers where the test
// needs a reply the server would not give; every delay runs in virtual time.

#include "DictationFixtures.hpp"
#include "RecorderFixtures.hpp"
#include "tests/support/runtime/FakeRuntime.hpp"

#include "ParlowenHotkey/KestrowRoutes.hpp"
#include "ParlowenHotkeyCore/LivePartialPolicy.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/System/ChildProcesses.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>

namespace fs = std::filesystem;
using namespace parlowen;
using nlohmann::ordered_json;
using parlowen::testing::DictationRig;
using parlowen::testing::RecordingAppDelegate;
using platform::app::QualityOfService;
using platform::app::fake::WorkerMode;

namespace {

/// One request of the JSON client as the delegate made it.
struct StreamPost {
  // The route the request went to, compared against the kestrowroutes constants by postsTo.
  std::string path;
  ordered_json body;
  // The limit in seconds that the delegate passed to the JSON client. The tests check it per
  // route, for example 90 for an eager warm-up and 0.5 for a caption poll.
  double timeout = 0;
  double at = 0;  ///< virtual seconds since the rig was made
};

/// The recording double with this part's operations given back their real
/// bodies, every JSON request recorded (and answered by a script where one
/// is set), and the server's own warm-up state scripted.
class StreamDelegate : public RecordingAppDelegate {
 public:
  using RecordingAppDelegate::RecordingAppDelegate;

  // Set by StreamRig::makeStream to the rig's elapsed virtual time. When it is left empty, every
  // request and event is stamped 0.
  std::function<double()> now;
  // Every request in call order, including those answered by a script that never reached the
  // server.
  std::vector<StreamPost> posts;
  // Kept index-aligned with events, because appendNativeEvent appends to both. eventTimes[i] is
  // therefore the moment events[i] was logged.
  std::vector<double> eventTimes;
  /// Answers for a path instead of the server, in order; an empty list sends.
  std::map<std::string, std::vector<KestrowJSONResult>> scripted;
  /// Runs inside a request to `path` (once), while the request is in flight.
  std::map<std::string, std::function<void()>> duringRequest;
  /// The server's own warm-up reads as in flight this many times.
  int nativeWarmInFlightReads = 0;

  // Copies of the recorded requests to one route, in the order they were sent.
  std::vector<StreamPost> postsTo(const std::string& path) const {
    std::vector<StreamPost> out;
    for (const auto& p : posts) {
      if (p.path == path) out.push_back(p);
    }
    return out;
  }
  // The fields of every logged event with this name, oldest first.
  std::vector<EventFields> named(const std::string& name) const {
    std::vector<EventFields> out;
    for (const auto& [event, fields] : events) {
      if (event == name) out.push_back(fields);
    }
    return out;
  }

  // Records the request first, then runs the one-shot hook, then answers from the script. It falls
  // through to the real client only when no scripted answer is left for the path.
  KestrowJSONResult postKestrowJSONOnce(const std::string& path, const platform::Json& payload,
                                        double timeout) override {
    // The payload is round-tripped through its dump, so the stored body compares as an
    // ordered_json with the key order the dump produced.
    posts.push_back(StreamPost{path, ordered_json::parse(payload.dump()), timeout, now ? now() : 0});
    // The hook is moved out and erased before it runs. A request the hook itself makes to the same
    // path therefore does not trigger it a second time.
    if (auto hook = duringRequest.find(path); hook != duringRequest.end()) {
      auto run = std::move(hook->second);
      duringRequest.erase(hook);
      run();
    }
    // Answers are consumed front to back. Once a path's list is used up, the empty vector left
    // behind sends later requests to the server.
    if (auto it = scripted.find(path); it != scripted.end() && !it->second.empty()) {
      auto answer = it->second.front();
      it->second.erase(it->second.begin());
      return answer;
    }
    return AppDelegate::postKestrowJSONOnce(path, payload, timeout);
  }
  // With nativeWarmInFlightReads = 2, the first two reads report the server's own warm-up as busy
  // and the third asks AppDelegate. The const_cast is needed only because the override is const.
  bool nativeASRServerWarmInFlight() const override {
    if (nativeWarmInFlightReads > 0) {
      --const_cast<StreamDelegate*>(this)->nativeWarmInFlightReads;
      return true;
    }
    return AppDelegate::nativeASRServerWarmInFlight();
  }
  // The base call logs the event, and the matching timestamp is pushed right after it to keep the
  // two vectors in step.
  void appendNativeEvent(const std::string& event, const EventFields& fields) override {
    RecordingAppDelegate::appendNativeEvent(event, fields);
    eventTimes.push_back(now ? now() : 0);
  }

  // Each of these overrides forwards straight to AppDelegate, skipping whatever
  // RecordingAppDelegate does for the same call. The tests therefore drive the application's own
  // warm-up scheduling, session starts and caption timer.
  void scheduleEnglishStreamWarmup(const std::string& reason, bool force, int retryCount) override {
    AppDelegate::scheduleEnglishStreamWarmup(reason, force, retryCount);
  }
  void warmHindiStreamSidecarIfNeeded() override { AppDelegate::warmHindiStreamSidecarIfNeeded(); }
  void stopLivePartialTimer() override { AppDelegate::stopLivePartialTimer(); }
  void startEnglishStreamIfNeeded(const ActiveRun& run) override { AppDelegate::startEnglishStreamIfNeeded(run); }
  void startHindiStreamIfNeeded(const ActiveRun& run) override { AppDelegate::startHindiStreamIfNeeded(run); }
  void startLivePartialTimerIfNeeded(const ActiveRun& run) override {
    AppDelegate::startLivePartialTimerIfNeeded(run);
  }
};

/// A scenario of the fake server: these answers, in order, for one route.
ordered_json scenarioOf(const std::string& route, const std::vector<ordered_json>& answers) {
  // Builds {route: [answer, ...]} for the fake runtime. For example, scenarioOf(r, {a, b}) makes
  // the server reply a and then b to the next two requests to r.
  ordered_json scenario = ordered_json::object();
  scenario[route] = ordered_json::array();
  for (const auto& a : answers) scenario[route].push_back(a);
  return scenario;
}

// A result carrying this body and no error. Failure results are written inline in the tests as
// {nullptr, message}.
AppDelegate::KestrowJSONResult scriptedReply(const ordered_json& body) {
  return {std::make_shared<const platform::Json>(body), std::nullopt};
}

std::string streamFieldText(const EventFields& f, const std::string& key) {
  const auto it = f.find(key);
  return it != f.end() && std::holds_alternative<std::string>(it->second) ? std::get<std::string>(it->second) : "<none>";
}
// Returns nullopt for a missing or non-boolean field. EXPECT_EQ(..., true) then fails on absence
// rather than throwing from std::get.
std::optional<bool> streamFieldFlag(const EventFields& f, const std::string& key) {
  const auto it = f.find(key);
  if (it == f.end() || !std::holds_alternative<bool>(it->second)) return std::nullopt;
  return std::get<bool>(it->second);
}

/// A dictation rig whose delegate talks to a fake runtime server on a free
/// port (started on request), with real children.
struct StreamRig : DictationRig {
  // The fake runtime is named after the running test, so each test gets its own runtime.
  explicit StreamRig(WorkerMode workers = WorkerMode::immediate)
      : DictationRig(), rt("streams-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    // Only the non-immediate worker modes rebuild the fake services. The environment, sounds and
    // start time are then set again on the fresh services before a delegate exists.
    if (workers != WorkerMode::immediate) {
      // The loop is remade before anything holds it.
      fakes = platform::app::fake::FakeServices(workers);
      fakes.environment->set("PARLOWEN_ROOT", root.string());
      fakes.environment->set("PARLOWEN_APP_DATA_ROOT", (root / "data").string());
      fakes.environment->set("HOME", (root / "home").string());
      fakes.environment->set("XDG_RUNTIME_DIR", (root / "run").string());
      fakes.sounds->available = {"Tink", "Glass"};
      // The start is read from the new loop's clock, because the old services' clock belonged to
      // the loop that was just replaced.
      start = fakes.loop->clock().monotonicNow();
    }
    // The port is picked before any server or delegate exists. startServer and the delegate's
    // configuration both use this same value.
    config.kestrowPort = testsupport::freeLocalPort();
    fakes.environment->set("TMPDIR", platform::paths::temporaryDirectory().string());
    // A server that never comes up is given up on after a short virtual wait.
    fakes.environment->set("PARLOWEN_HOTKEY_NATIVE_ASR_STARTUP_WAIT_SECONDS", "2");
  }
  // Tests that need the server down simply never call this, leaving server empty.
  void startServer() { server = rt.startKestrowServer(config.kestrowPort); }
  // Each call builds a new delegate over the rig's current fakes. Real child processes are used,
  // so a native server start is actually attempted when the server is down.
  std::shared_ptr<StreamDelegate> makeStream() {
    auto services = fakes.services();
    services.childProcesses = platform::system::makeSystemChildProcesses();
    AppGlobals globals = makeAppGlobals(services);
    globals.localServices = config;
    auto d = std::make_shared<StreamDelegate>(services, globals, root);
    d->random = std::make_shared<parlowen::testing::HalfwayRandom>();
    // Stamps every recorded request and event with the rig's elapsed virtual seconds. This is what
    // the timing expectations compare against.
    d->now = [this] { return elapsed(); };
    delegate = d;
    stream = d;
    return d;
  }
  // Bodies as the fake server itself journaled them. Scripted answers never appear here, unlike in
  // StreamDelegate::posts. A journal entry without a body yields a null value.
  std::vector<ordered_json> journalBodies(const std::string& path) const {
    std::vector<ordered_json> out;
    for (const auto& e : rt.journal("request")) {
      if (e["path"] == path) out.push_back(e.value("body", ordered_json()));
    }
    return out;
  }
  // Builds a run whose audio lives at <dataRoot>/<id>.wav. With chunks false, streamChunkDirectory
  // stays empty, and the tests expect session starts and caption polling to send nothing for such
  // a run.
  ActiveRun run(const std::string& id, bool chunks = true) const {
    ActiveRun r;
    r.runID = id;
    r.audioURL = dataRoot() / (id + ".wav");
    if (chunks) r.streamChunkDirectory = dataRoot() / "logs" / "stream_chunks" / id;
    return r;
  }

  testsupport::FakeRuntime rt;
  LocalServiceConfiguration config;
  std::unique_ptr<testsupport::FakeServer> server;
  std::shared_ptr<StreamDelegate> stream;
};

}  // namespace

// ---- English warm-up ------------------------------------------------------------------

TEST(EnglishStreamWarmup, LaunchSendsOneEagerRequestSixSecondsLaterWithANinetySecondLimit) {
  // Scheduling only queues work: nothing is sent until the loop runs. The launch request goes out
  // six virtual seconds later, eager and with a 90-second limit, and is not repeated by itself
  // afterwards.
  StreamRig rig;
  rig.startServer();
  const auto d = rig.makeStream();
  // The arguments are the reason, force = true and retry count 0.
  d->scheduleEnglishStreamWarmup("app_launch", true, 0);
  EXPECT_TRUE(d->postsTo(kestrowroutes::englishStreamWarm).empty()) << "decided on the main loop, not at once";
  rig.advance(0);
  const auto posts = d->postsTo(kestrowroutes::englishStreamWarm);
  ASSERT_EQ(posts.size(), 1u);
  // advance(0) only drains pending work, but the worker's sleep runs in virtual time, so the
  // request is stamped at 6 s.
  EXPECT_DOUBLE_EQ(posts[0].at, 6.0);
  EXPECT_DOUBLE_EQ(posts[0].timeout, 90.0);
  EXPECT_EQ(rig.journalBodies(kestrowroutes::englishStreamWarm), (std::vector<ordered_json>{ordered_json{{"eager", true}}}));
  // Two utility-quality worker posts: one for the six-second sleep and one for the request itself.
  EXPECT_EQ(rig.fakes.loop->workerPostsByQuality()[QualityOfService::utility], 2u) << "the sleep and the request";
  ASSERT_EQ(d->named("english_stream_warm_completed").size(), 1u);
  const auto completed = d->named("english_stream_warm_completed")[0];
  EXPECT_EQ(streamFieldText(completed, "reason"), "app_launch");
  EXPECT_EQ(streamFieldFlag(completed, "ready"), true);
  EXPECT_TRUE(d->localServices.englishEngineReady);
  EXPECT_FALSE(d->localServices.englishStreamWarmInFlight);
  // Ten virtual minutes pass with no second request, showing the warm-up has no periodic repeat.
  rig.advance(600);
  EXPECT_EQ(d->postsTo(kestrowroutes::englishStreamWarm).size(), 1u) << "no repeat on its own";
}

// While the server's own warm-up reads as in flight, each attempt is skipped, and a retry is
// scheduled eight seconds later with "_retry" appended to the reason. With 2 busy reads, attempts
// at 6 and 14 are skipped and the third is sent at 22. With 100 busy reads, attempts at 6, 14, 22
// and 30 are all skipped and nothing is sent.
TEST(EnglishStreamWarmup, SkipsBehindTheServersOwnWarmupAreRetriedEightSecondsApartAtMostThreeTimes) {
  struct Case {
    int inFlightReads;
    std::vector<std::string> skippedReasons;
    std::vector<double> skippedAt;
    std::optional<std::string> sentReason;
    double sentAt;
  };
  // Each row gives: busy reads, the expected skip reasons and times, the reason of the request
  // finally sent (if any), and its time.
  const std::vector<Case> cases{
      {0, {}, {}, "app_launch", 6},
      {2, {"app_launch", "app_launch_retry"}, {6, 14}, "app_launch_retry_retry", 22},
      {100,
       {"app_launch", "app_launch_retry", "app_launch_retry_retry", "app_launch_retry_retry_retry"},
       {6, 14, 22, 30},
       std::nullopt,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inFlightReads);
    StreamRig rig;
    rig.startServer();
    const auto d = rig.makeStream();
    d->nativeWarmInFlightReads = c.inFlightReads;
    d->scheduleEnglishStreamWarmup("app_launch", true, 0);
    rig.advance(100);
    std::vector<std::string> reasons;
    std::vector<double> times;
    // The loop walks by index rather than through named(), so each skip can be paired with its
    // timestamp in eventTimes.
    for (size_t i = 0; i < d->events.size(); ++i) {
      const auto& [name, fields] = d->events[i];
      if (name != "english_stream_warm_skipped") continue;
      reasons.push_back(streamFieldText(fields, "reason"));
      times.push_back(d->eventTimes[i]);
      EXPECT_EQ(streamFieldFlag(fields, "native_warm_in_flight"), true);
      EXPECT_EQ(streamFieldFlag(fields, "busy"), false);
      EXPECT_EQ(streamFieldFlag(fields, "in_flight"), false);
      EXPECT_EQ(streamFieldFlag(fields, "enabled"), true);
      // The k-th skip carries retry_count k - 1, so the four skips of the last row carry 0, 1, 2
      // and 3.
      EXPECT_EQ(std::get<int64_t>(fields.at("retry_count")), static_cast<int64_t>(reasons.size() - 1));
    }
    EXPECT_EQ(reasons, c.skippedReasons);
    EXPECT_EQ(times, c.skippedAt);
    const auto posts = d->postsTo(kestrowroutes::englishStreamWarm);
    ASSERT_EQ(posts.size(), c.sentReason ? 1u : 0u);
    if (c.sentReason) {
      EXPECT_DOUBLE_EQ(posts[0].at, c.sentAt);
      // The limit stays at 90 even on the third attempt, so the retry keeps the launch's eager
      // request.
      EXPECT_DOUBLE_EQ(posts[0].timeout, 90.0) << "a launch retry is still eager";
      EXPECT_EQ(streamFieldText(d->named("english_stream_warm_completed").at(0), "reason"), *c.sentReason);
    }
  }
}

// A wake is forced past the throttle, but it is still skipped while a recording is active or
// another warm-up request is in flight. Each skip records which of busy and in_flight stopped it.
TEST(EnglishStreamWarmup, AWakeForcesPastTheThrottleButNotPastARecordingOrARequestInFlight) {
  StreamRig rig;
  rig.startServer();
  const auto d = rig.makeStream();
  d->scheduleEnglishStreamWarmup("app_launch", true, 0);
  rig.advance(4);  // the launch request went out at 6 s; now 10 s

  // A wake at 10 s: forced past the 120 s throttle, a short non-eager request.
  d->handleWorkspaceDidWake();
  // The wake's sleep is also six seconds, so the request decided at 10 s goes out at 16 s.
  rig.advance(0);
  auto posts = d->postsTo(kestrowroutes::englishStreamWarm);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_DOUBLE_EQ(posts[1].at, 16.0);
  // A non-eager warm-up gets a one-second limit, compared with 90 seconds for the eager launch.
  EXPECT_DOUBLE_EQ(posts[1].timeout, 1.0);
  EXPECT_EQ(posts[1].body, (ordered_json{{"eager", false}}));

  // An activation within the throttle is skipped, neither busy nor in flight.
  d->handleApplicationDidBecomeActive();
  rig.advance(0);
  EXPECT_EQ(d->postsTo(kestrowroutes::englishStreamWarm).size(), 2u);
  auto skipped = d->named("english_stream_warm_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(streamFieldText(skipped[0], "reason"), "app_active");
  EXPECT_EQ(streamFieldFlag(skipped[0], "in_flight"), false);
  EXPECT_EQ(streamFieldFlag(skipped[0], "busy"), false);

  // A recording in progress: even a wake waits.
  d->pipeline.activeRun = rig.run("recording");
  d->handleWorkspaceDidWake();
  rig.advance(0);
  d->pipeline.activeRun.reset();
  skipped = d->named("english_stream_warm_skipped");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(streamFieldText(skipped[1], "reason"), "workspace_wake");
  EXPECT_EQ(streamFieldFlag(skipped[1], "busy"), true);

  // A wake decided while a warm-up request is running.
  d->duringRequest[kestrowroutes::englishStreamWarm] = [&] { d->warmEnglishStreamSidecarIfNeeded("workspace_wake", true, 0); };
  d->handleWorkspaceDidWake();
  rig.advance(0);
  EXPECT_EQ(d->postsTo(kestrowroutes::englishStreamWarm).size(), 3u);
  skipped = d->named("english_stream_warm_skipped");
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(streamFieldFlag(skipped[2], "in_flight"), true);
  EXPECT_EQ(streamFieldFlag(skipped[2], "busy"), false);
  // Once the request returns, the in-flight flag is cleared again, so the nested skip left nothing
  // stuck.
  EXPECT_FALSE(d->localServices.englishStreamWarmInFlight);
}

// Two different off switches with two different results. The launch switch in the environment
// stops the warm-up before anything is scheduled. The transcription switch in settings lets the
// attempt run, and it is then skipped with enabled false.
TEST(EnglishStreamWarmup, SwitchesOffMeanNothingScheduledOrASkip) {
  {
    StreamRig rig;
    rig.fakes.environment->set("PARLOWEN_HOTKEY_ENGLISH_STREAM_WARM_ON_LAUNCH", "0");
    const auto d = rig.makeStream();
    d->scheduleEnglishStreamWarmup("app_launch", true, 0);
    rig.advance(60);
    // No utility worker was posted at all, not even the sleep.
    EXPECT_EQ(rig.fakes.loop->workerPostsByQuality()[QualityOfService::utility], 0u);
    EXPECT_TRUE(d->events.empty());
  }
  {
    StreamRig rig;
    rig.fakes.settings->setBool("PARLOWEN_HOTKEY_ENGLISH_STREAM_TRANSCRIBE", false);
    const auto d = rig.makeStream();
    d->scheduleEnglishStreamWarmup("app_launch", true, 0);
    rig.advance(60);
    EXPECT_TRUE(d->posts.empty());
    ASSERT_EQ(d->named("english_stream_warm_skipped").size(), 1u);
    EXPECT_EQ(streamFieldFlag(d->named("english_stream_warm_skipped")[0], "enabled"), false);
  }
}

// Readiness is true only for a JSON boolean true. A string "true" or a missing member reads as not
// ready and raises no notice either. The notice follows only an explicit ready false, and only for
// the eager reasons app_launch and app_active_initial, not for workspace_wake.
TEST(EnglishStreamWarmup, RepliesDecideReadinessAndTheNotice) {
  struct Case {
    std::string name;
    std::string reason;
    ordered_json body;
    bool ready;
    bool notice;
  };
  const std::vector<Case> cases{
      {"ready", "app_launch", {{"ready", true}}, true, false},
      {"not ready, eager", "app_launch", {{"ready", false}}, false, true},
      {"not ready, eager at the first activation", "app_active_initial", {{"ready", false}}, false, true},
      {"not ready, not eager", "workspace_wake", {{"ready", false}}, false, false},
      {"ready as a text", "app_launch", {{"ready", "true"}}, false, false},
      {"no ready member", "app_launch", ordered_json::object(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRig rig;
    rig.startServer();
    // The fake server answers the single warm-up request with this body instead of its default
    // reply.
    rig.rt.writeScenario(scenarioOf(kestrowroutes::englishStreamWarm, {ordered_json{{"body", c.body}}}));
    const auto d = rig.makeStream();
    d->scheduleEnglishStreamWarmup(c.reason, true, 0);
    rig.advance(0);
    EXPECT_EQ(d->localServices.englishEngineReady.load(), c.ready);
    const auto completed = d->named("english_stream_warm_completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(streamFieldFlag(completed[0], "ready"), c.ready);
    EXPECT_EQ(streamFieldText(completed[0], "reason"), c.reason);
    EXPECT_EQ(d->named("english_engine_unavailable").size(), c.notice ? 1u : 0u);
    const auto delivered = rig.fakes.notifier->delivered();
    // The exact title and body pair is counted, so a notice delivered twice fails the check just
    // as a missing one does.
    const std::pair<std::string, std::string> notice{
        "Parlowen", "Speech engine couldn't start. Quit and reopen Parlowen; if it repeats, reinstall."};
    EXPECT_EQ(std::count(delivered.begin(), delivered.end(), notice), c.notice ? 1 : 0);
  }
}

// Both warm-ups complete and report not ready. The engineFailureNotified latch set by the first
// lets only one notice out.
TEST(EnglishStreamWarmup, TwoNotReadyRepliesNotifyOnce) {
  StreamRig rig;
  rig.startServer();
  const ordered_json notReady{{"body", ordered_json{{"ready", false}}}};
  rig.rt.writeScenario(scenarioOf(kestrowroutes::englishStreamWarm, {notReady, notReady}));
  const auto d = rig.makeStream();
  d->scheduleEnglishStreamWarmup("app_launch", true, 0);
  rig.advance(0);
  d->scheduleEnglishStreamWarmup("app_launch", true, 0);
  rig.advance(0);
  EXPECT_EQ(d->postsTo(kestrowroutes::englishStreamWarm).size(), 2u);
  EXPECT_EQ(d->named("english_stream_warm_completed").size(), 2u);
  EXPECT_EQ(d->named("english_engine_unavailable").size(), 1u);
  EXPECT_EQ(rig.fakes.notifier->delivered().size(), 1u);
  EXPECT_TRUE(d->localServices.engineFailureNotified);
}

// A request that fails (server unreachable, HTTP error status or an error member in the reply) is
// logged as warm_failed. It never counts as a completion, never notifies and never marks the
// engine ready.
TEST(EnglishStreamWarmup, AFailedRequestIsLoggedAndNeverNotifies) {
  struct Case {
    std::string name;
    bool serverUp;
    ordered_json scenario;
    std::string errorPart;
  };
  // The first row's errorPart is empty, and find("") always matches, so for that row only the
  // non-empty error check below constrains the message.
  const std::vector<Case> cases{
      {"server down and not startable", false, ordered_json::object(), ""},
      {"an HTTP error", true,
       scenarioOf(kestrowroutes::englishStreamWarm, {ordered_json{{"status", 500}, {"body", ordered_json{{"detail", "x"}}}}}),
       "HTTP 500"},
      {"an error reply", true,
       scenarioOf(kestrowroutes::englishStreamWarm, {ordered_json{{"body", ordered_json{{"error", "engine exploded"}}}}}),
       "engine exploded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRig rig;
    if (c.serverUp) rig.startServer();
    rig.rt.writeScenario(c.scenario);
    const auto d = rig.makeStream();
    d->scheduleEnglishStreamWarmup("app_launch", true, 0);
    rig.advance(0);
    const auto failed = d->named("english_stream_warm_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(streamFieldText(failed[0], "reason"), "app_launch");
    EXPECT_EQ(streamFieldFlag(failed[0], "eager"), true);
    EXPECT_NE(streamFieldText(failed[0], "error").find(c.errorPart), std::string::npos) << streamFieldText(failed[0], "error");
    EXPECT_FALSE(streamFieldText(failed[0], "error").empty());
    EXPECT_TRUE(d->named("english_stream_warm_completed").empty());
    EXPECT_TRUE(d->named("english_engine_unavailable").empty());
    EXPECT_TRUE(rig.fakes.notifier->delivered().empty());
    EXPECT_FALSE(d->localServices.englishEngineReady);
    EXPECT_FALSE(d->localServices.englishStreamWarmInFlight);
    // With the server down, the delegate tries to start the native server and waits the two-second
    // startup limit set in the rig's environment. The failure's seconds field is therefore at
    // least 2.
    if (!c.serverUp) {
      // The server was down: a start was tried (and failed here) and waited for.
      ASSERT_FALSE(d->named("native_asr_server_start_failed").empty());
      EXPECT_EQ(streamFieldText(d->named("native_asr_server_start_failed")[0], "reason"), "english_stream_warm");
      // std::get<double> requires the seconds field to hold a double. Any other type throws and
      // fails the test.
      const auto seconds = failed[0].at("seconds");
      EXPECT_GE(std::get<double>(seconds), 2.0) << "the startup wait passed first";
    }
  }
}

// ---- Hindi warm-up ---------------------------------------------------------------------

TEST(HindiStreamWarmup, RunsOnlyWithItsThreeSwitchesOn) {
  // The Hindi warm-up needs all three of: streaming capture on, polish not switched off, and
  // warm-on-launch not switched off. Capture defaults to off, and "off" counts as off just like
  // "0". When sent, the request has an empty object body and a one-second limit.
  struct Case {
    std::map<std::string, std::string> environment;
    bool sends;
  };
  const std::string polish = "PARLOWEN_HOTKEY_HINDI_STREAM_POLISH", capture = "PARLOWEN_HOTKEY_STREAMING_CAPTURE",
                    launch = "PARLOWEN_HOTKEY_HINDI_STREAM_WARM_ON_LAUNCH";
  const std::vector<Case> cases{
      {{{capture, "1"}}, true},
      {{}, false},  // streaming capture is off by default
      {{{capture, "1"}, {polish, "0"}}, false},
      {{{capture, "1"}, {launch, "off"}}, false},
      {{{capture, "0"}, {polish, "1"}, {launch, "1"}}, false},
  };
  for (const auto& c : cases) {
    StreamRig rig;
    rig.startServer();
    for (const auto& [k, v] : c.environment) rig.fakes.environment->set(k, v);
    const auto d = rig.makeStream();
    d->warmHindiStreamSidecarIfNeeded();
    rig.advance(0);
    const auto posts = d->postsTo(kestrowroutes::hindiStreamWarm);
    ASSERT_EQ(posts.size(), c.sends ? 1u : 0u) << ::testing::PrintToString(c.environment);
    if (c.sends) {
      EXPECT_DOUBLE_EQ(posts[0].timeout, 1.0);
      EXPECT_EQ(rig.journalBodies(kestrowroutes::hindiStreamWarm), std::vector<ordered_json>{ordered_json::object()});
    }
    // The Hindi warm-up logs no event at all, whether it sends or not.
    EXPECT_TRUE(d->events.empty()) << "no event either way";
  }
}

// ---- English session ----------------------------------------------------------------------

TEST(EnglishStreamSession, StartSendsTheSessionBodyWithATwoSecondLimit) {
  // Opening a session sends its request on a user-initiated worker. With immediate workers the
  // request is already recorded when the call returns. The language member is sent even when its
  // variable is set to empty.
  StreamRig rig;
  rig.startServer();
  rig.fakes.environment->set("PARLOWEN_ENGLISH_STREAM_LANGUAGE", "");  // present, even empty
  const auto d = rig.makeStream();
  const ActiveRun run = rig.run("20260101-000000-ABCDEF");
  // No advance is needed: the start completes within this call, unlike the warm-ups.
  d->startEnglishStreamIfNeeded(run);
  const auto posts = d->postsTo(kestrowroutes::englishStreamStart);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_DOUBLE_EQ(posts[0].timeout, 2.0);
  const ordered_json expected{{"run_id", run.runID},
                              {"chunk_dir", run.streamChunkDirectory->string()},
                              {"poll_interval_seconds", 0.1},
                              {"language", ""},
                              {"model", "mlx-community/whisper-large-v3-turbo-q4"}};
  EXPECT_EQ(rig.journalBodies(kestrowroutes::englishStreamStart), std::vector<ordered_json>{expected});
  EXPECT_EQ(rig.fakes.loop->workerPostsByQuality()[QualityOfService::userInitiated], 1u);
  EXPECT_TRUE(d->named("english_stream_start_failed").empty());
  EXPECT_TRUE(d->named("native_asr_server_start_failed").empty()) << "a listening server is not started again";

  // The model and language switches, and the cases that send nothing.
  rig.fakes.environment->set("PARLOWEN_ENGLISH_STREAM_MODEL", "tiny");
  rig.fakes.environment->set("PARLOWEN_ENGLISH_STREAM_LANGUAGE", "de");
  d->startEnglishStreamIfNeeded(rig.run("second"));
  EXPECT_EQ(d->postsTo(kestrowroutes::englishStreamStart).back().body["model"], "tiny");
  EXPECT_EQ(d->postsTo(kestrowroutes::englishStreamStart).back().body["language"], "de");
  // A run without a chunk folder, and a run started after transcription is switched off, send
  // nothing. The count therefore stays at 2.
  d->startEnglishStreamIfNeeded(rig.run("file-capture", false));
  rig.fakes.environment->set("PARLOWEN_HOTKEY_ENGLISH_STREAM_TRANSCRIBE", "0");
  d->startEnglishStreamIfNeeded(rig.run("switched-off"));
  EXPECT_EQ(d->postsTo(kestrowroutes::englishStreamStart).size(), 2u);
}

// With the server down, a dictation start still records. The session start failure is logged with
// the run id and an error, after a native server start was tried for english_stream_start.
TEST(EnglishStreamSession, StartWithTheServerDownIsLoggedWhileTheRecordingGoesOn) {
  StreamRig rig;
  rig.fakes.capture->fakeMicrophone().setStatus(platform::audio::MicrophoneAuthorization::authorized);
  rig.fakes.desktop->accessibility().trusted = true;
  const auto d = rig.makeStream();
  // Microphone authorization and accessibility trust were set above, so startDictation gets as far
  // as opening the stream.
  d->startDictation();
  ASSERT_TRUE(d->pipeline.activeRun);
  const std::string runID = d->pipeline.activeRun->runID;
  const auto failed = d->named("english_stream_start_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(streamFieldText(failed[0], "run_id"), runID);
  EXPECT_NE(streamFieldText(failed[0], "error"), "<none>");
  EXPECT_FALSE(streamFieldText(failed[0], "error").empty());
  ASSERT_FALSE(d->named("native_asr_server_start_failed").empty());
  EXPECT_EQ(streamFieldText(d->named("native_asr_server_start_failed")[0], "reason"), "english_stream_start");
  // Still recording the same run.
  EXPECT_TRUE(d->pipeline.streamingRecorder);
  ASSERT_TRUE(d->pipeline.activeRun);
  EXPECT_EQ(d->pipeline.activeRun->runID, runID);
  // The streaming recorder is stopped so the test leaves no capture running.
  d->pipeline.streamingRecorder->stop();
}

// Limits for finishing a session. An override is used when it parses as a finite number, and is
// raised to a floor of 0.75. A leading blank, text or "nan" is ignored. Without an override, the
// base is 4 for a warm engine and 90 for a cold one. The rows agree with max(base, 2 + 0.12 ×
// audio seconds): 60 s warm gives 9.2, 1000 s cold gives 122, and 10 s warm stays at 4.
TEST(EnglishStreamSession, FinishTimeoutTable) {
  struct Case {
    std::string name;
    std::optional<std::string> override;
    bool ready;
    std::optional<double> audio;
    double expected;
  };
  // Each row gives the override text, engine readiness, audio length in seconds (none, or 0, for
  // unknown), and the expected limit.
  const std::vector<Case> cases{
      {"override below the floor", "0.2", false, 60, 0.75},
      {"override wins over the engine and the audio", "12", true, 600, 12},
      {"unparsable override ignored", "soon", true, 60, 9.2},
      {"override with a blank ignored", " 5", false, std::nullopt, 90},
      {"override that is not finite ignored", "nan", true, std::nullopt, 4},
      {"warm engine, no audio length", std::nullopt, true, std::nullopt, 4},
      {"cold engine, no audio length", std::nullopt, false, std::nullopt, 90},
      {"warm engine, a minute", std::nullopt, true, 60, 9.2},
      {"warm engine, short audio keeps the base", std::nullopt, true, 10, 4},
      {"cold engine, a minute", std::nullopt, false, 60, 90},
      {"cold engine, long audio", std::nullopt, false, 1000, 122},
      {"zero length counts as none", std::nullopt, true, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRig rig;
    if (c.override) rig.fakes.environment->set("PARLOWEN_HOTKEY_ENGLISH_STREAM_FINISH_TIMEOUT", *c.override);
    const auto d = rig.makeStream();
    d->localServices.englishEngineReady = c.ready;
    // englishStreamFinishTimeoutSeconds is called directly with the length, so no server or audio
    // file is involved here.
    EXPECT_NEAR(d->englishStreamFinishTimeoutSeconds(c.audio), c.expected, 1e-9);
  }
}

// Finishing sends the limit F as wait_timeout_seconds and waits F + 1 for the reply. F comes from
// the audio file's length: 25 s warm gives 2 + 3 = 5. Unreadable audio falls back to the base of 4
// or 90.
TEST(EnglishStreamSession, FinishSendsFAndWaitsFPlusOneSecond) {
  struct Case {
    std::string name;
    std::optional<double> audioSeconds;  // none: no audio file at all
    bool ready;
    double f;
  };
  const std::vector<Case> cases{
      {"25 s of audio, warm engine", 25, true, 5.0},
      {"5 s of audio, cold engine", 5, false, 90},
      {"unreadable audio, warm engine", std::nullopt, true, 4},
      {"unreadable audio, cold engine", std::nullopt, false, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRig rig;
    rig.startServer();
    const auto d = rig.makeStream();
    d->localServices.englishEngineReady = c.ready;
    const ActiveRun run = rig.run("finish");
    fs::create_directories(*run.streamChunkDirectory);
    if (c.audioSeconds) {
      // Writes *audioSeconds × 16000 silent samples. A file of plain text stands in for audio the
      // length reader cannot parse.
      fixtures::parakeet::writeWav(run.audioURL,
                                   std::vector<float>(static_cast<size_t>(*c.audioSeconds * 16000), 0.0f));
    } else {
      std::ofstream(run.audioURL) << "not audio";
    }
    const PassResult result = d->englishStreamTranscribe(run, *run.streamChunkDirectory);
    const auto posts = d->postsTo(kestrowroutes::englishStreamFinish);
    ASSERT_EQ(posts.size(), 1u);
    // The client limit is one second more than the wait the server is asked to observe.
    EXPECT_NEAR(posts[0].timeout, c.f + 1, 1e-9);
    const ordered_json expected{{"run_id", "finish"},
                                {"audio_path", run.audioURL.string()},
                                {"chunk_dir", run.streamChunkDirectory->string()},
                                {"wait_timeout_seconds", c.f}};
    const auto bodies = rig.journalBodies(kestrowroutes::englishStreamFinish);
    ASSERT_EQ(bodies.size(), 1u);
    // The size check makes sure the body has no members beyond the four expected. The float is
    // then compared with a tolerance, not exactly.
    EXPECT_EQ(bodies[0].size(), expected.size());
    for (const auto* key : {"run_id", "audio_path", "chunk_dir"}) EXPECT_EQ(bodies[0][key], expected[key]) << key;
    EXPECT_NEAR(bodies[0]["wait_timeout_seconds"].get<double>(), c.f, 1e-9);
    // No chunk holds speech: the server's text is empty.
    EXPECT_FALSE(result.payload);
    EXPECT_EQ(result.error, "Parlowen English stream produced no text.");
  }
}

// Scripted finish replies map to results. A text that is non-empty after trimming becomes the
// payload. Blank text and text of the wrong type give the no-text error. A client error passes
// through unchanged, and a reply with neither body nor error gives the generic failure.
TEST(EnglishStreamSession, FinishOutcomesGiveThePayloadOrTheTwoErrors) {
  struct Case {
    std::string name;
    AppDelegate::KestrowJSONResult answer;
    std::optional<std::string> text;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {"text", scriptedReply({{"raw_text", "one two"}, {"text", "one two"}, {"processor", "english-stream"}}), "one two",
       std::nullopt},
      {"blank text", scriptedReply({{"raw_text", " "}, {"text", " \n\t "}}), std::nullopt,
       "Parlowen English stream produced no text."},
      {"text of the wrong type", scriptedReply({{"text", 7}}), std::nullopt, "Parlowen English stream produced no text."},
      {"an error", {nullptr, "Kestrow returned HTTP 503."}, std::nullopt, "Kestrow returned HTTP 503."},
      {"no reply and no error", {nullptr, std::nullopt}, std::nullopt, "Parlowen English stream failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRig rig;
    const auto d = rig.makeStream();
    d->scripted[kestrowroutes::englishStreamFinish] = {c.answer};
    const ActiveRun run = rig.run("outcome");
    const auto before = rig.fakes.loop->clock().now();
    // No server was started. Each finish request is answered by the one scripted reply.
    const PassResult result = d->englishStreamTranscribe(run, *run.streamChunkDirectory);
    EXPECT_EQ(result.payload ? std::optional<std::string>(result.payload->text) : std::nullopt, c.text);
    EXPECT_EQ(result.error, c.error);
    // The start time equals the clock read just before the call, because the immediate loop does
    // not advance virtual time during it.
    EXPECT_EQ(result.startedAt, before);
    EXPECT_GE(result.endedAt, result.startedAt);
  }
}

// End to end: spoken words are captured into stream chunks, the server session is opened at
// dictation start, and finishing returns the words as the english-stream payload.
TEST(EnglishStreamSession, RecordedWordsComeBackAsAnEnglishStreamPayload) {
  StreamRig rig;
  rig.startServer();
  const std::vector<std::string> words{"one", "two", "three", "yes"};
  const auto source = recorder_fixtures::wordSource(words, rig.root);
  // The fake capture plays back audio of these words, built under the rig's root.
  rig.fakes.capture->setScript(source.script);
  rig.fakes.capture->fakeMicrophone().setStatus(platform::audio::MicrophoneAuthorization::authorized);
  rig.fakes.desktop->accessibility().trusted = true;
  const auto d = rig.makeStream();
  d->localServices.englishEngineReady = true;
  d->startDictation();
  ASSERT_TRUE(d->pipeline.streamingRecorder);
  const ActiveRun run = *d->pipeline.activeRun;
  ASSERT_TRUE(run.streamChunkDirectory);
  // The session was opened on the server for this run.
  ASSERT_EQ(rig.journalBodies(kestrowroutes::englishStreamStart).size(), 1u);
  EXPECT_EQ(rig.journalBodies(kestrowroutes::englishStreamStart)[0]["run_id"], run.runID);

  // deliverAll pushes all scripted audio through the recorder, and stop flushes it, so the chunk
  // folder holds files before the session is finished.
  rig.fakes.capture->shared()->deliverAll();
  d->pipeline.streamingRecorder->stop();
  ASSERT_FALSE(d->pipeline.streamingRecorder->chunkURLs().empty());

  // The engine was marked ready, so the finish waits only the warm limit.
  const PassResult result = d->englishStreamTranscribe(run, *run.streamChunkDirectory);
  ASSERT_TRUE(result.payload) << result.error.value_or("");
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.payload->text, "one two three yes");
  EXPECT_EQ(result.payload->processor, "english-stream");
  const auto bodies = rig.journalBodies(kestrowroutes::englishStreamFinish);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["chunk_dir"], run.streamChunkDirectory->string());
  EXPECT_EQ(bodies[0]["audio_path"], run.audioURL.string());
}

// ---- Live captions ----------------------------------------------------------------------------

namespace {

/// A recording in progress as the caption polling sees it: the run and a recorder.
ActiveRun beginCaptionRecording(StreamRig& rig, StreamDelegate& d, const std::string& id) {
  // Sets up only what the caption timer looks at (an active run and a file recorder). It does not
  // start the timer.
  const ActiveRun run = rig.run(id);
  d.pipeline.activeRun = run;
  d.pipeline.recorder = rig.fakes.capture->makeFileRecorder(run.audioURL);
  return run;
}

// The same steps as a key release in the captions tests: the recorder and run are cleared, then
// the timer is stopped.
void endCaptionRecording(AppDelegate& d) {
  d.pipeline.recorder.reset();
  d.pipeline.activeRun.reset();
  d.stopLivePartialTimer();
}

// True only if the window exists and is visible and the label exists with non-empty text.
bool captionShown(const AppDelegate& d) {
  return d.shell.hudCaptionWindow && d.shell.hudCaptionWindow->isVisible() && d.shell.hudCaptionLabel &&
         !d.shell.hudCaptionLabel->text.empty();
}

}  // namespace

// Caption polls start four seconds into the recording and repeat every 0.6 s. Over 10 s that is
// (10 - 4) / 0.6 + 1 = 11 polls, from 4.0 to 10.0. A 3-second recording gets none. Each poll
// carries only the run id and a 0.5-second limit.
TEST(LiveCaptions, FirstRequestFourSecondsInThenEverySixTenths) {
  struct Case {
    double seconds;
    std::vector<double> expected;
  };
  // Each row gives the recording length in seconds and the expected poll times relative to t0.
  const std::vector<Case> cases{
      {3, {}},
      {10, {4.0, 4.6, 5.2, 5.8, 6.4, 7.0, 7.6, 8.2, 8.8, 9.4, 10.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    StreamRig rig;
    rig.fakes.environment->set("PARLOWEN_HOTKEY_LIVE_PARTIALS", "1");
    rig.fakes.capture->fakeMicrophone().setStatus(platform::audio::MicrophoneAuthorization::authorized);
    rig.fakes.desktop->accessibility().trusted = true;
    const auto d = rig.makeStream();
    const std::string heard = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi "
                              "rho sigma tau upsilon phi chi psi omega";
    // Twenty identical answers are more than the 11 polls of the longest row, so no poll reaches
    // the server, which was never started.
    d->scripted[kestrowroutes::englishStreamPartial] =
        std::vector<AppDelegate::KestrowJSONResult>(20, scriptedReply({{"text", heard}}));
    d->startDictation();
    ASSERT_TRUE(d->pipeline.activeRun);
    const std::string runID = d->pipeline.activeRun->runID;
    // Opening the session waited for the (absent) server first; the
    // recording's own clock starts now.
    const double t0 = rig.elapsed();
    // The captions are checked while the recording is still running, before the stop hides them.
    rig.advance(c.seconds);
    if (!c.expected.empty()) {
      ASSERT_TRUE(captionShown(*d));
      // The label shows captionText of the heard text with a limit of 88, not the raw text.
      EXPECT_EQ(d->shell.hudCaptionLabel->text, LivePartialPolicy::captionText(heard, 88));
    }
    d->pipeline.streamingRecorder->stop();
    d->pipeline.streamingRecorder.reset();
    d->pipeline.activeRun.reset();
    d->stopLivePartialTimer();
    // Ten more seconds pass after the stop. The poll count below would grow if the timer kept
    // firing.
    rig.advance(10);

    const auto posts = d->postsTo(kestrowroutes::englishStreamPartial);
    ASSERT_EQ(posts.size(), c.expected.size());
    for (size_t i = 0; i < posts.size(); ++i) {
      EXPECT_NEAR(posts[i].at - t0, c.expected[i], 1e-6) << i;
      EXPECT_DOUBLE_EQ(posts[i].timeout, 0.5);
      EXPECT_EQ(posts[i].body, (ordered_json{{"run_id", runID}}));
    }
    EXPECT_FALSE(captionShown(*d)) << "gone at the stop";
  }
}

// A long reply is cut by captionText with a limit of 88, and the label stays within 91 characters.
// The next two polls get a non-string text and then a timeout error, and each of them leaves no
// caption visible.
TEST(LiveCaptions, TheCaptionIsTheTailOfWhatWasHeard) {
  StreamRig rig;
  rig.fakes.environment->set("PARLOWEN_HOTKEY_LIVE_PARTIALS", "yes");
  const auto d = rig.makeStream();
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word" + std::to_string(i) + " ";
  // One answer for each of the three ticks at 4.0, 4.6 and 5.2 s.
  d->scripted[kestrowroutes::englishStreamPartial] = {scriptedReply({{"text", words}}), scriptedReply({{"text", 42}}),
                                                     {nullptr, "Kestrow request timed out: /english-stream/partial"}};
  const ActiveRun run = beginCaptionRecording(rig, *d, "caption");
  d->startLivePartialTimerIfNeeded(run);
  rig.advance(4);
  ASSERT_TRUE(captionShown(*d));
  EXPECT_EQ(d->shell.hudCaptionLabel->text, LivePartialPolicy::captionText(words, 88));
  // 88 + 3 is the most the label may hold after captionText.
  EXPECT_LE(d->shell.hudCaptionLabel->text.size(), 88u + 3);
  // A reply without a text and a failed request leave no caption.
  rig.advance(0.6);
  EXPECT_FALSE(captionShown(*d));
  rig.advance(0.6);
  EXPECT_FALSE(captionShown(*d));
  EXPECT_EQ(d->postsTo(kestrowroutes::englishStreamPartial).size(), 3u);
  endCaptionRecording(*d);
}

// Polling starts only with live partials switched on, English stream transcription on, and a chunk
// folder. Both "1" and "on" switch it on. Unset or "0" leaves it off. livePartialRunID is set only
// when polling starts.
TEST(LiveCaptions, OffUnlessSwitchedOnWithTheStreamAndAChunkFolder) {
  struct Case {
    std::optional<std::string> partials;
    bool english;
    bool chunks;
    bool polls;
  };
  // Each row gives the partials setting, whether English transcription is on, whether the run has
  // a chunk folder, and whether polls are expected.
  const std::vector<Case> cases{
      {"1", true, true, true}, {std::nullopt, true, true, false}, {"0", true, true, false},
      {"on", false, true, false}, {"on", true, false, false},
  };
  for (const auto& c : cases) {
    StreamRig rig;
    if (c.partials) rig.fakes.environment->set("PARLOWEN_HOTKEY_LIVE_PARTIALS", *c.partials);
    if (!c.english) rig.fakes.environment->set("PARLOWEN_HOTKEY_ENGLISH_STREAM_TRANSCRIBE", "0");
    const auto d = rig.makeStream();
    d->scripted[kestrowroutes::englishStreamPartial] = {scriptedReply({{"text", "x"}})};
    ActiveRun run = beginCaptionRecording(rig, *d, "switches");
    // The run is changed after beginCaptionRecording stored it, so it is stored again so that the
    // pipeline and the timer see the same run.
    if (!c.chunks) run.streamChunkDirectory.reset();
    d->pipeline.activeRun = run;
    d->startLivePartialTimerIfNeeded(run);
    EXPECT_EQ(d->localServices.livePartialRunID.has_value(), c.polls);
    rig.advance(5);
    // Five seconds cover the ticks at 4.0 and 4.6 s, so a polling run sends exactly two requests.
    EXPECT_EQ(d->postsTo(kestrowroutes::englishStreamPartial).size(), c.polls ? 2u : 0u);
    endCaptionRecording(*d);
  }
}

// With manual workers a request stays pending until runWorkers. A tick that finds the in-flight
// flag set sends nothing. Only two requests go out across three ticks.
TEST(LiveCaptions, ATickDuringASlowRequestIsSkipped) {
  StreamRig rig(WorkerMode::manual);
  rig.fakes.environment->set("PARLOWEN_HOTKEY_LIVE_PARTIALS", "1");
  const auto d = rig.makeStream();
  d->scripted[kestrowroutes::englishStreamPartial] = {scriptedReply({{"text", "one"}}), scriptedReply({{"text", "one two"}})};
  const ActiveRun run = beginCaptionRecording(rig, *d, "slow");
  d->startLivePartialTimerIfNeeded(run);
  rig.advance(4);  // the first tick: its request is still running
  EXPECT_TRUE(d->localServices.livePartialInFlight);
  // One pending worker item: the first tick's request, holding the in-flight flag.
  EXPECT_EQ(rig.fakes.loop->pendingWorkerItems(), 1u);
  rig.advance(0.6);  // the second tick falls inside it
  EXPECT_EQ(rig.fakes.loop->pendingWorkerItems(), 1u);
  // runWorkers runs the single request, which takes the first scripted answer. The result reaches
  // the caption only on the next loop drain.
  EXPECT_EQ(rig.fakes.loop->runWorkers(), 1u);
  rig.advance(0);
  EXPECT_FALSE(d->localServices.livePartialInFlight);
  EXPECT_EQ(d->shell.hudCaptionLabel->text, "one");
  // The tick at 5.2 s sees the flag cleared and sends the second request.
  rig.advance(0.6);  // the third tick sends again
  EXPECT_EQ(rig.fakes.loop->runWorkers(), 1u);
  rig.advance(0);
  EXPECT_EQ(d->shell.hudCaptionLabel->text, "one two");
  EXPECT_EQ(d->postsTo(kestrowroutes::englishStreamPartial).size(), 2u);
  endCaptionRecording(*d);
}

// Releasing hides the caption and clears its text at once, and drops the timer. A reply of the
// released run that arrives after the next run has started must not show. The three posts are the
// first tick, the request pending at release, and the next run's first tick.
TEST(LiveCaptions, ReleasingTheKeyHidesTheCaptionAtOnceAndALateReplyIsDropped) {
  StreamRig rig(WorkerMode::manual);
  rig.fakes.environment->set("PARLOWEN_HOTKEY_LIVE_PARTIALS", "1");
  const auto d = rig.makeStream();
  d->scripted[kestrowroutes::englishStreamPartial] = {scriptedReply({{"text", "first words"}}), scriptedReply({{"text", "too late"}}),
                                                     scriptedReply({{"text", "next run"}})};
  const ActiveRun run = beginCaptionRecording(rig, *d, "release");
  d->startLivePartialTimerIfNeeded(run);
  rig.advance(4);
  // The first tick's request runs and its reply shows "first words".
  rig.fakes.loop->runWorkers();
  rig.advance(0);
  ASSERT_TRUE(captionShown(*d));
  rig.advance(0.6);  // a request is running when the key goes up
  ASSERT_EQ(rig.fakes.loop->pendingWorkerItems(), 1u);

  // The request from the 4.6 s tick is still pending here.
  endCaptionRecording(*d);
  EXPECT_FALSE(captionShown(*d));
  EXPECT_FALSE(d->shell.hudCaptionWindow->isVisible());
  EXPECT_TRUE(d->shell.hudCaptionLabel->text.empty());
  EXPECT_FALSE(d->localServices.livePartialTimer);

  // The next run's captions start before the old reply lands.
  const ActiveRun next = beginCaptionRecording(rig, *d, "next");
  d->startLivePartialTimerIfNeeded(next);
  // The pending request of the released run now runs and consumes the "too late" answer. Its
  // delivery on the main loop must leave the new run's caption empty.
  rig.fakes.loop->runWorkers();
  rig.advance(0);
  EXPECT_FALSE(captionShown(*d)) << "the late reply of the released run is dropped";
  rig.advance(4);  // the next run's first tick
  rig.fakes.loop->runWorkers();
  rig.advance(0);
  EXPECT_EQ(d->shell.hudCaptionLabel->text, "next run");
  endCaptionRecording(*d);
  rig.advance(10);
  // Ten virtual seconds after the second release, no further polls were sent.
  EXPECT_EQ(d->postsTo(kestrowroutes::englishStreamPartial).size(), 3u);
}

// Quitting invalidates the caption timer and clears the field that held it. A timer never stopped
// holds the delegate only weakly, so dropping every strong reference ends the delegate, and later
// ticks find nothing to call.
TEST(LiveCaptions, QuitStopsTheTimerAndTheTimerNeverKeepsTheDelegate) {
  StreamRig rig;
  rig.fakes.environment->set("PARLOWEN_HOTKEY_LIVE_PARTIALS", "1");
  auto d = rig.makeStream();
  const ActiveRun run = beginCaptionRecording(rig, *d, "quit");
  d->startLivePartialTimerIfNeeded(run);
  // A copy of the timer is kept, so its validity can still be checked after quit clears the field.
  const auto timer = d->localServices.livePartialTimer;
  ASSERT_TRUE(timer);
  d->quit();
  EXPECT_FALSE(timer->isValid());
  EXPECT_FALSE(d->localServices.livePartialTimer);

  // A timer left running holds the delegate weakly: dropping it ends it.
  StreamRig other;
  other.fakes.environment->set("PARLOWEN_HOTKEY_LIVE_PARTIALS", "1");
  auto kept = other.makeStream();
  kept->startLivePartialTimerIfNeeded(beginCaptionRecording(other, *kept, "dropped"));
  // The three strong references are the local one and the rig's delegate and stream. Only after
  // all three are reset does the weak pointer expire.
  std::weak_ptr<StreamDelegate> weak = kept;
  kept.reset();
  other.delegate.reset();
  other.stream.reset();
  EXPECT_TRUE(weak.expired());
  other.advance(10);  // the orphaned timer fires into nothing
}

// ---- Hindi session start ------------------------------------------------------------------------

TEST(HindiStreamStart, SendsItsBodyWithTheDurationsRaisedToTheirMinima) {
  struct Case {
    std::map<std::string, std::string> environment;
    double target, minimum, maximum;
  };
  const std::string T = "PARLOWEN_HOTKEY_HINDI_STREAM_TARGET_SECONDS", MIN = "PARLOWEN_HOTKEY_HINDI_STREAM_MIN_SECONDS",
                    MAX = "PARLOWEN_HOTKEY_HINDI_STREAM_MAX_SECONDS";
  // Each row gives the variables set and the expected target, minimum and maximum seconds.
  const std::vector<Case> cases{
      {{}, 4, 2, 5},
      {{{MIN, "6"}}, 4, 6, 6},
      {{{T, "1"}}, 2, 2, 5},
      {{{MIN, "0.2"}, {MAX, "1"}}, 4, 1, 2},
      {{{T, "seven"}, {MIN, "3"}, {MAX, "9"}}, 4, 3, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.environment));
    StreamRig rig;
    rig.startServer();
    for (const auto& [k, v] : c.environment) rig.fakes.environment->set(k, v);
    const auto d = rig.makeStream();
    const ActiveRun run = rig.run("hindi");
    d->startHindiStreamIfNeeded(run);
    rig.advance(0);
    const auto posts = d->postsTo(kestrowroutes::hindiStreamStart);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_DOUBLE_EQ(posts[0].timeout, 2.0);
    const ordered_json expected{{"run_id", "hindi"},
                                {"chunk_dir", run.streamChunkDirectory->string()},
                                {"low_confidence_threshold", 0.5},
                                {"target_seconds", c.target},
                                {"min_seconds", c.minimum},
                                {"max_seconds", c.maximum},
                                {"poll_interval_seconds", 0.1}};
    const auto bodies = rig.journalBodies(kestrowroutes::hindiStreamStart);
    ASSERT_EQ(bodies.size(), 1u);
    // The dumps are compared rather than the values, so key order and the way each number is
    // written must match exactly.
    EXPECT_EQ(bodies[0].dump(), expected.dump());
    // One utility worker post per start.
    EXPECT_EQ(rig.fakes.loop->workerPostsByQuality()[QualityOfService::utility], 1u);
  }
}

// A run without a chunk folder and a run with polish switched off send nothing. With the server
// down, the start request is still made and fails. Unlike the English start, it logs no event and
// attempts no native server start.
TEST(HindiStreamStart, SendsNothingWithoutAChunkFolderOrItsSwitchAndLogsNothingWhenTheServerIsDown) {
  StreamRig rig;
  const auto d = rig.makeStream();
  d->startHindiStreamIfNeeded(rig.run("file-capture", false));
  rig.fakes.environment->set("PARLOWEN_HOTKEY_HINDI_STREAM_POLISH", "0");
  d->startHindiStreamIfNeeded(rig.run("switched-off"));
  rig.advance(0);
  EXPECT_TRUE(d->posts.empty());

  rig.fakes.environment->set("PARLOWEN_HOTKEY_HINDI_STREAM_POLISH", "1");
  // The server was never started, so this request fails inside the client.
  d->startHindiStreamIfNeeded(rig.run("server-down"));
  rig.advance(0);
  EXPECT_EQ(d->postsTo(kestrowroutes::hindiStreamStart).size(), 1u);
  EXPECT_TRUE(d->events.empty()) << "neither started, awaited nor logged";
}

// ---- Warm-ups deciding at the same moment --------------------------------------------------------

TEST(EnglishStreamWarmup, WarmupsDecidingTogetherSendOneRequest) {
  // Three forced warm-ups on manual workers: all three sleeps run, then all three decide on one
  // loop drain. The first sets the in-flight flag and holds the request, and the other two are
  // skipped with in_flight true.
  StreamRig rig(WorkerMode::manual);
  rig.startServer();
  const auto d = rig.makeStream();
  // Three forced warm-ups sleep at once; none is throttled, so only the
  // in-flight flag, tested and set in one step, keeps them apart.
  for (int i = 0; i < 3; ++i) d->scheduleEnglishStreamWarmup("workspace_wake", true, 0);
  // runWorkers returns how many items it ran: here the three sleeps.
  EXPECT_EQ(rig.fakes.loop->runWorkers(), 3u);
  rig.advance(0);  // all three decide; the first one's request is held
  EXPECT_TRUE(d->localServices.englishStreamWarmInFlight);
  const auto skipped = d->named("english_stream_warm_skipped");
  ASSERT_EQ(skipped.size(), 2u);
  // Both skipped attempts report in_flight and not a throttle, since forced attempts are not
  // throttled.
  for (const auto& s : skipped) EXPECT_EQ(streamFieldFlag(s, "in_flight"), true);
  EXPECT_EQ(rig.fakes.loop->runWorkers(), 1u);
  EXPECT_EQ(d->postsTo(kestrowroutes::englishStreamWarm).size(), 1u);
  EXPECT_EQ(rig.journalBodies(kestrowroutes::englishStreamWarm).size(), 1u);
  // After the single request returns, the flag is cleared and the server's reply marks the engine
  // ready.
  EXPECT_FALSE(d->localServices.englishStreamWarmInFlight);
  EXPECT_TRUE(d->localServices.englishEngineReady);
}
