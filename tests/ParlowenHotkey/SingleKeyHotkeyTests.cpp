/*
 * Tests the single-key hold hotkey by replaying timed fake input through a DictationRig, then
 * checking the logged event names, the virtual times of dictation starts and stops, and the shell
 * flags left behind. HoldRig applies a hotkey choice, environment overrides and the global-monitor
 * outcome. It then builds a HoldDelegate, installs the single-key tap and clears the log, so only
 * events caused by the replayed input are compared. HoldDelegate records each start and stop in
 * seconds since the rig's origin and keeps one active run in place of the real pipeline. Further
 * tests cover which key and flag pairs count as the chosen hotkey, the window that hides the app's
 * own paste keys, the menu toggle, tap installation with its fallbacks and notices, re-enabling
 * disabled taps, and the fields of the ignored-flags log.
 */
#include "DictationFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace parlowen;
using parlowen::testing::DictationRig;
using platform::app::InputEvent;
using platform::app::InputEventKind;
using platform::app::fake::FakeInput;
namespace modifier = platform::app::modifier;

namespace {

constexpr auto flagsChanged = InputEventKind::flagsChanged;
constexpr auto keyDown = InputEventKind::keyDown;
constexpr platform::app::KeyCode keyC = 8;

/// Stands for the pipeline: a start makes a run when none is active, a stop
/// ends it; both are noted with the virtual time they came at.
class HoldDelegate : public parlowen::testing::RecordingAppDelegate {
 public:
  using RecordingAppDelegate::RecordingAppDelegate;
  // Every call is timed, even when a run is already active, so a re-press during the release
  // debounce still shows in starts. Only the first call creates a run, and its ID counts the
  // starts so far: the first start makes "run-1".
  void startDictation() override {
    starts.push_back(now());
    if (pipeline.activeRun) return;
    ActiveRun run;
    run.runID = "run-" + std::to_string(starts.size());
    pipeline.activeRun = run;
  }
  // Stops are timed and clear the run unconditionally, so a later start creates a fresh run.
  void stopDictationAndTranscribe() override {
    stops.push_back(now());
    pipeline.activeRun.reset();
  }
  // Seconds as a double from the monotonic clock, measured against origin, which HoldRig sets just
  // after construction.
  double now() const {
    return std::chrono::duration<double>(services().clock().monotonicNow() - origin).count();
  }
  platform::SteadyClock::time_point origin;
  std::vector<double> starts;
  std::vector<double> stops;
};

struct HoldRig {
  // Settings and environment are written before the delegate is made and the tap installed, so
  // both see them. monitor=false makes the global monitor fail to install, so only the tap reports
  // events.
  explicit HoldRig(std::optional<std::string> choice, std::map<std::string, std::string> env = {},
                   bool monitor = false) {
    if (choice) rig.fakes.settings->setString("ParlowenHotkeyChoice", *choice);
    for (const auto& [k, v] : env) rig.fakes.environment->set(k, v);
    rig.fakes.desktop->input().monitorFails = !monitor;
    d = rig.make<HoldDelegate>();
    d->origin = rig.fakes.loop->clock().monotonicNow();
    d->installSingleKeyEventTap();
    // Drops the install events so holdEvents starts with the hold itself.
    d->events.clear();
  }
  /// The hold's events in order, with the fields that tell them apart.
  std::vector<std::string> holdEvents() const {
    std::vector<std::string> out;
    for (const auto& [name, fields] : d->events) {
      std::string line = name;
      for (const char* key : {"immediate", "will_stop"}) {
        if (const auto it = fields.find(key); it != fields.end()) {
          line += std::string(" ") + key + "=" + (std::get<bool>(it->second) ? "true" : "false");
        }
      }
      out.push_back(line);
    }
    return out;
  }
  DictationRig rig;
  std::shared_ptr<HoldDelegate> d;
};

// Rounds each time to the millisecond so float clock sums match the exact literals, e.g.
// 1.1400000001 becomes 1.14.
std::vector<double> rounded(const std::vector<double>& times) {
  std::vector<double> out;
  for (const double t : times) out.push_back(std::round(t * 1000) / 1000);
  return out;
}

}  // namespace

TEST(SingleKeyHold, EventSequences) {
  const std::map<std::string, std::string> immediateOff{{"PARLOWEN_HOTKEY_IMMEDIATE_CAPTURE", "0"}};
  const auto ctrl = modifier::control;
  const auto fn = modifier::function;
  // steps are timed input events. monitor=true lets the global monitor install as well. starts and
  // stops are the expected delegate times in seconds.
  struct Case {
    const char* name;
    std::optional<std::string> choice;
    std::map<std::string, std::string> env;
    bool monitor;
    std::vector<FakeInput::Step> steps;
    std::vector<std::string> events;
    std::vector<double> starts;
    std::vector<double> stops;
  };
  // With the default debounce a release at 1 s stops at 1.14, but with a debounce of 0 it stops at
  // exactly 1, so the default stop comes 0.14 s after release. With immediate capture off the
  // start waits 0.22 s: a hold from 0 to 0.5 starts at 0.22 and stops at 0.64, while a 0.2 s tap
  // is cancelled first. A re-press at 1.05 lands inside the debounce, so it is timed as a start,
  // reuses the run and yields one stop at 2.14.
  const std::vector<Case> cases{
      {"Control by default on this desktop",
       std::nullopt,
       {},
       false,
       {{platform::app::Seconds(0), flagsChanged, 59, ctrl}, {platform::app::Seconds(1), flagsChanged, 59, 0}},
       {"single_key_hold_candidate", "single_key_recording_start immediate=true", "single_key_flags_ignored",
        "single_key_hold_ended will_stop=true"},
       {0},
       {1.14}},
      {"right Control chosen",
       "controlSpace",
       {},
       false,
       {{platform::app::Seconds(0), flagsChanged, 62, ctrl}, {platform::app::Seconds(1), flagsChanged, 62, 0}},
       {"single_key_hold_candidate", "single_key_recording_start immediate=true", "single_key_flags_ignored",
        "single_key_hold_ended will_stop=true"},
       {0},
       {1.14}},
      {"Fn chosen: Control does nothing, Fn with Command holds",
       "fn",
       {},
       false,
       {{platform::app::Seconds(0), flagsChanged, 59, ctrl},
        {platform::app::Seconds(0.5), flagsChanged, 59, 0},
        {platform::app::Seconds(1), flagsChanged, 63, fn | modifier::command},
        {platform::app::Seconds(2), flagsChanged, 63, 0}},
       {"single_key_hold_candidate", "single_key_recording_start immediate=true", "single_key_flags_ignored",
        "single_key_hold_ended will_stop=true"},
       {1},
       {2.14}},
      {"Control then C, immediate capture off: cancelled",
       std::nullopt,
       immediateOff,
       false,
       {{platform::app::Seconds(0), flagsChanged, 59, ctrl},
        {platform::app::Seconds(0.1), keyDown, keyC, ctrl | modifier::command},
        {platform::app::Seconds(0.5), flagsChanged, 59, 0}},
       {"single_key_hold_candidate", "single_key_hold_cancelled", "single_key_flags_ignored",
        "single_key_hold_ended will_stop=false"},
       {},
       {}},
      {"Control then C, immediate capture on: keeps recording",
       std::nullopt,
       {},
       false,
       {{platform::app::Seconds(0), flagsChanged, 59, ctrl},
        {platform::app::Seconds(0.1), keyDown, keyC, ctrl | modifier::command},
        {platform::app::Seconds(0.5), flagsChanged, 59, 0}},
       {"single_key_hold_candidate", "single_key_recording_start immediate=true", "single_key_flags_ignored",
        "single_key_hold_ended will_stop=true"},
       {0},
       {0.64}},
      {"Fn with Shift: ignored, logged at most every 2 s",
       "fn",
       {},
       false,
       {{platform::app::Seconds(0), flagsChanged, 63, fn | modifier::shift},
        {platform::app::Seconds(1), flagsChanged, 63, fn | modifier::shift},
        {platform::app::Seconds(2.5), flagsChanged, 63, fn | modifier::shift}},
       {"single_key_flags_ignored", "single_key_hold_ended will_stop=false", "single_key_hold_ended will_stop=false",
        "single_key_flags_ignored", "single_key_hold_ended will_stop=false"},
       {},
       {}},
      {"tap shorter than 0.22 s with immediate capture off",
       std::nullopt,
       immediateOff,
       false,
       {{platform::app::Seconds(0), flagsChanged, 59, ctrl}, {platform::app::Seconds(0.2), flagsChanged, 59, 0}},
       {"single_key_hold_candidate", "single_key_hold_cancelled", "single_key_flags_ignored",
        "single_key_hold_ended will_stop=false"},
       {},
       {}},
      {"longer hold with immediate capture off",
       std::nullopt,
       immediateOff,
       false,
       {{platform::app::Seconds(0), flagsChanged, 59, ctrl}, {platform::app::Seconds(0.5), flagsChanged, 59, 0}},
       {"single_key_hold_candidate", "single_key_recording_start immediate=false", "single_key_flags_ignored",
        "single_key_hold_ended will_stop=true"},
       {0.22},
       {0.64}},
      {"quick re-press absorbed by the debounce",
       std::nullopt,
       {},
       false,
       {{platform::app::Seconds(0), flagsChanged, 59, ctrl},
        {platform::app::Seconds(1), flagsChanged, 59, 0},
        {platform::app::Seconds(1.05), flagsChanged, 59, ctrl},
        {platform::app::Seconds(2), flagsChanged, 59, 0}},
       {"single_key_hold_candidate", "single_key_recording_start immediate=true", "single_key_flags_ignored",
        "single_key_hold_ended will_stop=true", "single_key_hold_candidate",
        "single_key_recording_start immediate=true", "release_debounce_absorbed",
        "single_key_hold_ended will_stop=true"},
       {0, 1.05},
       {2.14}},
      {"debounce of 0 stops on the release",
       std::nullopt,
       {{"PARLOWEN_HOTKEY_RELEASE_DEBOUNCE_SECONDS", "0"}},
       false,
       {{platform::app::Seconds(0), flagsChanged, 59, ctrl}, {platform::app::Seconds(1), flagsChanged, 59, 0}},
       {"single_key_hold_candidate", "single_key_recording_start immediate=true", "single_key_flags_ignored",
        "single_key_hold_ended will_stop=true"},
       {0},
       {1}},
      {"tap and global monitor both report: one hold, the second end only logs",
       std::nullopt,
       {},
       true,
       {{platform::app::Seconds(0), flagsChanged, 59, ctrl}, {platform::app::Seconds(1), flagsChanged, 59, 0}},
       {"single_key_hold_candidate", "single_key_recording_start immediate=true", "single_key_global_monitor_begin",
        "single_key_flags_ignored", "single_key_hold_ended will_stop=true", "single_key_global_monitor_end",
        "single_key_hold_ended will_stop=false"},
       {0},
       {1.14}},
  };
  // Each case builds a fresh rig, so events, clock and run state never carry over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldRig hold(c.choice, c.env, c.monitor);
    hold.rig.fakes.desktop->input().replay(c.steps);
    // Five seconds passes the last step (2.5 s) plus the debounce, so every pending timer has
    // fired before checking.
    hold.rig.advance(5);
    EXPECT_EQ(hold.holdEvents(), c.events);
    EXPECT_EQ(rounded(hold.d->starts), c.starts);
    EXPECT_EQ(rounded(hold.d->stops), c.stops);
    // Whatever the sequence, no hold flag may stay set once the input has ended.
    EXPECT_FALSE(hold.d->shell.controlHoldActive);
    EXPECT_FALSE(hold.d->shell.hotkeyHeld);
  }
}

// By default keys 59 and 62 with Control alone are chosen, and any extra modifier or an empty flag
// set is not. With "fn", key 63 counts with Fn alone or Fn plus Command, but not with Option or
// Control. An unrecognised choice string still accepts key 63 with Fn.
TEST(SingleKeyHold, ChosenKeyTest) {
  struct Case {
    std::optional<std::string> choice;
    platform::app::KeyCode key;
    platform::app::EventFlags flags;
    bool chosen;
  };
  const auto ctrl = modifier::control;
  const auto fn = modifier::function;
  for (const Case& c : std::vector<Case>{
           {std::nullopt, 59, ctrl, true},
           {std::nullopt, 62, ctrl, true},
           {std::nullopt, 59, ctrl | modifier::shift, false},
           {std::nullopt, 59, ctrl | modifier::command, false},
           {std::nullopt, 59, ctrl | fn, false},
           {std::nullopt, 59, 0, false},
           {std::nullopt, 63, fn, false},
           {"controlSpace", 62, ctrl, true},
           {"fn", 63, fn, true},
           {"fn", 63, fn | modifier::command, true},
           {"fn", 63, fn | modifier::option, false},
           {"fn", 63, fn | ctrl, false},
           {"fn", 59, ctrl, false},
           {"anything", 63, fn, true},
       }) {
    // The trace names the case by choice, key and raw flags, because cases have no names.
    SCOPED_TRACE(c.choice.value_or("(none)") + " " + std::to_string(c.key) + " " + std::to_string(c.flags));
    HoldRig hold(c.choice);
    EXPECT_EQ(hold.d->isSingleKeyHotkeyEvent(c.key, c.flags), c.chosen);
  }
}

// The window is set 500 ms ahead of the fake clock. Key 9 and key 6 with Command and Control at
// 0.2 and 0.3 s fall inside it and leave lastUserInputAt unset.
TEST(SingleKeyHold, ApplicationsOwnPasteKeysInsideTheSyntheticWindowAreNotUserInput) {
  HoldRig hold(std::nullopt);
  auto& d = *hold.d;
  auto& clock = hold.rig.fakes.loop->clock();
  const auto windowEnd = clock.now() + std::chrono::milliseconds(500);
  d.shell.ignoreSyntheticInputUntil = windowEnd;
  auto& input = hold.rig.fakes.desktop->input();

  input.send(keyDown, 9, modifier::command | modifier::control, platform::app::Seconds(0.2));  // own Ctrl+V
  input.send(keyDown, 6, modifier::command | modifier::control, platform::app::Seconds(0.3));  // own Ctrl+Z
  // 0.4 s delivers both keys while still inside the 0.5 s window.
  hold.rig.advance(0.4);
  EXPECT_FALSE(d.shell.lastUserInputAt);
  input.send(InputEventKind::leftMouseDown, 0, 0);  // a click is the user's, window or not
  hold.rig.advance(0);
  ASSERT_TRUE(d.shell.lastUserInputAt);
  EXPECT_EQ(*d.shell.lastUserInputAt, clock.now());

  hold.rig.advance(0.6);  // past the window
  input.send(keyDown, 9, modifier::command | modifier::control);
  hold.rig.advance(0);
  // After 1.0 s in total the same key counts as user input and is stamped with the current time.
  EXPECT_EQ(*d.shell.lastUserInputAt, clock.now());
}

// Both events are handled at 0.9 s, past the window, but carry seen times of 300 ms and 600 ms.
// Only the later one counts, which shows the seen time is compared with the window, not the
// handling time.
TEST(SingleKeyHold, SyntheticWindowIsJudgedByWhenTheKeyWasSeen) {
  HoldRig hold(std::nullopt);
  auto& d = *hold.d;
  auto& clock = hold.rig.fakes.loop->clock();
  d.shell.ignoreSyntheticInputUntil = clock.now() + std::chrono::milliseconds(500);
  const auto seenEarly = clock.monotonicNow() + std::chrono::milliseconds(300);
  const auto seenLate = clock.monotonicNow() + std::chrono::milliseconds(600);
  // The main thread was blocked past the window; the events are handled late.
  hold.rig.advance(0.9);
  // handleEventTap is called directly, so these events skip the fake input queue.
  d.handleEventTap(InputEvent{keyDown, 9, modifier::command, seenEarly});
  EXPECT_FALSE(d.shell.lastUserInputAt);
  d.handleEventTap(InputEvent{keyDown, 9, modifier::command, seenLate});
  ASSERT_TRUE(d.shell.lastUserInputAt);
}

// Immediate capture is off, so Control only opens a pending hold. The own Ctrl+V at 0.1 s still
// cancels it even though it is hidden as user input. The 1 s advance passes the 0.22 s start
// delay, proving no start ever fires.
TEST(SingleKeyHold, OwnPasteKeyStillCancelsAPendingHold) {
  HoldRig hold(std::nullopt, {{"PARLOWEN_HOTKEY_IMMEDIATE_CAPTURE", "0"}});
  auto& d = *hold.d;
  d.shell.ignoreSyntheticInputUntil = hold.rig.fakes.loop->clock().now() + std::chrono::seconds(1);
  auto& input = hold.rig.fakes.desktop->input();
  input.send(flagsChanged, 59, modifier::control);
  input.send(keyDown, 9, modifier::command | modifier::control, platform::app::Seconds(0.1));
  hold.rig.advance(1);
  EXPECT_EQ(hold.holdEvents(), (std::vector<std::string>{"single_key_hold_candidate", "single_key_hold_cancelled"}));
  EXPECT_TRUE(d.starts.empty());
  EXPECT_FALSE(d.shell.lastUserInputAt);
}

// hotkeyHeld starts true in every case. The toggle starts from idle, stops a dictation run, and
// leaves a meeting run or a recorder without a run untouched, with hotkeyHeld unchanged.
TEST(SingleKeyHold, MenuToggleStartsAndStopsOnlyDictations) {
  struct Case {
    const char* name;
    bool recorder;
    std::optional<RunMode> run;
    int starts;
    int stops;
    bool held;
  };
  for (const Case& c : std::vector<Case>{
           {"idle: starts", false, std::nullopt, 1, 0, true},
           {"dictation recording: stops", true, RunMode::dictation, 0, 1, false},
           {"meeting recording: nothing", true, RunMode::meeting, 0, 0, true},
           {"recorder without a run: nothing", true, std::nullopt, 0, 0, true},
       }) {
    SCOPED_TRACE(c.name);
    HoldRig hold(std::nullopt);
    auto& d = *hold.d;
    d.shell.hotkeyHeld = true;
    // The recorder only has to exist; it is never started here.
    if (c.recorder) d.pipeline.systemAudioRecorder = std::make_shared<SystemAudioRecorder>("/nonexistent/x.system.wav");
    if (c.run) {
      ActiveRun run;
      run.runID = "run-0";
      run.mode = *c.run;
      d.pipeline.activeRun = run;
    } else if (!c.recorder) {
      d.shell.hotkeyHeld = false;
    }
    d.toggleDictation();
    EXPECT_EQ(static_cast<int>(d.starts.size()), c.starts);
    EXPECT_EQ(static_cast<int>(d.stops.size()), c.stops);
    EXPECT_EQ(d.shell.hotkeyHeld, c.held);
  }
}

// The hid placement is tried first and session second. Failing both, or lacking listen access,
// logs a failure and sends a notice, while PARLOWEN_SINGLE_KEY_HOTKEY=0 logs nothing at all.
TEST(SingleKeyHold, InstallingTheTap) {
  struct Case {
    const char* name;
    bool listenAccess;
    bool hidFails;
    bool sessionFails;
    bool switchedOff;
    std::vector<std::string> events;
    std::optional<std::string> placement;
    std::optional<std::pair<std::string, std::string>> notice;
  };
  for (const Case& c : std::vector<Case>{
           {"hid", true, false, false, false,
            {"single_key_event_tap_installed", "single_key_global_monitor_installed"}, "hid", std::nullopt},
           {"session when hid fails", true, true, false, false,
            {"single_key_event_tap_installed", "single_key_global_monitor_installed"}, "session", std::nullopt},
           {"both fail", true, true, true, false, {"single_key_event_tap_failed"}, std::nullopt,
            std::make_pair(std::string("Parlowen single-key hotkey unavailable"),
                           std::string("Enable Accessibility/Input Monitoring for Parlowen. "
                                       "Ctrl-Option-Space still works."))},
           {"no input monitoring", false, false, false, false, {"single_key_event_tap_missing_input_monitoring"},
            std::nullopt,
            std::make_pair(std::string("Parlowen needs Input Monitoring"),
                           std::string("Enable Input Monitoring for Parlowen to use Fn or Control. "
                                       "Ctrl-Option-Space still works."))},
           {"switched off", true, false, false, true, {}, std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    DictationRig rig;
    auto& input = rig.fakes.desktop->input();
    input.listenAccess = c.listenAccess;
    input.placementFails[platform::app::TapPlacement::hid] = c.hidFails;
    input.placementFails[platform::app::TapPlacement::session] = c.sessionFails;
    if (c.switchedOff) rig.fakes.environment->set("PARLOWEN_SINGLE_KEY_HOTKEY", "0");
    const auto d = rig.make();
    d->installSingleKeyEventTap();
    // A second install must not add a tap when one exists.
    d->installSingleKeyEventTap();  // a second call finds the tap (or fails the same way)
    auto expected = c.events;
    // Without a tap, and unless switched off, the second call repeats the same events, so the
    // expected list is doubled. With a tap it adds nothing.
    if (!c.placement && !c.switchedOff) expected.insert(expected.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(rig.eventNames(), expected);
    EXPECT_EQ(d->shell.eventTap != nullptr, c.placement.has_value());
    if (c.placement) {
      const auto* fields = rig.lastEvent("single_key_event_tap_installed");
      EXPECT_EQ(std::get<std::string>(fields->at("placement")), *c.placement);
      EXPECT_TRUE(std::get<bool>(fields->at("valid")));
      EXPECT_TRUE(d->shell.eventTap->isEnabled());
      // Exactly one live tap after two install calls.
      EXPECT_EQ(input.liveTaps(), 1u);
    }
    const auto notices = rig.fakes.notifier->delivered();
    if (c.notice) {
      ASSERT_FALSE(notices.empty());
      EXPECT_EQ(notices.back(), *c.notice);
    } else {
      EXPECT_TRUE(notices.empty());
    }
  }
}

TEST(SingleKeyHold, DisabledTapIsEnabledAgain) {
  // Each disable reason must be met by re-enabling the tap and logging the reason as "timeout" or
  // "user_input".
  for (const auto reason : {InputEventKind::tapDisabledByTimeout, InputEventKind::tapDisabledByUserInput}) {
    HoldRig hold(std::nullopt);
    hold.rig.fakes.desktop->input().disableTaps(reason);
    // advance(0) runs the queued disable event without moving the clock.
    hold.rig.advance(0);
    EXPECT_TRUE(hold.d->shell.eventTap->isEnabled());
    const auto* fields = hold.rig.lastEvent("single_key_event_tap_reenabled");
    ASSERT_TRUE(fields);
    EXPECT_EQ(std::get<std::string>(fields->at("reason")),
              reason == InputEventKind::tapDisabledByTimeout ? "timeout" : "user_input");
  }
}

// With choice "fn", Fn plus Shift is ignored. The log keeps the raw flag bits and one boolean for
// each of the five modifiers.
TEST(SingleKeyHold, IgnoredFlagsLogCarriesTheModifiers) {
  HoldRig hold("fn");
  hold.rig.fakes.desktop->input().send(flagsChanged, 63, modifier::function | modifier::shift);
  hold.rig.advance(0);
  const auto* fields = hold.rig.lastEvent("single_key_flags_ignored");
  ASSERT_TRUE(fields);
  EXPECT_EQ(std::get<int64_t>(fields->at("key_code")), 63);
  EXPECT_EQ(std::get<int64_t>(fields->at("flags_raw")), int64_t(modifier::function | modifier::shift));
  EXPECT_TRUE(std::get<bool>(fields->at("fn")));
  EXPECT_TRUE(std::get<bool>(fields->at("shift")));
  EXPECT_FALSE(std::get<bool>(fields->at("control")));
  EXPECT_FALSE(std::get<bool>(fields->at("option")));
  EXPECT_FALSE(std::get<bool>(fields->at("command")));
}
