// The finalizer pass: the runtime's tool transcribes the whole recording once
// more, and a text that passes the acceptance rule replaces the pasted draft
// through the safe replacement. Also the job runner that every background
// pass shares, and the table of jobs it fills.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkey/KestrowCommands.hpp"
#include "Platform/Text/Text.hpp"

namespace parlowen {

namespace fs = std::filesystem;

// Wraps one pass into a table job. The job runs `work`, then returns a completion that calls the
// `finish` member with copies of the inputs and the result. Because of those copies, the
// completion can run after the caller's inputs have gone.
AppDelegate::BackgroundPolishJob AppDelegate::backgroundPassJob(BackgroundPassWork work, BackgroundPassFinish finish) {
  return [work = std::move(work), finish](AppDelegate& delegate, const BackgroundPolishInputs& inputs) {
    PassResult result = work(delegate, inputs);
    return BackgroundPolishCompletion([inputs, result = std::move(result), finish](AppDelegate& self) {
      (self.*finish)(inputs, result);
    });
  };
}

// Fills the job table with one entry per action. finish() treats a missing or empty entry as a
// pass that is switched off, so a pass can take over a dictation only after this has run.
void AppDelegate::registerBackgroundPassJobs() {
  using A = BackgroundPolishAction;
  auto& jobs = localServices.backgroundPolishJobs;
  jobs[A::finalizer] = backgroundPassJob(
      [](AppDelegate& d, const BackgroundPolishInputs& in) { return d.finalize(in.run); }, &AppDelegate::finishFinalizer);
  jobs[A::fallbackRescue] =
      backgroundPassJob([](AppDelegate& d, const BackgroundPolishInputs& in) { return d.fallbackRescue(in.run); },
                        &AppDelegate::finishFallbackRescue);
  jobs[A::termPolish] = backgroundPassJob(
      [](AppDelegate& d, const BackgroundPolishInputs& in) { return d.termPolish(in.run, in.draftPayload); },
      &AppDelegate::finishTermPolish);
  jobs[A::structure] = backgroundPassJob(
      [](AppDelegate& d, const BackgroundPolishInputs& in) { return d.structure(in.draftPayload); },
      &AppDelegate::finishStructure);
  jobs[A::processSecondPass] = backgroundPassJob(
      [](AppDelegate& d, const BackgroundPolishInputs& in) { return d.processSecondPass(in.run, in.draftPayload); },
      &AppDelegate::finishProcessSecondPass);
  jobs[A::hindiPolish] = backgroundPassJob(
      [](AppDelegate& d, const BackgroundPolishInputs& in) { return d.hindiPolish(in.run, in.draftPayload, in.force); },
      &AppDelegate::finishHindiPolish);
}

// Times the tool and leaves exactly one of `payload` and `error` set. A nonzero exit gives an
// error. A zero exit whose output fails to parse, or whose text trims to empty, also gives an
// error, made of the app name plus `noTextError`.
PassResult AppDelegate::runToolPass(const ActiveRun& run, const std::vector<std::string>& arguments,
                                    const std::map<std::string, std::string>& environmentOverrides,
                                    const std::string& noTextError) {
  // A long recording takes the tool longer: its limit grows with the clip.
  const double limit = kestrow::toolTimeLimitSeconds(childProcessTimeLimitSeconds(), audioDurationSeconds(run.audioURL));
  PassResult result;
  result.startedAt = services_.clock().now();
  const ProcessResult child = runKestrowTool(arguments, environmentOverrides, limit);
  result.endedAt = services_.clock().now();
  if (child.status != 0) {
    // The error is stderr, or stdout when stderr is empty.
    result.error = child.stderrText.empty() ? child.stdoutText : child.stderrText;
    return result;
  }
  auto payload = parsePayload(child.stdoutText);
  if (payload && !platform::text::trimmed(payload->text).empty()) {
    result.payload = std::move(payload);
  } else {
    result.error = globals_.appName + noTextError;
  }
  return result;
}

// The finalizer differs from the rescue only in its arguments and in environment overrides built
// from the local service base URL.
PassResult AppDelegate::finalize(const ActiveRun& run) {
  return runToolPass(run, kestrow::finalizeAudioArguments(run.audioURL),
                     kestrow::finalizeOverrides(globals_.localServices.kestrowBaseURL()), " finalizer produced no text.");
}

void AppDelegate::finishFinalizer(const BackgroundPolishInputs& job, const PassResult& result) {
  const ActiveRun& run = job.run;
  const auto& payload = result.payload;
  const bool noSpeech = payload && isNoSpeechPayload(*payload);
  // The finalizer text is used only if it exists, is not a no-speech payload, and passes the
  // acceptance rule. Anything else falls to the skipped row below.
  if (payload && !noSpeech && shouldUseFinalizer(job.draftPayload.text, payload->text)) {
    showBackgroundPolishHUD(BackgroundPolishAction::finalizer, run);
    const SafeReplaceAttempt attempt =
        replaceDraftIfUnchanged(job.draftPayload.text, payload->text, run.targetPID, run.targetBundleID,
                                run.focusedElement, run.runID, "finalizer");
    // A refused replacement is still saved to history, with its reason prefixed "safe_replace_".
    appendHotkeyHistory(run, payload, attempt.replaced ? "finalizer_replaced" : "finalizer_saved",
                        attempt.replaced ? "" : "safe_replace_" + attempt.reason, job.audioSavedAt, result.startedAt,
                        result.endedAt, job.pasteEndedAt, services_.clock().now(), std::nullopt, false,
                        attempt.replaced);
    pipeline.latestTranscript = payload->text;
    refreshVisibleHistoryWindow();
    if (attempt.replaced) {
      hideHUD();
    } else {
      showBackgroundCopyFallbackIfNeeded(payload->text, job.draftWasPasted, false);
      // This notification is opt-in and is off unless the runtime flag is set.
      if (runtimeFlag("PARLOWEN_HOTKEY_NOTIFY_FINALIZER", false)) {
        services_.notifier->deliver(globals_.appName + " final text saved",
                                    "A better local finalizer result is in history.");
      }
    }
  } else {
    // An error outranks no-speech. With neither, the error type is empty.
    const std::string errorType = result.error ? "finalizer_error" : noSpeech ? "blank_or_no_speech" : "";
    // When the pass produced no payload, the row records the draft instead.
    appendHotkeyHistory(run, payload ? payload : std::optional<DictationPayload>(job.draftPayload),
                        "finalizer_skipped", errorType, job.audioSavedAt, result.startedAt, result.endedAt,
                        std::nullopt, std::nullopt, std::nullopt, noSpeech, std::nullopt);
    hideWorkingHUDUnlessCopyOffer();
  }
  // Both branches end the pass, which clears the finalizing flag and deletes the clip if needed.
  endBackgroundPass(run);
}

// Worked examples of the rejection rules. A draft of 7 words with a final of 2 words is rejected.
// A draft of 12 words with a final of 3 words is rejected, since 3 < 12/3 = 4. A draft of 90
// characters with a final of 29 is rejected, since 29 < 30. An empty draft skips every length
// rule, because its counts are zero, and also skips the script rule.
bool AppDelegate::shouldUseFinalizer(const std::string& draft, const std::string& final) {
  const std::string d = platform::text::trimmed(draft);
  const std::string f = platform::text::trimmed(final);
  if (f.empty() || f == d) return false;
  const int64_t dw = wordCount(d);
  const int64_t fw = wordCount(f);
  if (dw >= 6 && dw <= 8 && fw <= 2) return false;
  if (dw >= 9 && fw < dw / 3) return false;
  const auto dc = static_cast<int64_t>(platform::text::graphemeCount(d));
  const auto fc = static_cast<int64_t>(platform::text::graphemeCount(f));
  if (dc >= 40 && fc < dc / 3) return false;
  if (!droppedProtectedWorkTerms(d, f).empty()) return false;
  // A final that brings Indic or Arabic script into a draft that had none is accepted only when
  // the environment flag allows it.
  if (!d.empty() && hasIndicOrArabicScript(f) && !hasIndicOrArabicScript(d)) {
    return envFlag("PARLOWEN_HOTKEY_ALLOW_MIXED_SCRIPT_REPLACE", false);
  }
  return true;
}

// Every finish path of a background pass ends here. This puts the menu bar back to idle and
// releases the clip the pass was holding.
void AppDelegate::endBackgroundPass(const ActiveRun& run) {
  localServices.isFinalizing = false;
  applyMenuBarSymbol(shell.statusItem, MenuBarState::idle);
  cleanupAudioIfNeeded(run.audioURL);
}

void AppDelegate::hideWorkingHUDUnlessCopyOffer() {
  // The HUD is hidden only while it shows the "WORK" state with no copy text, so a copy offer
  // stays on screen.
  if (!shell.hudCopyText && shell.hudStateLabel && shell.hudStateLabel->text == "WORK") hideHUD();
}

void AppDelegate::refreshVisibleHistoryWindow() {
  if (history.historyWindow && history.historyWindow->isVisible()) refreshHistoryTextView();
}

}  // namespace parlowen
