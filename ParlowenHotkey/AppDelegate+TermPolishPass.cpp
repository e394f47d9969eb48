// The term polish pass: the runtime's tool re-reads the recording with the
// pasted draft beside it (a draft file next to the recording) and repairs
// misheard names and spelled-out terms; an accepted text replaces the draft.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkey/KestrowCommands.hpp"
#include "ParlowenHotkeyCore/TermPolishPolicy.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Text/Text.hpp"

#include <system_error>

namespace parlowen {

namespace fs = std::filesystem;

// replace_extension supplies the dot itself. "clip.wav" becomes "clip.draft.txt", and a path with
// no extension gains ".draft.txt".
fs::path AppDelegate::termPolishDraftFile(const fs::path& audioURL) {
  fs::path file = audioURL;
  return file.replace_extension("draft.txt");
}

// If the draft cannot be written, the pass fails at once with equal start and end times and the
// tool is never run. finishTermPolish still removes any draft file.
PassResult AppDelegate::termPolish(const ActiveRun& run, const DictationPayload& draftPayload) {
  const fs::path draftFile = termPolishDraftFile(run.audioURL);
  try {
    platform::files::writeAtomically(draftFile, draftPayload.text);
  } catch (const std::exception& e) {
    PassResult failed;
    failed.startedAt = failed.endedAt = services_.clock().now();
    failed.error = "Could not save term polish draft: " + platform::describeException(e);
    return failed;
  }
  // The draft file stays until the completion, which removes it on every path.
  return runToolPass(run, kestrow::termPolishAudioArguments(run.audioURL, draftFile), {},
                     " term polish produced no text.");
}

void AppDelegate::finishTermPolish(const BackgroundPolishInputs& job, const PassResult& result) {
  const ActiveRun& run = job.run;
  const DictationPayload& draft = job.draftPayload;
  const auto& polished = result.payload;
  // The polished text is used only when all four tests pass: it exists, it is not a no-speech
  // result, the policy accepts it over the draft, and it drops none of the draft's protected work
  // terms.
  const bool noSpeech = polished && isNoSpeechPayload(*polished);
  if (polished && !noSpeech && TermPolishPolicy::shouldUse(draft.text, polished->text) &&
      droppedProtectedWorkTerms(draft.text, polished->text).empty()) {
    showBackgroundPolishHUD(BackgroundPolishAction::termPolish, run);
    // The replacement goes ahead only where the field still holds the pasted draft. When it does
    // not, the history row is "term_polish_saved" with the replace's reason appended to
    // "safe_replace_".
    const SafeReplaceAttempt attempt = replaceDraftIfUnchanged(
        draft.text, polished->text, run.targetPID, run.targetBundleID, run.focusedElement, run.runID, "termPolish");
    appendHotkeyHistory(run, polished, attempt.replaced ? "term_polish_replaced" : "term_polish_saved",
                        attempt.replaced ? "" : "safe_replace_" + attempt.reason, job.audioSavedAt, result.startedAt,
                        result.endedAt, job.pasteEndedAt, services_.clock().now(), std::nullopt, false,
                        attempt.replaced);
    // The polished text becomes the latest transcript even when it could not be placed, so a later
    // copy gives the repaired text.
    pipeline.latestTranscript = polished->text;
    refreshVisibleHistoryWindow();
    if (attempt.replaced) {
      hideHUD();
    } else {
      showBackgroundCopyFallbackIfNeeded(polished->text, job.draftWasPasted, false);
    }
  } else {
    // A pass error outranks no-speech. A text refused by the policy or the protected-term check
    // leaves the error type empty.
    const std::string errorType = result.error ? "term_polish_error" : noSpeech ? "blank_or_no_speech" : "";
    // The skipped row records the polished payload when there is one, and the draft otherwise.
    appendHotkeyHistory(run, polished ? polished : std::optional<DictationPayload>(draft), "term_polish_skipped",
                        errorType, job.audioSavedAt, result.startedAt, result.endedAt, std::nullopt, std::nullopt,
                        std::nullopt, noSpeech, std::nullopt);
    hideWorkingHUDUnlessCopyOffer();
  }
  // Errors from the removal are ignored, since the file may never have been written.
  std::error_code ignored;
  fs::remove(termPolishDraftFile(run.audioURL), ignored);
  endBackgroundPass(run);
}

}  // namespace parlowen
