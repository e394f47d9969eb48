/*
 * Classifies a paste target from its accessibility role and capabilities, and answers per-app
 * questions by checking membership in fixed bundle-ID sets that are built on first use. confidence
 * and shouldAttemptPaste agree with each other: a paste is skipped only when the target is
 * blocked. The copy-fallback decision combines that confidence with the verification result and
 * the target's set memberships.
 */
#include "ParlowenHotkeyCore/PasteFocusHeuristics.hpp"

#include "ParlowenHotkeyCore/Settings.hpp"

#include <set>

namespace parlowen {

namespace PasteFocusHeuristics {

namespace {

using Set = std::set<std::string, std::less<>>;

// Built once on first use (thread-safe static initialisation), read-only after.
const Set& obviouslyNonEditableRoles() {
  static const Set set{"AXButton", "AXCheckBox", "AXImage", "AXMenuBar", "AXMenuItem",
                       "AXPopUpButton", "AXRadioButton", "AXTable", "AXToolbar", "AXWindow"};
  return set;
}
const Set& electronManualAccessibilityBundleIDs() {
  static const Set set{"com.anthropic.claudefordesktop", "com.openai.codex"};
  return set;
}
const Set& optimisticUnverifiedPasteBundleIDs() {
  static const Set set{"com.google.Chrome", "com.openai.codex"};
  return set;
}
const Set& highRiskUnverifiedPasteBundleIDs() {
  static const Set set{"com.anthropic.claudefordesktop"};
  return set;
}
const Set& trustedUnverifiableEditorBundleIDs() {
  static const Set set{};
  return set;
}

/// The trimmed role, absent when there is none or it is blank.
std::optional<std::string> trimmedRole(const std::optional<std::string>& role) {
  if (!role) return std::nullopt;
  // Trimming lets " AXButton " still match the non-editable roles.
  std::string t = Settings::trimmed(*role);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

PasteTargetConfidence confidence(const std::optional<std::string>& role, bool selectedRangeAvailable, bool valueIsSettable) {
  // A readable selection or a settable value wins even when the role is listed as non-editable,
  // and this function never returns noTarget.
  if (selectedRangeAvailable || valueIsSettable) return PasteTargetConfidence::editable;
  const auto r = trimmedRole(role);
  if (!r) return PasteTargetConfidence::ambiguous;
  return obviouslyNonEditableRoles().contains(*r) ? PasteTargetConfidence::blocked : PasteTargetConfidence::ambiguous;
}

bool shouldAttemptPaste(const std::optional<std::string>& role, bool selectedRangeAvailable, bool valueIsSettable) {
  if (selectedRangeAvailable || valueIsSettable) return true;
  const auto r = trimmedRole(role);
  return !r || !obviouslyNonEditableRoles().contains(*r);
}

bool shouldOfferCopyFallback(PasteTargetConfidence confidence, PasteVerificationStatus verification,
                             const std::string& targetBundleID) {
  const bool optimistic = optimisticUnverifiedPasteBundleIDs().contains(targetBundleID);
  // With no target, the fallback is offered unless the app is in the optimistic set, whatever the
  // verification result.
  if (confidence == PasteTargetConfidence::noTarget) return !optimistic;
  switch (verification) {
    case PasteVerificationStatus::verified: return false;
    case PasteVerificationStatus::failed: return true;
    case PasteVerificationStatus::unverified:
      if (optimistic) return false;
      // Unverified pastes offer the fallback for non-editable targets, and for high-risk apps even
      // when the target is editable.
      return confidence != PasteTargetConfidence::editable || highRiskUnverifiedPasteBundleIDs().contains(targetBundleID);
  }
  // Reached only for a verification value outside the declared cases.
  return true;
}

bool shouldOfferCopyFallback(PasteTargetConfidence confidence, PasteVerificationStatus verification) {
  return shouldOfferCopyFallback(confidence, verification, "");
}

bool needsManualAccessibility(const std::string& targetBundleID) {
  return electronManualAccessibilityBundleIDs().contains(targetBundleID);
}

bool trustsUnverifiedPaste(const std::string& targetBundleID) {
  return trustedUnverifiableEditorBundleIDs().contains(targetBundleID);
}

std::optional<double> minimumVerificationTimeout(const std::string& targetBundleID) {
  // The 1.0 minimum applies only to apps that need manual accessibility and are not also in the
  // optimistic set; an app in both sets gets no minimum.
  if (!electronManualAccessibilityBundleIDs().contains(targetBundleID)) return std::nullopt;
  if (optimisticUnverifiedPasteBundleIDs().contains(targetBundleID)) return std::nullopt;
  return 1.0;
}

double activationSettleDelay(const std::string& targetBundleID) {
  // High-risk apps wait 0.35 instead of 0.2 for activation to settle.
  return highRiskUnverifiedPasteBundleIDs().contains(targetBundleID) ? 0.35 : 0.2;
}

}  // namespace PasteFocusHeuristics

}  // namespace parlowen
