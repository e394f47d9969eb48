#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace parlowen {

/// The outcome of one attempt to swap a pasted draft for a refined text in
/// the target's field. Lengths and locations are UTF-16 units, the units of
/// the accessibility text attributes.
struct SafeReplaceAttempt {
  bool replaced = false;
  /// The reason word of the outcome ("unique_draft_match", "draft_not_found", ...).
  std::string reason;
  /// The element's role, or "" when none was read.
  std::string focusedRole;
  /// Where the element came from ("system_focused", "cached_start_focus",
  /// "optimistic_keyboard", ...), or "".
  std::string focusedSource;
  std::optional<int64_t> valueLength;
  std::optional<int64_t> selectedLocation;
  std::optional<int64_t> selectedLength;
  std::optional<int64_t> replacementLocation;
  std::optional<int64_t> replacementLength;

  bool operator==(const SafeReplaceAttempt&) const = default;
};

}  // namespace parlowen
