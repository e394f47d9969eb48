#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::desktop {

/// AT-SPI counts text positions in characters (code points); the
/// accessibility interface counts UTF-16 units, where a character beyond the
/// Basic Multilingual Plane counts two. Both conversions read the UTF-8 text
/// the positions are in; a malformed byte counts as one character.
namespace accessibletext {

/// Characters in `text`.
int64_t characterCount(std::string_view text);

/// The UTF-16 position of character position `characters` (clamped to the text).
int64_t utf16Offset(std::string_view text, int64_t characters);

/// The character position of UTF-16 position `units`; none when it lies
/// outside the text or between the two halves of a surrogate pair.
std::optional<int64_t> characterOffset(std::string_view text, int64_t units);

}  // namespace accessibletext
}  // namespace platform::desktop
