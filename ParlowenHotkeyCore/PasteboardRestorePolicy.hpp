#pragma once

#include "ParlowenHotkeyCore/PasteTargeting.hpp"

namespace parlowen {

namespace PasteboardRestorePolicy {
/// Seconds until the pasteboard's earlier contents are put back.
double delay(PasteVerificationStatus verification, bool copyFallbackRecommended);
}  // namespace PasteboardRestorePolicy

}  // namespace parlowen
