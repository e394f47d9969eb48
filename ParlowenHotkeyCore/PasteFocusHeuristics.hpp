#pragma once

#include "ParlowenHotkeyCore/PasteTargeting.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace parlowen {

/// Rules for pasting into the focused element of another application, with
/// the applications that behave differently named by bundle identifier.
namespace PasteFocusHeuristics {

PasteTargetConfidence confidence(const std::optional<std::string>& role, bool selectedRangeAvailable, bool valueIsSettable);
bool shouldAttemptPaste(const std::optional<std::string>& role, bool selectedRangeAvailable, bool valueIsSettable);
bool shouldOfferCopyFallback(PasteTargetConfidence confidence, PasteVerificationStatus verification,
                             const std::string& targetBundleID);
bool shouldOfferCopyFallback(PasteTargetConfidence confidence, PasteVerificationStatus verification);
bool needsManualAccessibility(const std::string& targetBundleID);
bool trustsUnverifiedPaste(const std::string& targetBundleID);
/// Seconds the verification must at least wait for this application.
std::optional<double> minimumVerificationTimeout(const std::string& targetBundleID);
/// Seconds to let a re-activated application become frontmost.
double activationSettleDelay(const std::string& targetBundleID);

}  // namespace PasteFocusHeuristics

}  // namespace parlowen
