#include "ParlowenHotkeyCore/SafeDraftReplacementPolicy.hpp"

#include "Platform/Text/CanonicalSearch.hpp"
#include "Platform/Text/Text.hpp"

namespace parlowen::SafeDraftReplacementPolicy {

namespace text = platform::text;

namespace {

/// The text of a UTF-16 range of `value` (already known to lie within it);
/// absent when an end falls between the two halves of a surrogate pair, as
/// such a piece of a character equals no draft.
std::optional<std::string> slice16(const std::string& value, long location, long length) {
  const text::TextRange units{static_cast<std::size_t>(location), static_cast<std::size_t>(location + length)};
  const auto bytes = text::utf16RangeToByteRange(value, units);
  if (text::byteRangeToUtf16Range(value, bytes) != units) return std::nullopt;
  return value.substr(bytes.begin, bytes.length());
}

bool sliceEquals(const std::string& value, long location, long length, const std::string& draft) {
  const auto slice = slice16(value, location, length);
  return slice && text::canonicallyEqual(*slice, draft);
}

UTF16Range toUTF16(const std::string& value, text::TextRange bytes) {
  const auto r = text::byteRangeToUtf16Range(value, bytes);
  return {static_cast<long>(r.begin), static_cast<long>(r.length())};
}

}  // namespace

SafeDraftReplacementDecision replacementDecision(const std::string& value, long selectedLocation, long selectedLength,
                                                 const std::string& draft) {
  if (draft.empty()) return {std::nullopt, "empty_draft"};
  const long valueLength = static_cast<long>(text::utf16Length(value));
  // Compared without adding, so that no pair of lengths can overflow.
  if (selectedLocation < 0 || selectedLength < 0 || selectedLocation > valueLength ||
      selectedLength > valueLength - selectedLocation) {
    return {std::nullopt, "invalid_selection"};
  }
  if (selectedLength > 0) {
    if (sliceEquals(value, selectedLocation, selectedLength, draft)) {
      return {UTF16Range{selectedLocation, selectedLength}, "selected_draft_match"};
    }
    return {std::nullopt, "selection_not_draft"};
  }
  const long draftLength = static_cast<long>(text::utf16Length(draft));
  if (selectedLocation >= draftLength && sliceEquals(value, selectedLocation - draftLength, draftLength, draft)) {
    return {UTF16Range{selectedLocation - draftLength, draftLength}, "cursor_suffix_match"};
  }
  const auto first = text::findCanonically(value, draft);
  if (!first) return {std::nullopt, "draft_not_found"};
  // The second search starts after the first occurrence: an overlapping one is not counted.
  if (first->end >= value.size() || !text::findCanonically(value, draft, first->end)) {
    return {toUTF16(value, *first), "unique_draft_match"};
  }
  return {std::nullopt, "multiple_draft_matches"};
}

std::optional<UTF16Range> replacementRange(const std::string& value, long selectedLocation, long selectedLength,
                                           const std::string& draft) {
  return replacementDecision(value, selectedLocation, selectedLength, draft).range;
}

}  // namespace parlowen::SafeDraftReplacementPolicy
