#pragma once

#include <string_view>

namespace parlowen {

/// How far the focused element can be trusted to take pasted text.
enum class PasteTargetConfidence { editable, ambiguous, blocked, noTarget };

/// What the check after a paste found.
enum class PasteVerificationStatus { verified, failed, unverified };

/// "editable", "ambiguous", "blocked", "no_target".
std::string_view name(PasteTargetConfidence confidence);
/// "verified", "failed", "unverified".
std::string_view name(PasteVerificationStatus status);

}  // namespace parlowen
