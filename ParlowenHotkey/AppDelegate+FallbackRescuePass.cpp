// The fallback rescue pass: for a dictation that came back empty or nearly
// so, the runtime's ordinary dictation runs on the recording again, and the
// rescued text either replaces the pasted draft or is pasted itself.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkey/KestrowCommands.hpp"
#include "Platform/Text/Text.hpp"

namespace parlowen {

namespace {

/// The first `count` Unicode scalars of `text`.
std::string firstScalarsOfRescueError(std::string_view text, std::size_t count) {
  const std::u32string scalars = platform::text::decode(text);
  if (scalars.size() <= count) return std::string(text);
  return platform::text::encode(std::u32string_view(scalars).substr(0, count));
}

int64_t characterCountOfRescueText(std::string_view text) {
  return static_cast<int64_t>(platform::text::graphemeCount(text));
}

}  // namespace

PassResult AppDelegate::fallbackRescue(const ActiveRun& run) {
  return runToolPass(run, kestrow::dictateAudioArguments(run.audioURL), {}, " rescue path produced no text.");
}

void AppDelegate::finishFallbackRescue(const BackgroundPolishInputs& job, const PassResult& result) {
  const ActiveRun& run = job.run;
  const DictationPayload& draft = job.draftPayload;
  const auto& rescued = result.payload;
  const bool noSpeech = rescued && isNoSpeechPayload(*rescued);

  if (!rescued || noSpeech || !shouldUseFallbackRescue(draft.text, rescued->text)) {
    if (result.error && !result.error->empty()) {
      appendNativeEvent("fallback_rescue_error",
                        EventFields{{"run_id", run.runID},
                                    {"error", firstScalarsOfRescueError(*result.error, 600)},
                                    {"draft_chars", characterCountOfRescueText(draft.text)},
                                    {"final_chars", rescued ? characterCountOfRescueText(rescued->text) : int64_t{-1}},
                                    {"audio_path", run.audioURL.string()}});
    }
    const std::string errorType = result.error ? "fallback_rescue_error" : noSpeech ? "blank_or_no_speech" : "";
    appendHotkeyHistory(run, rescued ? rescued : std::optional<DictationPayload>(draft), "fallback_rescue_skipped",
                        errorType, job.audioSavedAt, result.startedAt, result.endedAt, std::nullopt, std::nullopt,
                        std::nullopt, noSpeech, std::nullopt);
    hideWorkingHUDUnlessCopyOffer();
    endBackgroundPass(run);
    return;
  }

  const std::string& text = rescued->text;
  const bool draftBlank = platform::text::trimmed(draft.text).empty();
  // A draft whose paste keystroke went out but was never verified may well
  // stand in the field: pasting the rescued text beside it would duplicate
  // the dictation, so it is swapped like a pasted draft. Only a draft that
  // is not in the field is pasted; any other refusal keeps the text for the
  // user to copy. A draft never posted is pasted, whatever the field holds.
  bool replace = job.draftWasPasted && !draftBlank;
  std::optional<SafeReplaceAttempt> attempt;
  if (!replace && !draftBlank && job.draftPasteKeystrokePosted) {
    attempt = replaceDraftIfUnchanged(draft.text, text, run.targetPID, run.targetBundleID, run.focusedElement,
                                      run.runID, "fallbackRescue");
    replace = attempt->replaced || attempt->reason != "draft_not_found";
  }

  if (replace) {
    if (!attempt) {
      attempt = replaceDraftIfUnchanged(draft.text, text, run.targetPID, run.targetBundleID, run.focusedElement,
                                        run.runID, "fallbackRescue");
    }
    appendHotkeyHistory(run, rescued, attempt->replaced ? "fallback_rescue_replaced" : "fallback_rescue_saved",
                        attempt->replaced ? "" : "safe_replace_" + attempt->reason, job.audioSavedAt,
                        result.startedAt, result.endedAt, job.pasteEndedAt, services_.clock().now(), std::nullopt,
                        false, attempt->replaced);
    pipeline.latestTranscript = text;
    refreshVisibleHistoryWindow();
    if (attempt->replaced) {
      hideHUD();
    } else {
      // A pasted draft only hides the working HUD; an unverified one offers the text.
      showBackgroundCopyFallbackIfNeeded(text, job.draftWasPasted, false);
    }
  } else {
    const Date pasteStartedAt = services_.clock().now();
    const PasteAttemptResult paste = pasteWithResult(text, run.targetPID, run.targetBundleID, run.runID);
    const bool landed = paste.pasted && !paste.copyFallbackRecommended;
    appendHotkeyHistory(run, rescued, landed ? "fallback_rescue_pasted" : "fallback_rescue_saved",
                        landed ? "" : "safe_paste_unavailable", job.audioSavedAt, result.startedAt, result.endedAt,
                        pasteStartedAt, services_.clock().now(), std::nullopt, false, landed);
    pipeline.latestTranscript = text;
    refreshVisibleHistoryWindow();
    if (landed) {
      hideHUD();
      playPasteDoneSound();
    } else {
      showBackgroundCopyFallbackIfNeeded(text, job.draftWasPasted, false);
    }
  }
  endBackgroundPass(run);
}

bool AppDelegate::shouldUseFallbackRescue(const std::string& draft, const std::string& final) {
  const std::string d = platform::text::trimmed(draft);
  const std::string f = platform::text::trimmed(final);
  if (f.empty() || f == d) return false;
  if (d.empty()) return true;
  const int64_t dw = wordCount(d);
  if (dw >= 6 && wordCount(f) < dw / 2) return false;
  const auto dc = static_cast<int64_t>(platform::text::graphemeCount(d));
  const auto fc = static_cast<int64_t>(platform::text::graphemeCount(f));
  if (dc < 40 ? fc < 20 : fc < dc / 2) return false;
  return droppedProtectedWorkTerms(d, f).empty();
}

}  // namespace parlowen
