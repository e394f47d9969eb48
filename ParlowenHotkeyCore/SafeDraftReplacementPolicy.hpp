#pragma once

#include <optional>
#include <string>

namespace parlowen {

/// A range of UTF-16 code units, as the Accessibility interface gives them.
struct UTF16Range {
  long location = 0;
  long length = 0;
  bool operator==(const UTF16Range&) const = default;
};

/// Where a pasted draft lies in a field's value, or why no safe range exists.
struct SafeDraftReplacementDecision {
  std::optional<UTF16Range> range;
  std::string reason;
  bool operator==(const SafeDraftReplacementDecision&) const = default;
};

/// Finds the pasted draft in the focused field's value, using the field's
/// selection or cursor. Positions count UTF-16 code units; text compares up
/// to canonical equivalence.
namespace SafeDraftReplacementPolicy {

SafeDraftReplacementDecision replacementDecision(const std::string& value, long selectedLocation, long selectedLength,
                                                 const std::string& draft);
std::optional<UTF16Range> replacementRange(const std::string& value, long selectedLocation, long selectedLength,
                                           const std::string& draft);

}  // namespace SafeDraftReplacementPolicy

}  // namespace parlowen
