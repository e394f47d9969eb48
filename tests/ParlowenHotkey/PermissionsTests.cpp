/*
 * Tests how the application delegate built by ShellRig checks permissions and reports on them.
 * Each refreshPermissions call updates the menu line and the status item's tooltip. It logs a
 * "permission_state" event only when the permission signature string changes, and it installs the
 * key tap once Input Monitoring is granted. Further cases cover the stored hotkey choice,
 * microphone preflight, links to privacy panes, and when onboarding is shown, skipped or finished.
 * Every case builds a fresh rig, sets its fakes before or after make(), then reads back logged
 * events, recorded calls and the fakes' state.
 */
#include "ParlowenHotkey/OnboardingWindowController.hpp"
#include "ShellFixtures.hpp"

#include <gtest/gtest.h>

using namespace parlowen;
using parlowen::testing::ShellRig;
namespace pa = platform::app;
using platform::audio::MicrophoneAuthorization;

TEST(Permissions, OneEventPerChangeAndTheMenuLine) {
  for (const bool meeting : {false, true}) {
    ShellRig rig(meeting);
    auto delegate = rig.make();
    delegate->setupMenu();
    auto& input = rig.fakes.desktop->input();
    input.listenAccess = false;
    // The second refresh sees the same state, so the signature is unchanged and no second event is
    // logged. Only the listenAccess flip further down changes the signature and adds a second
    // event.
    delegate->refreshPermissions(false);
    delegate->refreshPermissions(false);
    auto events = delegate->eventsNamed("permission_state");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<bool>(events[0].at("accessibility")), true);
    EXPECT_EQ(std::get<bool>(events[0].at("input_monitoring")), false);
    EXPECT_EQ(std::get<bool>(events[0].at("requested_prompt")), false);
    // Screen capture is reported only in meeting mode; without it the signature records
    // "not_applicable" rather than "false".
    EXPECT_EQ(events[0].count("screen_capture"), meeting ? 1u : 0u);
    EXPECT_EQ(delegate->shell.permissionMenuItem->title(),
              meeting ? "Permissions: Accessibility OK, Input Monitoring missing, Screen Recording missing"
                      : "Permissions: Accessibility OK, Input Monitoring missing");
    EXPECT_EQ(delegate->shell.lastPermissionSignature,
              meeting ? "accessibility:true|input_monitoring:false|screen_capture:false"
                      : "accessibility:true|input_monitoring:false|screen_capture:not_applicable");
    input.listenAccess = true;
    delegate->refreshPermissions(false);
    EXPECT_EQ(delegate->eventsNamed("permission_state").size(), 2u);
  }
}

// Passing true, as at launch, prompts for Accessibility and requests Input Monitoring.
// grantOnRequest makes that request succeed, so the single event shows the prompt was made and
// Input Monitoring is now granted.
TEST(Permissions, LaunchRefreshPromptsForBoth) {
  ShellRig rig;
  auto& ax = rig.fakes.desktop->accessibility();
  auto& input = rig.fakes.desktop->input();
  ax.trusted = false;
  input.listenAccess = false;
  input.grantOnRequest = true;
  auto delegate = rig.make();
  delegate->refreshPermissions(true);
  EXPECT_EQ(ax.prompts, 1);
  EXPECT_EQ(input.requests, 1);
  const auto events = delegate->eventsNamed("permission_state");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<bool>(events[0].at("requested_prompt")), true);
  EXPECT_EQ(std::get<bool>(events[0].at("input_monitoring")), true);
}

TEST(Permissions, AttentionGlyphUntilInputMonitoringThenTheTap) {
  ShellRig rig;
  auto& input = rig.fakes.desktop->input();
  input.listenAccess = false;
  auto delegate = rig.make();
  delegate->setupMenu();
  delegate->refreshPermissions(false);
  // With Input Monitoring missing, no tap is installed and the tooltip shows the attention state.
  EXPECT_EQ(rig.item().toolTip, "Parlowen recording");
  EXPECT_TRUE(delegate->calls.empty());
  // During a run the glyph is the run's own.
  ActiveRun run;
  delegate->pipeline.activeRun = run;
  delegate->applyMenuBarSymbol(delegate->shell.statusItem, MenuBarState::processing);
  // While a run is active, a refresh leaves the run's own processing tooltip in place.
  delegate->refreshPermissions(false);
  EXPECT_EQ(rig.item().toolTip, "Parlowen transcribing");
  delegate->pipeline.activeRun.reset();

  input.listenAccess = true;
  delegate->refreshPermissions(false);
  // Granting access makes the next refresh install the tap and switch the tooltip to ready.
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"installSingleKeyEventTap"}));
  EXPECT_EQ(rig.item().toolTip, "Parlowen ready");
  delegate->refreshPermissions(false);
  EXPECT_EQ(delegate->calls.size(), 1u);  // the tap exists
}

TEST(Permissions, HotkeyChoiceReadsExactlyControlSpace) {
  // Only the exact string "controlSpace" selects the chord. A missing value, a different case,
  // "fn" or a non-string value all fall back to fn.
  const std::vector<std::pair<std::optional<pa::SettingValue>, OnboardingPolicy::Hotkey>> cases = {
      {std::nullopt, OnboardingPolicy::Hotkey::fn},
      {pa::SettingValue{std::string("controlSpace")}, OnboardingPolicy::Hotkey::controlSpace},
      {pa::SettingValue{std::string("ControlSpace")}, OnboardingPolicy::Hotkey::fn},
      {pa::SettingValue{std::string("controlspace")}, OnboardingPolicy::Hotkey::fn},
      {pa::SettingValue{std::string("fn")}, OnboardingPolicy::Hotkey::fn},
      {pa::SettingValue{true}, OnboardingPolicy::Hotkey::fn},
  };
  for (const auto& [stored, expected] : cases) {
    ShellRig rig;
    if (stored) rig.fakes.settings->set("ParlowenHotkeyChoice", *stored);
    EXPECT_EQ(rig.make()->onboardingHotkeyChoice(), expected);
  }
}

TEST(Permissions, MicrophonePreflight) {
  const std::vector<std::pair<MicrophoneAuthorization, bool>> decided = {
      {MicrophoneAuthorization::authorized, true},
      {MicrophoneAuthorization::denied, false},
      {MicrophoneAuthorization::restricted, false}};
  // Already decided statuses answer synchronously and never ask the fake microphone for a request.
  for (const auto& [status, expected] : decided) {
    ShellRig rig;
    rig.fakes.capture->fakeMicrophone().setStatus(status);
    std::optional<bool> answer;
    rig.make()->preflightMicrophone([&](bool granted) { answer = granted; });
    EXPECT_EQ(answer, expected);  // at once
    EXPECT_EQ(rig.fakes.capture->fakeMicrophone().requests(), 0);
  }
  ShellRig rig;
  rig.fakes.capture->fakeMicrophone().setStatus(MicrophoneAuthorization::notDetermined);
  rig.fakes.capture->fakeMicrophone().answer = false;
  std::optional<bool> answer;
  rig.make()->preflightMicrophone([&](bool granted) { answer = granted; });
  // joinAnswers waits for the fake's answer to arrive, yet the callback has still not run: the
  // result reaches it only through the main loop.
  rig.fakes.capture->fakeMicrophone().joinAnswers();
  EXPECT_FALSE(answer);  // not before the main loop runs
  rig.fakes.loop->runUntilIdle();
  EXPECT_EQ(answer, false);
}

TEST(Permissions, SettingsLinks) {
  for (const bool meeting : {false, true}) {
    for (const bool screen : {false, true}) {
      ShellRig rig(meeting);
      rig.fakes.desktop->workspace().screenCaptureAccess = screen;
      rig.make()->openInputMonitoringSettings();
      // The Screen Recording pane opens only in meeting mode with screen capture missing; every
      // other combination opens the Input Monitoring pane.
      const std::string anchor = meeting && !screen ? "Privacy_ScreenCapture" : "Privacy_ListenEvent";
      EXPECT_EQ(rig.fakes.desktop->workspace().openedURLs,
                (std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?" + anchor}));
    }
  }
  ShellRig rig;
  auto delegate = rig.make();
  // Pane names containing a space, an ampersand or a newline are refused, so nothing is opened.
  delegate->openPrivacyPane("Privacy Microphone&x=1");
  delegate->openPrivacyPane("Privacy_Microphone\n");
  EXPECT_TRUE(rig.fakes.desktop->workspace().openedURLs.empty());
}

TEST(Permissions, OnboardingShownOrSkipped) {
  {
    ShellRig rig;
    auto delegate = rig.make();
    // The rig's defaults grant everything, so onboarding is skipped and the reason is logged.
    delegate->presentOnboardingIfPermissionsMissing();
    EXPECT_FALSE(delegate->shell.onboardingController);
    const auto skipped = delegate->eventsNamed("onboarding_skipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(std::get<std::string>(skipped[0].at("reason")), "all_permissions_granted");
  }
  {
    // Control + Space needs no Input Monitoring, but the event still reports it.
    ShellRig rig;
    // The chord needs no Input Monitoring, so onboarding is skipped even though that permission is
    // missing.
    rig.fakes.settings->setString("ParlowenHotkeyChoice", "controlSpace");
    rig.fakes.desktop->input().listenAccess = false;
    auto delegate = rig.make();
    delegate->presentOnboardingIfPermissionsMissing();
    EXPECT_FALSE(delegate->shell.onboardingController);
    EXPECT_EQ(delegate->eventsNamed("onboarding_skipped").size(), 1u);
  }
  {
    // An undecided microphone together with missing Input Monitoring is enough for onboarding to
    // show the window.
    ShellRig rig;
    rig.fakes.capture->fakeMicrophone().setStatus(MicrophoneAuthorization::notDetermined);
    rig.fakes.desktop->input().listenAccess = false;
    auto delegate = rig.make();
    delegate->presentOnboardingIfPermissionsMissing();
    ASSERT_TRUE(delegate->shell.onboardingController);
    EXPECT_TRUE(delegate->shell.onboardingController->window()->isVisible());
    const auto shown = delegate->eventsNamed("onboarding_shown");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(std::get<std::string>(shown[0].at("hotkey")), "fn");
    EXPECT_EQ(std::get<bool>(shown[0].at("microphone")), false);
    EXPECT_EQ(std::get<bool>(shown[0].at("accessibility")), true);
    EXPECT_EQ(std::get<bool>(shown[0].at("input_monitoring")), false);
    // Choosing Control + Space is stored for the next launch.
    delegate->shell.onboardingController->pickChord();
    EXPECT_EQ(rig.fakes.settings->value("ParlowenHotkeyChoice"),
              std::optional<pa::SettingValue>(std::string("controlSpace")));
    // Finishing drops the window and refreshes.
    rig.fakes.capture->fakeMicrophone().setStatus(MicrophoneAuthorization::authorized);
    delegate->shell.onboardingController->refresh();
    // Pressing Start drops the controller, warms the audio hardware without recording, and
    // refreshes permissions once, which logs one event.
    ASSERT_TRUE(pa::fake::FakeWindowServer::pressButton(*delegate->shell.onboardingController->window(),
                                                        "  Start dictating  "));
    EXPECT_FALSE(delegate->shell.onboardingController);
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"warmAudioHardwareWithoutRecording"}));
    EXPECT_EQ(delegate->eventsNamed("permission_state").size(), 1u);
  }
  {
    ShellRig rig;
    // With this variable set, onboarding is neither shown nor logged: no event at all is recorded.
    rig.fakes.environment->set("PARLOWEN_SKIP_ONBOARDING", "1");
    rig.fakes.desktop->input().listenAccess = false;
    auto delegate = rig.make();
    delegate->presentOnboardingIfPermissionsMissing();
    EXPECT_FALSE(delegate->shell.onboardingController);
    EXPECT_TRUE(delegate->events.empty());
  }
}
