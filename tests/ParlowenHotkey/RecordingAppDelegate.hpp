/*
 * Each override turns a call into a Call and appends it to `calls` through the private `note`.
 * Operations that answer return whatever a public field was set to, so a test sets the answers
 * first, drives the delegate, then compares `calls` or `names()`. `appendNativeEvent` also keeps
 * the event's fields in `events`, and `finish` keeps everything it was given in `finished`, for
 * checks that strings cannot express. `presentOnboardingIfPermissionsMissing` is the one override
 * here that changes the delegate's own state: it sets `shell.onboardingController` when
 * `opensOnboarding` is true.
 */
#pragma once
// The recording test double of the delegate: every operation that a later
// part of the application owns is overridden to record its call with its
// arguments, so a part's tests check its own calls without the later parts.
// When a later part lands, its operations keep being recorded here; that
// part's own tests use the real bodies.

#include "ParlowenHotkey/AppDelegate.hpp"

#include <string>
#include <utility>
#include <vector>

namespace parlowen::testing {

// One recorded operation. The defaulted equality compares the name and every argument in order, so
// a test can EXPECT_EQ whole call lists.
struct Call {
  std::string name;
  std::vector<std::string> arguments;
  bool operator==(const Call&) const = default;
};

// Prints a call as name(arg, arg), for example sendCommandZ(5150, com.example.editor), so gtest
// failure messages show readable calls. Only arguments after the first get the ", " separator.
inline std::ostream& operator<<(std::ostream& out, const Call& call) {
  out << call.name << "(";
  for (size_t i = 0; i < call.arguments.size(); ++i) out << (i ? ", " : "") << call.arguments[i];
  return out << ")";
}

class RecordingAppDelegate : public AppDelegate {
 public:
  using AppDelegate::AppDelegate;

  // Every noted operation, in the order the overrides ran.
  std::vector<Call> calls;
  // Each event name with its complete fields, because the matching entry in `calls` carries only
  // the name.
  std::vector<std::pair<std::string, EventFields>> events;
  /// What `isCaptureEvalAudioEnabled` answers.
  bool captureEvalAudio = false;
  /// Whether `presentOnboardingIfPermissionsMissing` leaves a window open.
  bool opensOnboarding = false;
  /// What `sendCommandZ` and `pasteWithResult` answer.
  bool commandZSent = false;
  // Returned unchanged by every `pasteWithResult` call.
  PasteAttemptResult pasteResult;
  /// What `focusedTextElement` and `approvedPhraseFixes` answer.
  std::optional<platform::app::AccessibilityElement> focusedElement;
  // Returned by value, so each `approvedPhraseFixes` call hands out a copy and callers cannot
  // change this list.
  std::vector<ApprovedPhraseFixEntry> phraseFixes;
  /// What `retainAudioForDebugIfNeeded` answers.
  std::optional<std::filesystem::path> retainedAudio;
  /// Every result handed to `finish`, with its run and audio-saved time.
  struct Finished {
    ActiveRun run;
    platform::WallClock::time_point audioSavedAt;
    PassResult result;
  };
  // One entry per `finish` call, holding copies of the run and the result so they outlive the
  // caller's objects.
  std::vector<Finished> finished;

  // Only the names from `calls`, in order, for checking the sequence of operations without their
  // arguments.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.name);
    return out;
  }

  void appendNativeEvent(const std::string& event, const EventFields& fields) override {
    events.emplace_back(event, fields);
    note("appendNativeEvent", {event});
  }
  void sampleSystemHealth() override { note("sampleSystemHealth"); }
  void scheduleSystemHealthSampling() override { note("scheduleSystemHealthSampling"); }
  void scheduleBackgroundLearning() override { note("scheduleBackgroundLearning"); }
  bool isCaptureEvalAudioEnabled() override {
    note("isCaptureEvalAudioEnabled");
    return captureEvalAudio;
  }
  void purgeStreamChunksIfNeeded() override { note("purgeStreamChunksIfNeeded"); }
  void purgeExpiredFailureAudio() override { note("purgeExpiredFailureAudio"); }
  void warmAudioHardwareWithoutRecording() override { note("warmAudioHardwareWithoutRecording"); }
  void pruneRetainedHotkeyAudioIfNeeded() override { note("pruneRetainedHotkeyAudioIfNeeded"); }
  void setupMenu() override { note("setupMenu"); }
  // Any state other than idle or recording is written as "processing". The status item argument is
  // ignored.
  void applyMenuBarSymbol(const std::shared_ptr<platform::app::StatusItem>&, MenuBarState state) override {
    note("applyMenuBarSymbol", {state == MenuBarState::idle        ? "idle"
                                : state == MenuBarState::recording ? "recording"
                                                                   : "processing"});
  }
  // `std::to_string` prints six decimals, so a level of 0.5 is recorded as "0.500000".
  void updateCaptureSignal(double level) override { note("updateCaptureSignal", {std::to_string(level)}); }
  PasteAttemptResult pasteWithResult(const std::string& text, std::optional<int32_t> targetPID,
                                     const std::string& targetBundleID, const std::string& runID) override {
    // An absent target process is written as "none", so no PID and PID 0 stay distinguishable
    // ("none" versus "0").
    note("pasteWithResult", {text, targetPID ? std::to_string(*targetPID) : "none", targetBundleID, runID});
    return pasteResult;
  }
  bool sendCommandZ(std::optional<int32_t> targetPID, const std::string& targetBundleID) override {
    note("sendCommandZ", {targetPID ? std::to_string(*targetPID) : "none", targetBundleID});
    return commandZSent;
  }
  void playPasteDoneSound() override { note("playPasteDoneSound"); }
  void runHUDPreview() override { note("runHUDPreview"); }
  void runOnboardingPreview(const std::string& directory) override { note("runOnboardingPreview", {directory}); }
  void presentOnboardingIfPermissionsMissing() override {
    note("presentOnboardingIfPermissionsMissing");
    if (opensOnboarding) {
      // Stands for an open window: a non-null handle that is never used.
      static char token;
      // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing.
      // Resetting or replacing the controller therefore never deletes `token`, and its static
      // lifetime keeps the address valid across calls.
      shell.onboardingController =
          std::shared_ptr<OnboardingWindowController>(std::shared_ptr<void>(), reinterpret_cast<OnboardingWindowController*>(&token));
    }
  }
  void maybePromptDiagnosticsConsentOnce() override { note("maybePromptDiagnosticsConsentOnce"); }
  void ensureLaunchAtLoginDefaultOn() override { note("ensureLaunchAtLoginDefaultOn"); }
  // Booleans are recorded as the words "true" and "false" so they compare as plain strings.
  void refreshPermissions(bool requestKeyboard) override {
    note("refreshPermissions", {requestKeyboard ? "true" : "false"});
  }
  void registerHotKey() override { note("registerHotKey"); }
  void stopSlowProcessingFeedback() override { note("stopSlowProcessingFeedback"); }
  void warmWhisperSidecarIfNeeded() override { note("warmWhisperSidecarIfNeeded"); }
  void warmNativeASRServerIfNeeded() override { note("warmNativeASRServerIfNeeded"); }
  void registerNativeASRWarmupObservers() override { note("registerNativeASRWarmupObservers"); }
  void scheduleEnglishStreamWarmup(const std::string& reason, bool force, int retryCount) override {
    note("scheduleEnglishStreamWarmup", {reason, force ? "true" : "false", std::to_string(retryCount)});
  }
  void warmHindiStreamSidecarIfNeeded() override { note("warmHindiStreamSidecarIfNeeded"); }
  void pingKestrowWarmup(const std::string& reason) override { note("pingKestrowWarmup", {reason}); }
  void stopLivePartialTimer() override { note("stopLivePartialTimer"); }
  void stopDictationAndTranscribe() override { note("stopDictationAndTranscribe"); }
  void stopMeetingRecordingAndTranscribe() override { note("stopMeetingRecordingAndTranscribe"); }
  std::optional<platform::app::AccessibilityElement> focusedTextElement() override {
    note("focusedTextElement");
    return focusedElement;
  }
  void startEnglishStreamIfNeeded(const ActiveRun& run) override { note("startEnglishStreamIfNeeded", {run.runID}); }
  void startHindiStreamIfNeeded(const ActiveRun& run) override { note("startHindiStreamIfNeeded", {run.runID}); }
  void startLivePartialTimerIfNeeded(const ActiveRun& run) override {
    note("startLivePartialTimerIfNeeded", {run.runID});
  }
  void captureEditForLearningIfNeeded() override { note("captureEditForLearningIfNeeded"); }
  void enableManualAccessibility(int32_t pid, const std::string& runID) override {
    note("enableManualAccessibility", {std::to_string(pid), runID});
  }
  void scheduleCorrectionCapture(const std::string& runID, const std::string& pastedText,
                                 const std::optional<platform::app::AccessibilityElement>& element) override {
    // "element" is recorded only when the optional holds an element that also tests true. An empty
    // optional and a false element both record "none".
    note("scheduleCorrectionCapture", {runID, pastedText, element && *element ? "element" : "none"});
  }
  void finish(const ActiveRun& run, platform::WallClock::time_point audioSavedAt, const PassResult& result) override {
    note("finish", {run.runID});
    // Kept in full after the note, so the run's other fields and the result can be checked beyond
    // the runID recorded in `calls`.
    finished.push_back(Finished{run, audioSavedAt, result});
  }
  std::optional<std::filesystem::path> retainAudioForDebugIfNeeded(const ActiveRun& run,
                                                                   const std::string& reason) override {
    note("retainAudioForDebugIfNeeded", {run.runID, reason});
    return retainedAudio;
  }
  void cleanupAudioIfNeeded(const std::filesystem::path& audioURL) override {
    note("cleanupAudioIfNeeded", {audioURL.string()});
  }
  std::vector<ApprovedPhraseFixEntry> approvedPhraseFixes() override {
    note("approvedPhraseFixes");
    return phraseFixes;
  }

 private:
  // The default argument lets operations without arguments record an empty list. Both the name and
  // the arguments are moved into the new Call.
  void note(std::string name, std::vector<std::string> arguments = {}) {
    calls.push_back(Call{std::move(name), std::move(arguments)});
  }
};

}  // namespace parlowen::testing
