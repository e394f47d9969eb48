/*
 * Edit distance over user-perceived characters: the text is split into grapheme clusters, each
 * non-ASCII cluster is NFC-normalised, and the template distance compares the clusters.
 */
#include "Sonavek/ASR/CustomVocabulary/StringUtils.hpp"

#include "Platform/Text/Text.hpp"

namespace sonavek::StringUtils {

std::vector<std::string> comparableCharacters(std::string_view text) {
  std::vector<std::string> characters = platform::text::graphemes(text);
  for (auto& character : characters) {
    // Pure ASCII is already in its composed form.
    const bool ascii = std::all_of(character.begin(), character.end(), [](char c) { return (c & 0x80) == 0; });
    if (!ascii) character = platform::text::nfc(character);
  }
  return characters;
}

int levenshteinDistance(std::string_view a, std::string_view b) {
  // Example: "cafe" against "café" is 1, one substituted cluster, whether the é is one precomposed
  // code point or e plus a combining mark.
  return levenshteinDistance(comparableCharacters(a), comparableCharacters(b));
}

}  // namespace sonavek::StringUtils
