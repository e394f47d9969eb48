// The end of a dictation on the main loop: the recognition result is pasted,
// offered for copying, handed to the rescue or finalizer pass, or explained;
// one history row, the HUD, the clip kept or deleted, and back to rest.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkey/HistoryEntry.hpp"
#include "ParlowenHotkeyCore/HUDSignalStylePolicy.hpp"

namespace parlowen {

namespace {

constexpr const char* nothingPasted = "Nothing pasted. The clip is in history.";

}  // namespace

// The checks run in this order: no payload, retryable empty, rescue wanted, no speech, blocked
// transcript, then paste. Each early branch writes one history row, shows its HUD, returns to
// rest, and deletes the clip.
void AppDelegate::finish(const ActiveRun& run, platform::WallClock::time_point audioSavedAt, const PassResult& result) {
  const std::string& appName = globals_.appName;
  const auto notify = [&](const std::string& titleSuffix, const std::string& text) {
    services_.notifier->deliver(appName + titleSuffix, text);
  };
  // One history row of an outcome without a paste.
  const auto record = [&](const std::string& status, const std::string& errorType,
                          const std::optional<std::filesystem::path>& retained, bool blankOrNoSpeech) {
    // These rows have no paste times and are always marked not pasted.
    appendHotkeyHistory(run, result.payload, status, errorType, audioSavedAt, result.startedAt, result.endedAt,
                        std::nullopt, std::nullopt, retained, blankOrNoSpeech, false);
  };
  const auto refreshVisibleHistory = [&] {
    if (history.historyWindow && history.historyWindow->isVisible()) refreshHistoryTextView();
  };
  const auto returnToRest = [&] {
    // This clears the transcribing state, so it must run on every path, including those where a
    // pass was handed the run.
    pipeline.isTranscribing = false;
    stopSlowProcessingFeedback();
    // An error text, even beside a payload, leaves the attention glyph.
    applyMenuBarSymbol(shell.statusItem, result.error ? MenuBarState::recording : MenuBarState::idle);
    updateMenuState();
  };
  const auto lowQuality = [&] {
    showHUD("Low quality capture", nothingPasted, "SKIP", PWTheme::amber, std::nullopt, 2.5);
  };

  if (!result.payload) {
    notify(" transcription failed", result.error.value_or("Unknown error"));
    record("failed", "asr_error", retainAudioForDebugIfNeeded(run, "asr_error"), false);
    showHUD("Transcription failed", "Saved failure details in history.", "FAIL", PWTheme::coral, std::nullopt, 3.0);
    refreshVisibleHistory();
    returnToRest();
    cleanupAudioIfNeeded(run.audioURL);
    return;
  }
  const DictationPayload& payload = *result.payload;
  // The flag is set here but never cleared in this method.
  if (HUDSignalStylePolicy::isDualLanguageRoute(payload.route)) shell.hudDualLanguageRoute = true;

  // The rescue or the finalizer takes the dictation over instead of a paste,
  // without the selection's gate. Until a pass has its job there is nothing
  // to hand over, and finishing goes on as if the pass were switched off.
  const BackgroundPolishInputs passInputs{run, payload, audioSavedAt, result.endedAt, false, false, false};
  // Returns false and changes nothing when the action has no job or an empty one. Otherwise it
  // marks the app as finalizing and shows the processing glyph before submitting, and returns
  // whatever the submission returns.
  const auto startPassInsteadOfPaste = [&](BackgroundPolishAction action, const BackgroundPolishInputs& inputs) {
    const auto job = localServices.backgroundPolishJobs.find(action);
    if (job == localServices.backgroundPolishJobs.end() || !job->second) return false;
    localServices.isFinalizing = true;
    applyMenuBarSymbol(shell.statusItem, MenuBarState::processing);
    // The finalizer keeps the "Working" HUD already shown.
    if (action == BackgroundPolishAction::fallbackRescue) showBackgroundPolishHUD(action, inputs.run);
    return submitBackgroundPolishJob(action, inputs);
  };
  // The rescue is tried first, then the finalizer. If neither starts, control falls through to the
  // checks below with the "Working" HUD still shown.
  if (isRetryableEmptyPayload(payload, run.audioURL)) {
    showHUD("Working", "Trying local rescue path.", "WORK", PWTheme::amber, std::nullopt, 8.0);
    if (runtimeFlag("PARLOWEN_HOTKEY_FALLBACK_RESCUE", true) && shouldRunFallbackRescue(payload, run.audioURL) &&
        startPassInsteadOfPaste(BackgroundPolishAction::fallbackRescue, passInputs)) {
      returnToRest();
      return;
    }
    if (runtimeFlag("PARLOWEN_HOTKEY_FINALIZER", true) && shouldRunFinalizer(payload) &&
        startPassInsteadOfPaste(BackgroundPolishAction::finalizer, passInputs)) {
      returnToRest();
      return;
    }
  }

  // Reaching this point with the rescue still wanted means the rescue flag is off or its job could
  // not start, so the dictation is recorded as blocked.
  if (shouldRunFallbackRescue(payload, run.audioURL)) {
    showHUD("Working", "Running full local pass.", "WORK", PWTheme::amber, std::nullopt, 10.0);
    if (runtimeFlag("PARLOWEN_HOTKEY_FALLBACK_RESCUE", true) && shouldRunFallbackRescue(payload, run.audioURL) &&
        startPassInsteadOfPaste(BackgroundPolishAction::fallbackRescue, passInputs)) {
      returnToRest();
      return;
    }
    record("blocked_low_quality", "fallback_rescue_unavailable",
           retainAudioForDebugIfNeeded(run, "fallback_rescue_unavailable"), false);
    lowQuality();
    refreshVisibleHistory();
    returnToRest();
    cleanupAudioIfNeeded(run.audioURL);
    return;
  }

  if (isNoSpeechPayload(payload)) {
    const auto retained = retainAudioForDebugIfNeeded(run, "no_speech");
    const auto silent = payload.quality.find("audio_probably_silent");
    // The clip counts as too quiet only when the quality map holds the key, its value is a bool,
    // and that bool is true. An absent or non-bool entry gives "heard no speech".
    const bool tooQuiet = silent != payload.quality.end() && silent->second.asBool() && *silent->second.asBool();
    notify(tooQuiet ? " mic input too low" : " heard no speech", "Nothing pasted.");
    record("no_speech", tooQuiet ? "mic_input_too_low" : "blank_or_no_speech", retained, true);
    showHUD(tooQuiet ? "Mic input too low" : "No speech detected", nothingPasted, "SKIP", PWTheme::amber,
            std::nullopt, 2.5);
    refreshVisibleHistory();
    returnToRest();
    cleanupAudioIfNeeded(run.audioURL);
    return;
  }

  if (isBlockedTranscriptionPayload(payload)) {
    record("blocked_low_quality", "low_quality_transcript", retainAudioForDebugIfNeeded(run, "low_quality"), false);
    lowQuality();
    refreshVisibleHistory();
    returnToRest();
    cleanupAudioIfNeeded(run.audioURL);
    return;
  }

  platform::Clock& clock = services_.clock();
  const auto pasteStartedAt = clock.now();
  const PasteAttemptResult paste = pasteWithResult(payload.text, run.targetPID, run.targetBundleID, run.runID);
  const auto pasteEndedAt = clock.now();
  // A paste that went through but recommends the copy fallback counts as unverified. For example,
  // pasted=true with the fallback recommended gives "paste_unverified", and pasted=false gives
  // "paste_target_error".
  const bool success = paste.pasted && !paste.copyFallbackRecommended;
  std::string errorType;
  std::optional<std::filesystem::path> retained;
  if (!success) {
    errorType = paste.pasted ? "paste_unverified" : "paste_target_error";
    retained = retainAudioForDebugIfNeeded(run, errorType);
  }
  appendHotkeyHistory(run, payload, success ? "paste_attempted" : "copy_fallback", errorType, audioSavedAt,
                      result.startedAt, result.endedAt, pasteStartedAt, pasteEndedAt, retained, false, success);
  pipeline.latestTranscript = payload.text;

  bool passStarted = false;
  if (success) {
    // The pasted text is remembered for learning only when the run knew its focused element.
    if (run.focusedElement) {
      pipeline.learnPastedText = payload.text;
      pipeline.learnPastedElement = run.focusedElement;
    }
    updateMenuState();
    hideHUD();
    playPasteDoneSound();
    refreshVisibleHistory();
    // Focus is read again after the paste so the background pass works on the element that now
    // holds the text. If none is found, the run's original element is kept.
    const auto focused = focusedTextElement();
    appendNativeEvent("post_paste_focus_cached", {{"run_id", run.runID}, {"available", focused.has_value()}});
    ActiveRun handedOn = run;
    if (focused) handedOn.focusedElement = focused;
    passStarted = startBackgroundPolishIfNeeded(handedOn, payload, audioSavedAt, pasteEndedAt, true, std::nullopt,
                                                paste.pasted);
  } else {
    updateMenuState();
    // The full text is passed as the copy text, so the HUD offers it for eight seconds.
    showHUD(transcriptPreview(payload.text), "", "COPY", PWTheme::mint, std::nullopt, 8.0, payload.text);
    // The "paste skipped" notification is sent only when nothing was pasted. An unverified paste
    // just shows the copy HUD.
    if (!paste.pasted) notify(" paste skipped", "The original target app was no longer available.");
    passStarted = startBackgroundPolishIfNeeded(run, payload, audioSavedAt, pasteEndedAt, false, std::nullopt,
                                                paste.pasted);
  }
  returnToRest();
  // A started pass still needs the clip.
  if (!passStarted) cleanupAudioIfNeeded(run.audioURL);
}

}  // namespace parlowen
