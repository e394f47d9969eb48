#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonavek {

/// The StyleTTS2 voice's symbol table: 177 symbols, each an extended
/// grapheme cluster, whose position is its id. The apostrophe followed by
/// U+0329 is one symbol (id 174), the plain apostrophe another (175). Built
/// once; safe from any thread.
struct StyleTTS2TextCleaner {
  static constexpr std::string_view padSymbol = "$";
  /// The 16 characters of ids 1 to 16, the blank last.
  static const std::string& punctuation();
  static const std::string& letters();
  static const std::string& ipaLetters();
  /// The pad symbol, the punctuation, the letters and the IPA letters, split
  /// into grapheme clusters.
  static const std::vector<std::string>& symbols();
  /// Each symbol to its position in `symbols()`.
  static const std::unordered_map<std::string, int32_t>& dictionary();
  static size_t vocabularySize() { return symbols().size(); }

  /// The id of each character of `text` found in the table (others are
  /// skipped silently), after a leading pad id 0 when `prependPad`.
  static std::vector<int32_t> encode(std::string_view text, bool prependPad);
};

}  // namespace sonavek
