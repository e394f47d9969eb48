#pragma once

#include "ParlowenHotkeyCore/PasteTargeting.hpp"

namespace parlowen {

/// What a paste achieved. A paste counts as landed only when `pasted` is
/// true and `copyFallbackRecommended` false; every early exit gives the
/// default value.
struct PasteAttemptResult {
  bool pasted = false;  ///< the paste keystroke was posted to the target
  PasteVerificationStatus verification = PasteVerificationStatus::failed;
  bool copyFallbackRecommended = true;
  bool operator==(const PasteAttemptResult&) const = default;
};

}  // namespace parlowen
