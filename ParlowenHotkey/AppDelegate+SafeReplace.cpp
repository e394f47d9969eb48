// Swapping a pasted draft for a refined text, only while the field provably
// still holds the draft where it was put; the undo-and-repaste path of the
// structure pass; the undo keystroke; and a pass's copy offer.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkey/HistoryEntry.hpp"
#include "ParlowenHotkeyCore/DraftReplacementStrategyPolicy.hpp"
#include "ParlowenHotkeyCore/FriendlyRewritePolicy.hpp"
#include "ParlowenHotkeyCore/SafeDraftReplacementPolicy.hpp"
#include "Platform/Text/Text.hpp"

namespace parlowen {

namespace {

// Wait after activating the target before checking that it really is frontmost.
constexpr auto activationPause = std::chrono::milliseconds(100);
constexpr auto recheckPause = std::chrono::milliseconds(50);
constexpr auto undoToPastePause = std::chrono::milliseconds(50);
// After the undo is posted, input seen within this many seconds counts as synthetic.
constexpr double syntheticUndoWindowSeconds = 0.35;

// Lengths and locations are counted in UTF-16 units, the units of the accessibility text ranges
// used here.
int64_t utf16Units(const std::string& text) { return static_cast<int64_t>(platform::text::utf16Length(text)); }

}  // namespace

// Runs a chain of checks, and each failing check ends the attempt with its own reason. The draft
// is replaced by pasting over a selected range, or, with V2 on, by setting the whole field value.
SafeReplaceAttempt AppDelegate::replaceDraftIfUnchanged(
    const std::string& draft, const std::string& final, std::optional<int32_t> targetPID,
    const std::string& targetBundleID, const std::optional<platform::app::AccessibilityElement>& cachedFocusedElement,
    const std::string& runID, const std::string& action) {
  auto& accessibility = *services_.accessibility;
  auto& workspace = *services_.workspace;
  platform::Clock& clock = services_.clock();
  SafeReplaceAttempt attempt;
  // Every outcome: one event whose fields grow with each step reached.
  const auto outcome = [&](bool replaced, std::string reason) {
    attempt.replaced = replaced;
    attempt.reason = std::move(reason);
    EventFields fields{{"run_id", runID},
                       {"action", action},
                       {"replaced", attempt.replaced},
                       {"reason", attempt.reason},
                       {"draft_chars", utf16Units(draft)},
                       {"final_chars", utf16Units(final)},
                       {"focused_role", attempt.focusedRole},
                       {"focused_source", attempt.focusedSource}};
    // Optional fields are written only once their step has been reached.
    if (attempt.valueLength) fields["value_chars"] = *attempt.valueLength;
    if (attempt.selectedLocation) {
      fields["selected_location"] = *attempt.selectedLocation;
      fields["selected_length"] = attempt.selectedLength.value_or(0);
    }
    if (attempt.replacementLocation) {
      fields["replacement_location"] = *attempt.replacementLocation;
      fields["replacement_length"] = attempt.replacementLength.value_or(0);
    }
    appendNativeEvent("safe_replace_attempt", fields);
    return attempt;
  };

  // Without accessibility trust nothing is activated or read.
  if (!accessibility.isProcessTrusted(true)) return outcome(false, "accessibility_unavailable");
  if (!targetPID) return outcome(false, "target_missing");
  const int32_t pid = *targetPID;
  const auto target = workspace.runningApplication(pid);
  if (!target) return outcome(false, "target_missing");
  // An empty `targetBundleID` skips both bundle checks.
  if (!targetBundleID.empty() && target->bundleIdentifier != targetBundleID) {
    return outcome(false, "target_bundle_mismatch");
  }
  // Activation may not take effect, so after the pause the frontmost app is checked again.
  workspace.activateIgnoringOtherApps(pid);
  clock.sleep(activationPause);
  const auto front = workspace.frontmostApplication();
  if (!front || front->pid != pid) return outcome(false, "frontmost_mismatch");
  if (!targetBundleID.empty() && front->bundleIdentifier != targetBundleID) {
    return outcome(false, "frontmost_bundle_mismatch");
  }

  // The cached element is passed in for the lookup, and the source it reports is recorded.
  const auto found = focusedTextElementWithSource(cachedFocusedElement);
  if (!found.element) return outcome(false, "focused_element_missing");
  const platform::app::AccessibilityElement element = *found.element;
  attempt.focusedSource = found.source;
  attempt.focusedRole = axStringAttribute(element, platform::app::axattribute::role).value_or("");
  const auto value = axStringValue(element);
  if (!value) return outcome(false, "value_unavailable");
  attempt.valueLength = utf16Units(*value);
  const auto selection = axSelectedRange(element);
  if (!selection) return outcome(false, "selected_range_unavailable");
  attempt.selectedLocation = selection->location;
  attempt.selectedLength = selection->length;

  // The policy works out, from the field value, the current selection and the draft, which range
  // holds the draft; with no range, its reason becomes the outcome.
  const SafeDraftReplacementDecision decision =
      SafeDraftReplacementPolicy::replacementDecision(*value, selection->location, selection->length, draft);
  if (!decision.range) return outcome(false, decision.reason);
  const platform::app::TextRange16 range{decision.range->location, decision.range->length};
  attempt.replacementLocation = range.location;
  attempt.replacementLength = range.length;

  // Puts back the selection the user had before the attempt.
  const auto restoreSelection = [&] { accessibility.setSelectedRange(element, *selection); };
  if (const int code = accessibility.setSelectedRange(element, range); code != platform::app::axerror::success) {
    // The accessibility error code is appended to the reason, for example code 5 gives
    // "set_selected_range_failed_5".
    return outcome(false, "set_selected_range_failed_" + std::to_string(code));
  }

  // The selection is read back to confirm that the field really took the new range.
  const auto readBack = axSelectedRange(element);
  if (readBack && *readBack == range) {
    clock.sleep(recheckPause);
    const auto valueNow = axStringValue(element);
    // After the pause the value is checked again with the caret at the end of the chosen range and
    // length 0, so an edit made in the meantime aborts the attempt before anything is pasted.
    if (!valueNow ||
        !SafeDraftReplacementPolicy::replacementDecision(*valueNow, range.location + range.length, 0, draft).range) {
      restoreSelection();
      return outcome(false, "field_changed_before_paste");
    }
    const PasteAttemptResult paste = pasteWithResult(final, pid, targetBundleID, "");
    // A paste that recommends a copy fallback counts as failed.
    if (!paste.pasted || paste.copyFallbackRecommended) return outcome(false, "paste_failed");
    // On success the policy's reason is reported.
    return outcome(true, decision.reason);
  }

  // The selection did not take: from here the selection read back is reported.
  attempt.selectedLocation = readBack ? std::optional<int64_t>(readBack->location) : std::nullopt;
  attempt.selectedLength = readBack ? std::optional<int64_t>(readBack->length) : std::nullopt;
  // The V2 flag defaults off. The whole field is replaced only when the strategy says so, the
  // value is settable, the field still equals the draft exactly, `setValue` succeeds, and reading
  // the field back gives `final`.
  if (runtimeFlag("PARLOWEN_HOTKEY_SAFE_REPLACE_V2", false)) {
    const auto strategy = DraftReplacementStrategyPolicy::strategy(
        "selection_readback_mismatch", *value, draft, final, targetBundleID, 0, false, true,
        DraftReplacementStrategyPolicy::defaultMaxSecondsAfterPaste);
    if (strategy.kind() == DraftReplacementStrategy::Kind::wholeFieldReplace) {
      const auto settable = accessibility.isAttributeSettable(element, platform::app::axattribute::value);
      if (settable.ok() && *settable.value && axStringValue(element) == draft &&
          accessibility.setValue(element, final) == platform::app::axerror::success &&
          axStringValue(element) == final) {
        return outcome(true, "v2_whole_field_replace");
      }
    }
  }
  // In every other case the original selection is restored.
  restoreSelection();
  return outcome(false, "selection_readback_mismatch");
}

// Falls back to undoing the draft with Command-Z and pasting the final text. This happens only
// when V2 is on, its strategy picks undo-and-repaste, and the optimistic flag is on; otherwise
// `replacement` is returned unchanged.
SafeReplaceAttempt AppDelegate::optimisticStructureReplaceIfAllowed(const std::string& draft, const std::string& final,
                                                                    const SafeReplaceAttempt& replacement,
                                                                    const ActiveRun& run,
                                                                    platform::WallClock::time_point pasteEndedAt) {
  platform::Clock& clock = services_.clock();
  // Seconds since the draft's paste ended, passed to the strategy and logged rounded.
  const double secondsAfterPaste = std::chrono::duration<double>(clock.now() - pasteEndedAt).count();
  // Without the key watch nothing tells whether the user typed since the
  // paste: an undo could take back the user's own edit, so count it as input.
  const bool keyWatchInstalled = shell.eventTap != nullptr;
  const bool userInputAfterPaste =
      !keyWatchInstalled || (shell.lastUserInputAt && *shell.lastUserInputAt > pasteEndedAt);
  // The structure pass counts as safe only when the friendly rewrite applies, no protected work
  // term is dropped, and both texts agree on having Indic or Arabic script.
  const bool structureSafe = FriendlyRewritePolicy::shouldUse(draft, final) &&
                             droppedProtectedWorkTerms(draft, final).empty() &&
                             hasIndicOrArabicScript(draft) == hasIndicOrArabicScript(final);
  bool allowed = false;
  if (runtimeFlag("PARLOWEN_HOTKEY_SAFE_REPLACE_V2", false)) {
    const auto strategy = DraftReplacementStrategyPolicy::strategy(
        replacement.reason, std::nullopt, draft, final, run.targetBundleID, secondsAfterPaste, userInputAfterPaste,
        structureSafe,
        envDouble("PARLOWEN_HOTKEY_SAFE_REPLACE_V2_MAX_SECONDS", DraftReplacementStrategyPolicy::defaultMaxSecondsAfterPaste,
                  0));
    allowed = strategy.kind() == DraftReplacementStrategy::Kind::undoRepaste;
  }
  // The optimistic flag defaults on, but it matters only once the strategy has allowed the undo.
  if (!allowed || !runtimeFlag("PARLOWEN_HOTKEY_OPTIMISTIC_STRUCTURE_REPLACE", true)) return replacement;

  SafeReplaceAttempt attempt;
  attempt.focusedSource = "optimistic_keyboard";
  if (sendCommandZ(run.targetPID, run.targetBundleID)) {
    clock.sleep(undoToPastePause);
    const PasteAttemptResult paste = pasteWithResult(final, run.targetPID, run.targetBundleID, "");
    attempt.replaced = paste.pasted && !paste.copyFallbackRecommended;
    attempt.reason = attempt.replaced ? "optimistic_undo_paste" : "optimistic_paste_failed";
  } else {
    // No undo went out: pasting now would put the text beside the draft.
    attempt.reason = "optimistic_undo_failed";
  }
  // The event carries an empty focused role, since no element is read on this path.
  appendNativeEvent("safe_replace_attempt", {{"run_id", run.runID},
                                             {"action", std::string("structure")},
                                             {"replaced", attempt.replaced},
                                             {"reason", attempt.reason},
                                             {"draft_chars", utf16Units(draft)},
                                             {"final_chars", utf16Units(final)},
                                             {"focused_role", std::string()},
                                             {"focused_source", attempt.focusedSource},
                                             {"seconds_after_paste", roundedToThousandths(secondsAfterPaste)}});
  return attempt;
}

// Applies the same target, bundle and frontmost checks as `replaceDraftIfUnchanged` before any
// keystroke.
bool AppDelegate::sendCommandZ(std::optional<int32_t> targetPID, const std::string& targetBundleID) {
  auto& workspace = *services_.workspace;
  if (!services_.accessibility->isProcessTrusted(true) || !targetPID) return false;
  const auto target = workspace.runningApplication(*targetPID);
  if (!target || (!targetBundleID.empty() && target->bundleIdentifier != targetBundleID)) return false;
  workspace.activateIgnoringOtherApps(*targetPID);
  services_.clock().sleep(activationPause);
  const auto front = workspace.frontmostApplication();
  if (!front || front->pid != *targetPID) return false;
  if (!targetBundleID.empty() && front->bundleIdentifier != targetBundleID) return false;
  // The ignore window is set before the keystroke is posted, so the event tap does not take this
  // Command-Z as user input; it lasts 0.35 s from now.
  shell.ignoreSyntheticInputUntil =
      services_.clock().now() + std::chrono::duration_cast<platform::WallClock::duration>(
                                    std::chrono::duration<double>(syntheticUndoWindowSeconds));
  // True only when the undo keystroke really went out.
  return services_.keys->postKeyStroke(platform::app::keycode::z, platform::app::modifier::command);
}

void AppDelegate::showBackgroundCopyFallbackIfNeeded(const std::string& text, bool draftWasPasted,
                                                     bool replacementSucceeded) {
  // When neither the draft was pasted nor the replacement succeeded, the text is offered for
  // copying in an 8-second HUD.
  if (!draftWasPasted && !replacementSucceeded) {
    showHUD(transcriptPreview(text), "", "COPY", PWTheme::mint, std::nullopt, 8.0, text);
    return;
  }
  // Otherwise a lingering "WORK" HUD that carries no copy text is hidden.
  if (!shell.hudCopyText && shell.hudStateLabel && shell.hudStateLabel->text == "WORK") hideHUD();
}

}  // namespace parlowen
