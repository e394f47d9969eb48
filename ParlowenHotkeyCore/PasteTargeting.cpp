/*
 * Maps each confidence and verification value to a fixed lowercase name, matching the header
 * comments; noTarget is written as no_target.
 */
#include "ParlowenHotkeyCore/PasteTargeting.hpp"

namespace parlowen {

std::string_view name(PasteTargetConfidence confidence) {
  switch (confidence) {
    case PasteTargetConfidence::editable: return "editable";
    case PasteTargetConfidence::ambiguous: return "ambiguous";
    case PasteTargetConfidence::blocked: return "blocked";
    case PasteTargetConfidence::noTarget: return "no_target";
  }
  // Reached only when the value is none of the listed enumerators, because the switch returns for
  // every one of them.
  return "";
}

std::string_view name(PasteVerificationStatus status) {
  switch (status) {
    case PasteVerificationStatus::verified: return "verified";
    case PasteVerificationStatus::failed: return "failed";
    case PasteVerificationStatus::unverified: return "unverified";
  }
  return "";
}

}  // namespace parlowen
