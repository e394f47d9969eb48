#pragma once

// Cuts text into chunks the Supertonic-3 models can read: at paragraph
// breaks, then (only where a piece is still too long) at sentence ends, then
// at commas, then between words, packing the pieces of each level greedily
// back together up to the limit. Counts are in characters (grapheme
// clusters). Nothing here fails; a single word longer than the limit stays
// one chunk.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonavek::Supertonic3TextChunker {

/// Compared case-sensitively as suffixes of a sentence candidate: no
/// sentence ends after these.
inline constexpr std::array<std::string_view, 21> abbreviations{
    "Dr.", "Mr.", "Mrs.", "Ms.", "Prof.", "Sr.", "Jr.", "St.", "Ave.", "Rd.", "Blvd.",
    "Dept.", "Inc.", "Ltd.", "Co.", "Corp.", "etc.", "vs.", "i.e.", "e.g.", "Ph.D."};

/// Chunks trimmed of white space and never empty; none for blank text.
std::vector<std::string> chunk(std::string_view text, int64_t maxLen);
/// Pieces between blank lines (untrimmed); never empty.
std::vector<std::string> splitParagraphs(std::string_view text);
/// Sentences with their trailing white space; never empty.
std::vector<std::string> splitSentences(std::string_view text);
void packSentences(std::string_view text, int64_t maxLen, std::vector<std::string>& chunks);
void packCommas(std::string_view text, int64_t maxLen, std::vector<std::string>& chunks);
void packWords(std::string_view text, int64_t maxLen, std::vector<std::string>& chunks);

}  // namespace sonavek::Supertonic3TextChunker
