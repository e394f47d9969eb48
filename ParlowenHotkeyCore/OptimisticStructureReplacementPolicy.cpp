/*
 * Every condition must hold: a structure action whose safe-replace check failed because no focused
 * element was found, a target app trusted for unverified pastes, a time since the paste within 0
 * to the maximum inclusive, structure marked safe, no user input since the paste, and a non-blank
 * draft and final that differ canonically. A NaN time fails both bounds.
 */
#include "ParlowenHotkeyCore/OptimisticStructureReplacementPolicy.hpp"

#include "ParlowenHotkeyCore/PasteFocusHeuristics.hpp"
#include "Platform/Text/Text.hpp"

namespace parlowen {

namespace text = platform::text;

bool OptimisticStructureReplacementPolicy::shouldAttempt(const std::string& action, const std::string& safeReplaceReason,
                                                         const std::string& targetBundleID, double secondsAfterPaste,
                                                         const std::string& draft, const std::string& final,
                                                         bool structureSafe, bool userInputAfterPaste,
                                                         double maxSecondsAfterPaste) {
  return action == "structure" && safeReplaceReason == "focused_element_missing" &&
         PasteFocusHeuristics::trustsUnverifiedPaste(targetBundleID) &&
         secondsAfterPaste >= 0 && secondsAfterPaste <= maxSecondsAfterPaste && structureSafe && !userInputAfterPaste &&
         !text::trimmed(draft).empty() && !text::trimmed(final).empty() && !text::canonicallyEqual(draft, final);
}

}  // namespace parlowen
