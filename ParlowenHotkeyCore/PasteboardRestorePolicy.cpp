/*
 * Chooses how long to wait before putting the earlier pasteboard contents back: 8 seconds when the
 * paste was not verified or a copy fallback is offered, otherwise 0.75 seconds.
 */
#include "ParlowenHotkeyCore/PasteboardRestorePolicy.hpp"

namespace parlowen {

namespace PasteboardRestorePolicy {
double delay(PasteVerificationStatus verification, bool copyFallbackRecommended) {
  return (verification != PasteVerificationStatus::verified || copyFallbackRecommended) ? 8.0 : 0.75;
}
}  // namespace PasteboardRestorePolicy


}  // namespace parlowen
