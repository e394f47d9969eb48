/*
 * Turns a lone hold of Control, or of Fn depending on a stored setting, into push-to-talk
 * dictation. An event tap (HID placement first, then session) and a global monitor both deliver
 * key, mouse and modifier events. A press of the chosen key alone begins a hold candidate, which
 * starts recording at once or after a short delay, and its release ends the hold, with a debounce
 * before the stop. The hold state lives in `shell`: `controlHoldActive`,
 * `controlHoldStartedRecording`, `hotkeyHeld` and `controlHoldToken`, which each cancel or end
 * bumps so that delayed callbacks from an earlier press do nothing. Key and mouse downs update the
 * user's last-input time unless they fall inside the synthetic-input window that `sendCommandZ`
 * sets.
 */
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkeyCore/SyntheticInputIgnorePolicy.hpp"

namespace parlowen {

using platform::app::EventFlags;
using platform::app::InputEvent;
using platform::app::InputEventKind;
using platform::app::KeyCode;
namespace keycode = platform::app::keycode;
namespace modifier = platform::app::modifier;

namespace {

/// Mouse downs (left, right, other), key downs and modifier changes.
constexpr uint64_t singleKeyEventMask =
    platform::app::eventMaskBit(InputEventKind::leftMouseDown) |
    platform::app::eventMaskBit(InputEventKind::rightMouseDown) | platform::app::eventMaskBit(InputEventKind::keyDown) |
    platform::app::eventMaskBit(InputEventKind::flagsChanged) | platform::app::eventMaskBit(InputEventKind::otherMouseDown);
// Pins the mask value, so any change to the listed kinds or to their bit values fails the build
// instead of silently changing which events the tap receives.
static_assert(singleKeyEventMask == 0x200140A);

// Settings key read by `singleKeyChoiceIsControl`.
constexpr const char* singleKeyChoiceKey = "ParlowenHotkeyChoice";
// Used only when immediate capture is off: the hold must last this long before recording starts.
constexpr double holdStartDelaySeconds = 0.22;
// At most one "flags ignored" event is logged per this many seconds.
constexpr double ignoredFlagsLogInterval = 2.0;

bool isMouseDown(InputEventKind kind) {
  return kind == InputEventKind::leftMouseDown || kind == InputEventKind::rightMouseDown ||
         kind == InputEventKind::otherMouseDown;
}

bool isControlKeyCode(KeyCode code) { return code == keycode::controlLeft || code == keycode::controlRight; }

}  // namespace

void AppDelegate::installSingleKeyEventTap() {
  // The flag defaults on; a tap already stored makes this a no-op, so calling it twice installs
  // nothing extra.
  if (!envFlag("PARLOWEN_SINGLE_KEY_HOTKEY", true) || shell.eventTap) return;
  auto& input = *services_.input;
  // Without listen access the method logs, notifies and returns, so neither a tap nor a global
  // monitor is installed.
  if (!input.preflightListenAccess()) {
    appendNativeEvent("single_key_event_tap_missing_input_monitoring", {});
    services_.notifier->deliver(globals_.appName + " needs Input Monitoring",
                                "Enable Input Monitoring for " + globals_.appName +
                                    " to use Fn or Control. Ctrl-Option-Space still works.");
    return;
  }

  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The handler holds only a weak reference, so the tap does not keep the delegate alive; tap
  // events are handled directly, not posted to the main loop.
  auto tapHandler = [weak](const InputEvent& event) {
    if (const auto self = weak.lock()) self->handleEventTap(event);
  };
  std::shared_ptr<platform::app::EventTap> tap;
  platform::app::TapPlacement placement = platform::app::TapPlacement::hid;
  // HID placement is tried first and session second; the first placement that returns a tap wins,
  // and `placement` records it for the log.
  for (const auto candidate : {platform::app::TapPlacement::hid, platform::app::TapPlacement::session}) {
    tap = input.installListenTap(candidate, singleKeyEventMask, tapHandler);
    if (tap) {
      placement = candidate;
      break;
    }
  }
  if (!tap) {
    appendNativeEvent("single_key_event_tap_failed", EventFields{{"tried", std::string("hid,session")}});
    services_.notifier->deliver(globals_.appName + " single-key hotkey unavailable",
                                "Enable Accessibility/Input Monitoring for " + globals_.appName +
                                    ". Ctrl-Option-Space still works.");
    return;
  }
  shell.eventTap = tap;
  // The tap is stored before it is enabled, so a disable event can already find it in
  // `shell.eventTap` and re-enable it.
  tap->setEnabled(true);
  appendNativeEvent("single_key_event_tap_installed",
                    EventFields{{"placement", std::string(platform::app::name(placement))}, {"valid", tap->isValid()}});

  // The monitor is added once; its events are posted to the main loop before handling, unlike tap
  // events.
  if (!shell.singleKeyGlobalMonitor) {
    auto loop = services_.mainLoop;
    shell.singleKeyGlobalMonitor = input.addGlobalMonitor(singleKeyEventMask, [weak, loop](const InputEvent& event) {
      loop->post([weak, event] {
        if (const auto self = weak.lock()) self->handleGlobalMonitorEvent(event);
      });
    });
    if (shell.singleKeyGlobalMonitor) appendNativeEvent("single_key_global_monitor_installed", {});
  }
}

bool AppDelegate::singleKeyChoiceIsControl() const {
  // On this desktop Fn is rarely visible, so with no stored choice the hold
  // key is Control; a stored choice other than "controlSpace" selects Fn.
  const auto stored = services_.settings->value(singleKeyChoiceKey);
  if (!stored) return true;
  // A stored value that is not a string also selects Fn.
  const auto* text = std::get_if<std::string>(&*stored);
  return text && *text == "controlSpace";
}

// For Control: a Control key code with the control flag set and shift, option, command and fn all
// clear. For Fn: the function key code with fn set and shift, option and control clear.
bool AppDelegate::isSingleKeyHotkeyEvent(KeyCode keyCode, EventFlags flags) const {
  const bool control = flags & modifier::control;
  const bool fn = flags & modifier::function;
  const bool shift = flags & modifier::shift;
  const bool option = flags & modifier::option;
  const bool command = flags & modifier::command;
  if (singleKeyChoiceIsControl()) {
    return isControlKeyCode(keyCode) && control && !shift && !option && !command && !fn;
  }
  return keyCode == keycode::function && fn && !shift && !option && !control;
}

void AppDelegate::handleEventTap(const InputEvent& event) {
  // The system can switch the tap off; it is switched back on and the reason is logged, and the
  // event goes no further.
  if (event.kind == InputEventKind::tapDisabledByTimeout || event.kind == InputEventKind::tapDisabledByUserInput) {
    if (shell.eventTap) shell.eventTap->setEnabled(true);
    appendNativeEvent("single_key_event_tap_reenabled",
                      EventFields{{"reason", std::string(event.kind == InputEventKind::tapDisabledByTimeout
                                                             ? "timeout"
                                                             : "user_input")}});
    return;
  }

  if (event.kind == InputEventKind::keyDown || isMouseDown(event.kind)) {
    // The synthetic window is compared with when the event was seen, not
    // when it is handled: events wait while a paste's verification blocks
    // the main thread, and our own Command-V must not pass for the user's.
    auto& clock = services_.clock();
    // Turns the event's monotonic age into wall time: now minus (monotonicNow − seenAt). An event
    // handled 400 ms after it was seen gets `seenAt` = now − 0.4 s, which is then compared with
    // the window end.
    const auto seenAt = clock.now() - std::chrono::duration_cast<platform::WallClock::duration>(
                                          clock.monotonicNow() - event.seenAt);
    const bool withinSyntheticWindow = shell.ignoreSyntheticInputUntil && seenAt <= *shell.ignoreSyntheticInputUntil;
    const bool keyDown = event.kind == InputEventKind::keyDown;
    // An ignored event cancels a candidate that is not yet recording, but it does not count as
    // user input.
    if (SyntheticInputIgnorePolicy::shouldIgnoreUserInputEvent(
            keyDown ? "keyDown" : "mouseDown", keyDown ? std::optional<int>(event.keyCode) : std::nullopt,
            (event.flags & modifier::command) != 0, withinSyntheticWindow)) {
      cancelControlHoldCandidate();
      return;
    }
    // `lastUserInputAt` is what `optimisticStructureReplaceIfAllowed` compares with the paste end.
    // Here only a key down cancels a pending candidate; a mouse down only updates this time.
    shell.lastUserInputAt = clock.now();
    if (keyDown) cancelControlHoldCandidate();
    return;
  }

  if (event.kind == InputEventKind::flagsChanged) {
    const bool chosenAlone = isSingleKeyHotkeyEvent(event.keyCode, event.flags);
    // Another modifier joining a candidate that is not yet recording cancels it.
    if (shell.controlHoldActive && !shell.controlHoldStartedRecording && !chosenAlone) cancelControlHoldCandidate();
    const bool chosenKey =
        singleKeyChoiceIsControl() ? isControlKeyCode(event.keyCode) : event.keyCode == keycode::function;
    // Modifier changes of other keys stop here.
    if (!chosenKey) return;
    // A repeated "alone" report is absorbed by `beginControlHoldCandidate`. A release, or the key
    // combined with other modifiers, is logged (throttled) and ends the hold.
    if (chosenAlone) {
      beginControlHoldCandidate();
    } else {
      logIgnoredSingleKeyFlagIfNeeded(event.keyCode, event.flags);
      endControlHold();
    }
  }
}

void AppDelegate::handleGlobalMonitorEvent(const InputEvent& event) {
  // Same effect as `cancelControlHoldCandidate`, except that here a mouse down cancels the
  // candidate as well as a key down.
  if (event.kind == InputEventKind::keyDown || isMouseDown(event.kind)) {
    if (shell.controlHoldActive && !shell.controlHoldStartedRecording) {
      shell.controlHoldActive = false;
      shell.hotkeyHeld = false;
      shell.controlHoldToken += 1;
      appendNativeEvent("single_key_hold_cancelled", {});
    }
    return;
  }
  if (event.kind != InputEventKind::flagsChanged) return;
  const bool chosenAlone = isSingleKeyHotkeyEvent(event.keyCode, event.flags);
  if (shell.controlHoldActive && !shell.controlHoldStartedRecording && !chosenAlone) cancelControlHoldCandidate();
  const bool chosenKey = singleKeyChoiceIsControl() ? isControlKeyCode(event.keyCode) : event.keyCode == keycode::function;
  if (!chosenKey) return;
  if (chosenAlone) {
    appendNativeEvent("single_key_global_monitor_begin", {});
    beginControlHoldCandidate();
  } else {
    appendNativeEvent("single_key_global_monitor_end", {});
    endControlHold();
  }
}

void AppDelegate::beginControlHoldCandidate() {
  // The tap and the monitor may both report one press.
  if (shell.controlHoldActive) return;
  shell.controlHoldActive = true;
  shell.controlHoldStartedRecording = false;
  // The token captured here lets the delayed start recognise whether this press is still the
  // current one.
  const int token = ++shell.controlHoldToken;
  appendNativeEvent("single_key_hold_candidate", {});

  // The flag defaults on: recording starts at the press, with no hold delay.
  if (envFlag("PARLOWEN_HOTKEY_IMMEDIATE_CAPTURE", true)) {
    shell.controlHoldStartedRecording = true;
    shell.hotkeyHeld = true;
    appendNativeEvent("single_key_recording_start", EventFields{{"immediate", true}});
    startDictation();
    return;
  }
  // A release or another key within the delay leaves the token behind.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // After the delay, recording starts only if the hold is still active, still carries this token
  // and has not started yet.
  services_.mainLoop->postAfter(platform::app::Seconds(holdStartDelaySeconds), [weak, token] {
    const auto self = weak.lock();
    if (!self) return;
    auto& s = self->shell;
    if (!s.controlHoldActive || s.controlHoldToken != token || s.controlHoldStartedRecording) return;
    s.controlHoldStartedRecording = true;
    s.hotkeyHeld = true;
    self->appendNativeEvent("single_key_recording_start", EventFields{{"immediate", false}});
    self->startDictation();
  });
}

void AppDelegate::cancelControlHoldCandidate() {
  // A hold that records runs until its key goes up, whatever else is pressed.
  if (!shell.controlHoldActive || shell.controlHoldStartedRecording) return;
  shell.controlHoldActive = false;
  shell.hotkeyHeld = false;
  shell.controlHoldToken += 1;
  appendNativeEvent("single_key_hold_cancelled", {});
}

void AppDelegate::endControlHold() {
  // Only a hold that started recording leads to a stop; a candidate that never recorded is just
  // reset.
  const bool willStop = shell.controlHoldActive && shell.controlHoldStartedRecording;
  shell.controlHoldActive = false;
  shell.controlHoldStartedRecording = false;
  shell.hotkeyHeld = false;
  // Bumping the token turns any pending delayed start into a no-op.
  shell.controlHoldToken += 1;
  appendNativeEvent("single_key_hold_ended", EventFields{{"will_stop", willStop}});
  if (!willStop) return;

  // The debounce defaults to 0.14 s; a value of zero stops at once.
  const double debounce = envDouble("PARLOWEN_HOTKEY_RELEASE_DEBOUNCE_SECONDS", 0.14, 0);
  if (debounce == 0) {
    stopDictationAndTranscribe();
    return;
  }
  // The run ID at release makes the delayed stop act only on that run. With no run at release, the
  // delayed stop never fires.
  std::optional<std::string> runIDAtRelease;
  if (pipeline.activeRun) runIDAtRelease = pipeline.activeRun->runID;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  services_.mainLoop->postAfter(platform::app::Seconds(debounce), [weak, runIDAtRelease, debounce] {
    const auto self = weak.lock();
    if (!self) return;
    if (self->shell.controlHoldActive) {
      // Pressed again within the debounce: the recording goes on.
      self->appendNativeEvent("release_debounce_absorbed", EventFields{{"seconds", debounce}});
      return;
    }
    const auto& active = self->pipeline.activeRun;
    if (!active || !runIDAtRelease || active->runID != *runIDAtRelease) return;
    self->stopDictationAndTranscribe();
  });
}

void AppDelegate::logIgnoredSingleKeyFlagIfNeeded(KeyCode keyCode, EventFlags flags) {
  const auto now = services_.clock().now();
  // Returns early when the last log was less than `ignoredFlagsLogInterval` ago.
  if (shell.lastIgnoredSingleKeyLogAt &&
      now - *shell.lastIgnoredSingleKeyLogAt < std::chrono::duration_cast<platform::WallClock::duration>(
                                                   std::chrono::duration<double>(ignoredFlagsLogInterval))) {
    return;
  }
  shell.lastIgnoredSingleKeyLogAt = now;
  appendNativeEvent("single_key_flags_ignored", EventFields{
                                                    {"key_code", int64_t{keyCode}},
                                                    {"flags_raw", static_cast<int64_t>(flags)},
                                                    {"control", (flags & modifier::control) != 0},
                                                    {"fn", (flags & modifier::function) != 0},
                                                    {"shift", (flags & modifier::shift) != 0},
                                                    {"option", (flags & modifier::option) != 0},
                                                    {"command", (flags & modifier::command) != 0},
                                                });
}

// Any live recorder means stop; otherwise start. `hotkeyHeld` is set before `startDictation`.
void AppDelegate::toggleDictation() {
  if (pipeline.recorder || pipeline.streamingRecorder || pipeline.systemAudioRecorder) {
    // Only a dictation stops here; a meeting has its own stop.
    if (!pipeline.activeRun || pipeline.activeRun->mode == RunMode::meeting) return;
    shell.hotkeyHeld = false;
    stopDictationAndTranscribe();
    return;
  }
  shell.hotkeyHeld = true;
  startDictation();
}

}  // namespace parlowen
