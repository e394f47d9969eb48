/*
 * Chooses a second route for replacing a pasted draft after the in-place route failed, and gives
 * each outcome a log label. strategy first applies the refusals shared by every failure reason:
 * empty texts, a no-op rewrite, unsafe structure, user input and the time budget. It then maps the
 * failure reason to undo-and-repaste for listed bundle IDs, to a whole-field replace when the
 * field holds exactly the draft, or to a named refusal. Refusals carry their own label, and the
 * other kinds have fixed labels.
 */
#include "ParlowenHotkeyCore/DraftReplacementStrategyPolicy.hpp"

#include "Platform/Text/Text.hpp"

#include <cmath>
#include <set>

namespace parlowen {

namespace text = platform::text;

std::string DraftReplacementStrategy::reasonLabel() const {
  switch (kind_) {
    case Kind::axSelectionRange: return "v2_ax_selection_range";
    case Kind::wholeFieldReplace: return "v2_whole_field_replace";
    case Kind::refuse: return reason_;
    case Kind::undoRepaste: return "v2_undo_repaste";
  }
  // Reached only for a kind value outside the enumerators.
  return reason_;
}

bool DraftReplacementStrategyPolicy::isUndoRepasteBundleID(const std::string& bundleID) {
  static const std::set<std::string, std::less<>> undoRepasteBundleIDs{"com.openai.codex", "com.google.Chrome"};
  // Exact, case-sensitive match against the fixed list, so any other bundle ID makes the caller
  // refuse the undo route.
  return undoRepasteBundleIDs.contains(bundleID);
}

namespace {

/// Within 0 to max, both ends included; not a number is outside.
bool withinBudget(double seconds, double maxSeconds) { return seconds >= 0 && seconds <= maxSeconds; }

}  // namespace

DraftReplacementStrategy DraftReplacementStrategyPolicy::strategy(
    const std::string& failureReason, const std::optional<std::string>& value, const std::string& draft,
    const std::string& final, const std::string& targetBundleID, double secondsAfterPaste, bool userInputAfterPaste,
    bool structureSafe, double maxSecondsAfterPaste) {
  using S = DraftReplacementStrategy;
  if (text::trimmed(draft).empty()) return S::refuse("v2_empty_draft");
  if (text::trimmed(final).empty()) return S::refuse("v2_empty_final");
  // A draft that already equals the final text needs no replacement.
  if (text::canonicallyEqual(draft, final)) return S::refuse("v2_noop_rewrite");
  if (!structureSafe) return S::refuse("v2_not_structure_safe");
  if (userInputAfterPaste) return S::refuse("v2_user_input_after_paste");
  // Example: with the 8 s default, 8.0 s is allowed, while 8.1 s, a negative time or NaN is
  // refused.
  if (!withinBudget(secondsAfterPaste, maxSecondsAfterPaste)) return S::refuse("v2_outside_time_budget");

  if (failureReason == "focused_element_missing" || failureReason == "value_unavailable" ||
      failureReason == "selected_range_unavailable") {
    // For these three reasons only undo-and-repaste can be chosen, and only for a listed bundle
    // ID.
    return isUndoRepasteBundleID(targetBundleID) ? S::undoRepaste() : S::refuse("v2_undo_bundle_not_trusted");
  }
  if (failureReason == "selection_readback_mismatch") {
    if (!value) return S::refuse("v2_value_unavailable");
    if (text::canonicallyEqual(*value, draft)) {
      // The range starts at 0 and covers the whole value in UTF-16 units, so a 12-unit value gives
      // {0, 12}.
      return S::wholeFieldReplace(UTF16Range{0, static_cast<long>(text::utf16Length(*value))});
    }
    return S::refuse("v2_value_not_exactly_draft");
  }
  if (failureReason == "draft_not_found") return S::refuse("v2_draft_absent_never_escalate");
  if (failureReason == "multiple_draft_matches") return S::refuse("v2_ambiguous_draft_never_escalate");
  if (failureReason == "selection_not_draft" || failureReason == "invalid_selection" || failureReason == "empty_draft") {
    return S::refuse("v2_policy_refusal_not_escalatable");
  }
  // Any reason not named above is refused, so an unlisted failure reason never escalates.
  return S::refuse("v2_unescalatable_reason");
}

}  // namespace parlowen
