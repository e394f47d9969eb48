/*
 * Drives the Parlowen app delegate through FakeServices and checks, by the calls
 * RecordingAppDelegate logs and by the fakes' state, what a launch does and in what order, what
 * the permission timer repeats, how preview modes cut a launch short and how quit tears things
 * down. Launch bundles a temporary checkout, the fakes and the delegate that make() builds from
 * them. Time moves only when a test advances the fake loop, so timer ticks land at exact times.
 * The last test runs parlowenMain end to end, ending it with a quit posted ten seconds in.
 */
#include "ParlowenHotkey/AppEntry.hpp"
#include "Platform/AppFakes/FakeServices.hpp"
#include "RecordingAppDelegate.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using namespace parlowen;
using parlowen::testing::Call;
using parlowen::testing::RecordingAppDelegate;
using platform::app::Seconds;
using platform::app::fake::FakeServices;
using platform::audio::MicrophoneAuthorization;

namespace {

// Call log of an ordinary launch with an authorised microphone, arguments as the recorder renders
// them; refreshPermissions gets "true" here but "false" on timer ticks and when onboarding opens.
const std::vector<Call> kFullLaunch = {
    {"isCaptureEvalAudioEnabled", {}},
    {"appendNativeEvent", {"app_launch"}},
    {"purgeStreamChunksIfNeeded", {}},
    {"purgeExpiredFailureAudio", {}},
    {"warmAudioHardwareWithoutRecording", {}},
    {"setupMenu", {}},
    {"presentOnboardingIfPermissionsMissing", {}},
    {"warmWhisperSidecarIfNeeded", {}},
    {"warmNativeASRServerIfNeeded", {}},
    {"registerNativeASRWarmupObservers", {}},
    {"scheduleSystemHealthSampling", {}},
    {"maybePromptDiagnosticsConsentOnce", {}},
    {"ensureLaunchAtLoginDefaultOn", {}},
    {"refreshPermissions", {"true"}},
    {"registerHotKey", {}},
    {"scheduleBackgroundLearning", {}},
    {"scheduleEnglishStreamWarmup", {"app_launch", "true", "0"}},
    {"warmHindiStreamSidecarIfNeeded", {}},
    {"pingKestrowWarmup", {"app_launch"}},
};

// What each permission-timer tick logs: a refresh that does not ask, then the consent check.
const std::vector<Call> kTimerTick = {{"refreshPermissions", {"false"}}, {"maybePromptDiagnosticsConsentOnce", {}}};

/// A working copy in a temporary folder; the delegate's roots point at it.
struct Checkout {
  Checkout() {
    std::string pattern = (fs::temp_directory_path() / "checkout-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, hence the writable copy of the pattern.
    root = mkdtemp(pattern.data());
    std::ofstream(root / "pyproject.toml") << "";
    fs::create_directories(root / "src/parlowen");
    std::ofstream(root / "src/parlowen/cli.py") << "";
  }
  ~Checkout() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ec);
  }
  fs::path root;
};

struct Launch {
  explicit Launch(MicrophoneAuthorization microphone = MicrophoneAuthorization::authorized) {
    // PARLOWEN_ROOT points the delegate at the checkout.
    fakes.environment->set("PARLOWEN_ROOT", checkout.root.string());
    fakes.capture->fakeMicrophone().setStatus(microphone);
  }
  std::shared_ptr<RecordingAppDelegate> make() {
    // Launch also keeps the delegate, holding it alive until a test resets it.
    delegate = std::make_shared<RecordingAppDelegate>(fakes.services(), makeAppGlobals(fakes.services()), checkout.root);
    return delegate;
  }
  Checkout checkout;
  FakeServices fakes;
  std::shared_ptr<RecordingAppDelegate> delegate;
};

std::vector<Call> join(std::vector<Call> a, const std::vector<Call>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// Construction alone logs no call and queues no loop work; PARLOWEN_LOG_ROOT moves appDataRoot,
// which otherwise equals the project root, as the launch event below shows.
TEST(AppDelegate, InitResolvesTheRootsAndStartsNothing) {
  Launch launch;
  launch.fakes.environment->set("PARLOWEN_LOG_ROOT", (launch.checkout.root / "logs-root").string());
  const auto d = launch.make();
  EXPECT_EQ(d->projectRoot(), launch.checkout.root);
  EXPECT_EQ(d->appDataRoot(), launch.checkout.root / "logs-root");
  EXPECT_FALSE(d->usesBundledRuntime());
  EXPECT_TRUE(d->calls.empty());
  EXPECT_EQ(launch.fakes.loop->pendingLoopWork(), 0u);
  EXPECT_TRUE(launch.fakes.statusBar->items.empty());
  EXPECT_FALSE(launch.fakes.process->accessoryPolicy);
  // A few initial values that differ from a zeroed field.
  EXPECT_EQ(d->shell.hudLastMotionVariant, -1);
  EXPECT_DOUBLE_EQ(d->shell.hudMotionSpeed, 0.28);
  EXPECT_DOUBLE_EQ(d->shell.hudMotionFrameInterval, 0.06);
  EXPECT_TRUE(d->history.systemHealthSamplingEnabled);
  EXPECT_EQ(d->history.latestThermalState, platform::app::ThermalState::nominal);
  EXPECT_FALSE(d->pipeline.activeRun);
  EXPECT_EQ(d->phraseFixConfigPaths().size(), 2u);
}

TEST(AppDelegate, LaunchRunsItsStepsInOrder) {
  Launch launch;
  const auto d = launch.make();
  // Reported in the launch event as capture_eval_audio.
  d->captureEvalAudio = true;
  d->applicationDidFinishLaunching();

  EXPECT_EQ(d->calls, kFullLaunch);
  const auto& process = *launch.fakes.process;
  ASSERT_EQ(process.automaticTerminationReasons.size(), 1u);
  EXPECT_EQ(process.automaticTerminationReasons[0], "Parlowen runs as a resident menu bar hotkey app.");
  EXPECT_TRUE(process.suddenTerminationDisabled);
  EXPECT_TRUE(process.accessoryPolicy);

  ASSERT_EQ(d->events.size(), 1u);
  EXPECT_EQ(d->events[0].first, "app_launch");
  const EventFields expected{{"project_root", launch.checkout.root.string()},
                             {"app_data_root", launch.checkout.root.string()},
                             {"pid", int64_t{4242}},
                             {"capture_eval_audio", true}};
  EXPECT_EQ(d->events[0].second, expected);
  // Launching never prompts for the microphone.
  EXPECT_EQ(launch.fakes.capture->fakeMicrophone().requests(), 0);
}

TEST(AppDelegate, PermissionTimerRefreshesEveryThreeSecondsWithoutAsking) {
  Launch launch;
  const auto d = launch.make();
  d->applicationDidFinishLaunching();
  d->calls.clear();
  // The timer first fires at exactly 3 s: nothing at 2.999 s, one tick after 0.001 s more, then
  // two more ticks, at 6 s and 9 s, within the next 6 s.
  launch.fakes.loop->advance(Seconds(2.999));
  EXPECT_TRUE(d->calls.empty());
  launch.fakes.loop->advance(Seconds(0.001));
  EXPECT_EQ(d->calls, kTimerTick);
  launch.fakes.loop->advance(Seconds(6));
  EXPECT_EQ(d->calls, join(join(kTimerTick, kTimerTick), kTimerTick));
}

TEST(AppDelegate, PermissionTimerHoldsTheDelegateWeakly) {
  Launch launch;
  std::weak_ptr<RecordingAppDelegate> weak;
  {
    const auto d = launch.make();
    d->applicationDidFinishLaunching();
    weak = d;
    // Drops the last strong references, the test's and Launch's; expiry here shows the timer holds
    // the delegate only weakly, and the later ticks must find nothing to call.
    launch.delegate.reset();
  }
  EXPECT_TRUE(weak.expired());
  launch.fakes.loop->advance(Seconds(10));  // the timer fires into nothing
}

TEST(AppDelegate, PreviewModesStopTheLaunchAfterTheMenu) {
  const std::vector<Call> head(kFullLaunch.begin(), kFullLaunch.begin() + 6);  // up to setupMenu
  // HUD preview takes "1" or "YES" but not " 1", and beats onboarding; the onboarding variable
  // triggers its preview whenever it is set, even empty, and its value is passed through.
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    std::vector<Call> tail;
  } cases[] = {
      {"HUD preview", {{"PARLOWEN_HUD_PREVIEW", "1"}}, {{"runHUDPreview", {}}}},
      {"HUD preview wins over onboarding", {{"PARLOWEN_HUD_PREVIEW", "YES"}, {"PARLOWEN_ONBOARDING_PREVIEW_DIR", "/x"}},
       {{"runHUDPreview", {}}}},
      {"onboarding preview set but empty", {{"PARLOWEN_ONBOARDING_PREVIEW_DIR", ""}}, {{"runOnboardingPreview", {""}}}},
      {"onboarding preview into a folder", {{"PARLOWEN_ONBOARDING_PREVIEW_DIR", "/tmp/shots"}},
       {{"runOnboardingPreview", {"/tmp/shots"}}}},
      {"HUD preview off", {{"PARLOWEN_HUD_PREVIEW", " 1"}}, {}},
  };
  for (const auto& c : cases) {
    Launch launch;
    for (const auto& [k, v] : c.env) launch.fakes.environment->set(k, v);
    const auto d = launch.make();
    d->applicationDidFinishLaunching();
    if (c.tail.empty()) {
      EXPECT_EQ(d->calls, kFullLaunch) << c.label;
      continue;
    }
    EXPECT_EQ(d->calls, join(head, c.tail)) << c.label;
    // No timer, no hotkey: nothing else ever runs.
    launch.fakes.loop->advance(Seconds(30));
    EXPECT_EQ(d->calls, join(head, c.tail)) << c.label;
    // A preview launch never creates the permission timer.
    EXPECT_FALSE(d->shell.permissionRetryTimer) << c.label;
  }
}

TEST(AppDelegate, NoAudioWarmUpUnlessTheMicrophoneIsAuthorised) {
  for (const auto status : {MicrophoneAuthorization::notDetermined, MicrophoneAuthorization::denied,
                            MicrophoneAuthorization::restricted, MicrophoneAuthorization::authorized}) {
    Launch launch(status);
    const auto d = launch.make();
    d->applicationDidFinishLaunching();
    const auto names = d->names();
    const bool warmed = std::find(names.begin(), names.end(), "warmAudioHardwareWithoutRecording") != names.end();
    EXPECT_EQ(warmed, status == MicrophoneAuthorization::authorized) << static_cast<int>(status);
    EXPECT_EQ(launch.fakes.capture->fakeMicrophone().requests(), 0) << "no prompt at launch";
  }
}

TEST(AppDelegate, OpenOnboardingMeansTheFirstRefreshDoesNotAskForTheKeyboard) {
  Launch launch;
  const auto d = launch.make();
  d->opensOnboarding = true;
  d->applicationDidFinishLaunching();
  // Only refreshPermissions changes, its first call getting "false"; the timer ticks stay the
  // same.
  std::vector<Call> expected = kFullLaunch;
  for (auto& call : expected) {
    if (call.name == "refreshPermissions") call.arguments = {"false"};
  }
  EXPECT_EQ(d->calls, expected);
  d->calls.clear();
  launch.fakes.loop->advance(Seconds(3));
  EXPECT_EQ(d->calls, kTimerTick);
}

TEST(AppDelegate, QuitTearsDownInOrderAndEndsTheLoop) {
  // Runs once with an event tap and global monitor installed and once without.
  for (const bool tapInstalled : {true, false}) {
    Launch launch;
    const auto d = launch.make();
    d->applicationDidFinishLaunching();
    auto& loop = *launch.fakes.loop;
    auto& hotkeys = launch.fakes.desktop->hotkeys();
    // Registers a hotkey with the fake and points hotKeyRef at the same signature and id, so quit
    // has a registration to undo.
    ASSERT_EQ(hotkeys.registerHotkey(49, 0x1000 | 0x800, 0x50574854, 1), 0);
    d->shell.hotKeyRef = AppDelegate::HotKeyRegistration{0x50574854, 1};
    std::shared_ptr<platform::app::EventTap> tap;
    if (tapInstalled) {
      tap = launch.fakes.desktop->input().installListenTap(platform::app::TapPlacement::hid, ~0ull, [](const auto&) {});
      ASSERT_TRUE(tap);
      d->shell.eventTap = tap;
      d->shell.singleKeyGlobalMonitor = launch.fakes.desktop->input().addGlobalMonitor(~0ull, [](const auto&) {});
    }
    const auto noop = [](platform::app::Timer&) {};
    d->history.systemHealthTimer = loop.scheduleRepeating(Seconds(30), noop);
    d->history.learningTimer = loop.scheduleRepeating(Seconds(1200), noop);
    d->shell.hudTimer = loop.scheduleRepeating(Seconds(1), noop);
    // Kept outside the delegate so the test can see the timer invalidated after quit clears the
    // field.
    const auto hudMotion = loop.scheduleRepeating(Seconds(0.06), noop);
    d->shell.hudMotionTimer = hudMotion;
    const auto permission = d->shell.permissionRetryTimer;
    ASSERT_TRUE(permission);
    d->calls.clear();

    d->quit();

    // Quit logs only these two calls; the rest of its teardown shows in the state checked below.
    EXPECT_EQ(d->calls, (std::vector<Call>{{"stopLivePartialTimer", {}}, {"stopSlowProcessingFeedback", {}}}));
    // The three long-lived timers are invalidated and kept; the HUD's are cleared.
    EXPECT_FALSE(permission->isValid());
    EXPECT_EQ(d->shell.permissionRetryTimer, permission);
    EXPECT_FALSE(d->history.systemHealthTimer->isValid());
    EXPECT_FALSE(d->history.learningTimer->isValid());
    EXPECT_FALSE(d->shell.hudTimer);
    EXPECT_FALSE(d->shell.hudMotionTimer);
    EXPECT_FALSE(hudMotion->isValid());
    EXPECT_TRUE(hotkeys.registered.empty()) << "the fallback hotkey is unregistered";
    if (tapInstalled) {
      EXPECT_FALSE(tap->isEnabled());
      EXPECT_FALSE(d->shell.eventTap);
      EXPECT_FALSE(d->shell.singleKeyGlobalMonitor);
    }
    EXPECT_TRUE(loop.isTerminated());
  }
}

TEST(AppDelegate, BuildStampIsComputedOnceAndLoopbackAndLoadAreAnswered) {
  Launch launch;
  launch.fakes.bundle->shortVersionString = "2.0";
  launch.fakes.bundle->modified = std::nullopt;
  const auto d = launch.make();
  // The stamp is the short version plus "+unknown" when no modification date is known, and it is
  // cached: changing the version afterwards leaves it at "2.0+unknown".
  EXPECT_EQ(d->appBuildStamp(), "2.0+unknown");
  launch.fakes.bundle->shortVersionString = "3.0";
  EXPECT_EQ(d->appBuildStamp(), "2.0+unknown");
  // Host matching ignores case.
  EXPECT_TRUE(AppDelegate::isLoopbackHost(std::string("LocalHost")));
  launch.fakes.process->loadAverage = 4.0;
  launch.fakes.process->processors = 8;
  // Load average over processors: 4 / 8 = 0.5.
  EXPECT_DOUBLE_EQ(d->currentSystemLoadRatio(), 0.5);
  // An unset variable gives the default.
  EXPECT_TRUE(d->envFlag("UNSET", true));
  launch.fakes.settings->setDouble("PARLOWEN_X", 1);
  // A settings value of 1 reads as true.
  EXPECT_TRUE(d->runtimeFlag("PARLOWEN_X", false));
}

TEST(AppEntry, MainFixesTheGlobalsRunsTheLaunchAndReturnsZeroAfterQuit) {
  Launch launch;
  launch.fakes.bundle->bundleName = "Morvanta";
  launch.fakes.environment->set("PARLOWEN_ENABLE_MEETING_MODE", "1");
  std::shared_ptr<RecordingAppDelegate> made;
  // The factory receives the services and the globals parlowenMain fixed; the test keeps what it
  // builds.
  const DelegateFactory factory = [&](platform::app::AppServices services, const AppGlobals& globals) {
    made = std::make_shared<RecordingAppDelegate>(std::move(services), globals, launch.checkout.root);
    return made;
  };
  // Quits through the global delegate, which parlowenMain has set by then; the loop ends and
  // parlowenMain returns.
  launch.fakes.loop->postAfter(Seconds(10), [] { parlowen::delegate()->quit(); });

  EXPECT_EQ(parlowenMain(launch.fakes.services(), factory), 0);

  ASSERT_TRUE(made);
  EXPECT_EQ(parlowen::delegate(), made);
  EXPECT_EQ(parlowen::app(), launch.fakes.services().mainLoop);
  // appName comes from the bundle name and meetingModeEnabled from PARLOWEN_ENABLE_MEETING_MODE.
  EXPECT_EQ(appGlobals().appName, "Morvanta");
  EXPECT_TRUE(appGlobals().meetingModeEnabled);
  EXPECT_EQ(made->globals().appName, "Morvanta");
  EXPECT_EQ(launch.fakes.process->automaticTerminationReasons.at(0), "Morvanta runs as a resident menu bar hotkey app.");
  // The launch, three timer ticks (3 s, 6 s, 9 s), then quit at 10 s.
  std::vector<Call> expected = kFullLaunch;
  for (int i = 0; i < 3; ++i) expected = join(expected, kTimerTick);
  expected = join(expected, {{"stopLivePartialTimer", {}}, {"stopSlowProcessingFeedback", {}}});
  EXPECT_EQ(made->calls, expected);
  EXPECT_NEAR(launch.fakes.loop->now(), 10.0, 1e-9);
}
