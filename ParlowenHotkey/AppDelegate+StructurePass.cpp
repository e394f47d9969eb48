// The structure pass: the rule-based light rewrite of the exact text that was
// pasted, swapped in through the safe replacement when it is accepted. Local
// string work only: no server, no child process.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkeyCore/FriendlyRewritePolicy.hpp"

#include <cmath>

namespace parlowen {

// Times the rule-based rewrite with the app clock. When nothing changed, the result has timestamps
// but no payload; `finishStructure` treats that as skipped.
PassResult AppDelegate::structure(const DictationPayload& draftPayload) {
  PassResult result;
  result.startedAt = services_.clock().now();
  const FriendlyRewriteResult rewrite = FriendlyRewritePolicy::rewrite(draftPayload.text);
  result.endedAt = services_.clock().now();
  if (!rewrite.changed) return result;

  // The new payload keeps the draft's raw text, engine, fallback reason and quality. Only the
  // text, processor, route, timing and structure markers are new.
  DictationPayload structured;
  structured.rawText = draftPayload.rawText;
  structured.text = rewrite.text;
  structured.engine = draftPayload.engine;
  structured.processor = "structure";
  structured.fallbackReason = draftPayload.fallbackReason;
  structured.quality = draftPayload.quality;
  LooseList rules;
  for (const auto& rule : rewrite.rules) rules.emplace_back(rule);
  structured.quality["structure_rules"] = LooseValue(std::move(rules));
  structured.quality["structure_changed"] = LooseValue(true);
  structured.quality["structure_input"] = LooseValue("exact_pasted_text");
  const double seconds = std::chrono::duration<double>(result.endedAt - result.startedAt).count();
  // Milliseconds rounded to three decimals, for example 0.0125 s becomes 12.5, rounds to 13, and
  // ends as 0.013.
  structured.seconds = std::round(seconds * 1000) / 1000;  // halves away from zero
  structured.route = "structure";
  structured.safeUpdate = true;
  result.payload = std::move(structured);
  return result;
}

void AppDelegate::finishStructure(const BackgroundPolishInputs& job, const PassResult& result) {
  const ActiveRun& run = job.run;
  const DictationPayload& draft = job.draftPayload;
  const auto& structured = result.payload;
  // Acceptance needs all four checks: speech present, the policy's approval, no protected work
  // terms dropped, and the same script family. For example, a draft with Indic or Arabic script
  // and a rewrite without it is rejected.
  const bool accepted = structured && !isNoSpeechPayload(*structured) &&
                        FriendlyRewritePolicy::shouldUse(draft.text, structured->text) &&
                        droppedProtectedWorkTerms(draft.text, structured->text).empty() &&
                        hasIndicOrArabicScript(draft.text) == hasIndicOrArabicScript(structured->text);
  if (accepted) {
    // The first attempt replaces the draft only if the text on screen still matches it; the
    // optimistic attempt is used only after that fails.
    const SafeReplaceAttempt first = replaceDraftIfUnchanged(draft.text, structured->text, run.targetPID,
                                                             run.targetBundleID, run.focusedElement, run.runID,
                                                             "structure");
    SafeReplaceAttempt outcome = first;
    if (!first.replaced) {
      const SafeReplaceAttempt second =
          optimisticStructureReplaceIfAllowed(draft.text, structured->text, first, run, job.pasteEndedAt);
      if (second.replaced) outcome = second;
    }
    // When nothing was replaced, the history reason uses the first attempt's reason, even if a
    // second attempt was made.
    appendHotkeyHistory(run, structured, outcome.replaced ? "structure_replaced" : "structure_saved",
                        outcome.replaced ? "" : "safe_replace_" + first.reason, job.audioSavedAt, result.startedAt,
                        result.endedAt, job.pasteEndedAt, services_.clock().now(), std::nullopt, false,
                        outcome.replaced);
    pipeline.latestTranscript = structured->text;
    refreshVisibleHistoryWindow();
    // Only the optimistic undo-paste path offers UNDO, carrying the draft text and target app so
    // it can be restored.
    if (outcome.replaced && outcome.reason == "optimistic_undo_paste") {
      // The draft was undone and the structured text pasted blind: offer the way back.
      showHUD("Structured", "", "UNDO", PWTheme::mint, std::nullopt, 4.0, std::nullopt, draft.text, run.targetPID,
              run.targetBundleID);
    } else if (outcome.replaced) {
      hideHUD();
    } else {
      showBackgroundCopyFallbackIfNeeded(structured->text, job.draftWasPasted, false);
    }
  } else {
    // A skipped pass logs the structured payload when there is one, otherwise the draft.
    appendHotkeyHistory(run, structured ? structured : std::optional<DictationPayload>(draft), "structure_skipped", "",
                        job.audioSavedAt, result.startedAt, result.endedAt, std::nullopt, std::nullopt, std::nullopt,
                        false, std::nullopt);
    hideWorkingHUDUnlessCopyOffer();
  }
  // Both branches end the background pass for this run.
  endBackgroundPass(run);
}

}  // namespace parlowen
