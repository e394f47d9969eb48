#pragma once

// Searching text for other text up to canonical equivalence, with the place
// of the match in the searched text.

#include "Platform/Text/Text.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::text {

/// The byte range of the first occurrence of `needle` in `haystack` that
/// starts at or after byte offset `from`, matching whole grapheme clusters up
/// to canonical equivalence ("é" finds "e\u0301"; "e" is not found in
/// "e\u0301"). Absent for an empty needle or when there is no occurrence.
std::optional<TextRange> findCanonically(std::string_view haystack, std::string_view needle, std::size_t from = 0);

}  // namespace platform::text
