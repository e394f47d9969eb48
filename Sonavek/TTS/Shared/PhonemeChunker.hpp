#pragma once

// Long phoneme strings cut into pieces a synthesis model accepts.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonavek::PhonemeChunker {

/// Characters after which a piece may end besides white space: , . ; : ! ?
/// … (U+2026) and — (U+2014). Built once; safe from any thread.
const std::set<std::string, std::less<>>& defaultBoundaryPunctuation();

/// `text` cut into pieces of at most `maxLength` characters (grapheme
/// clusters), in order, each trimmed of white space and none empty. A text
/// that fits comes back whole; a longer one is cut just after the last white
/// space or member of `boundaryPunctuation` before the limit (never after the
/// first character of a piece), else at the limit, splitting a word. Throws
/// std::invalid_argument when `maxLength` is below 1.
std::vector<std::string> chunk(std::string_view text, int maxLength,
                               const std::set<std::string, std::less<>>& boundaryPunctuation);

}  // namespace sonavek::PhonemeChunker
