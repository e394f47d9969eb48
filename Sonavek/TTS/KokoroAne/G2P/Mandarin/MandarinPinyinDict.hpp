#pragma once

#include "Platform/Core/Error.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace sonavek {

/// The Mandarin pronunciation dictionary: readings of single characters
/// ("pinyin_single.bin") and of phrases ("pinyin_phrases.bin"). Readings are
/// kept as stored; the driver parses them.
///
/// Single-character file, records to the end (integers little-endian):
/// code point u32, count u8, then per reading a length u8 and UTF-8 bytes.
/// Phrase file: phrase length u16, the phrase's UTF-8 bytes, count u8, then
/// the syllables as the readings above. A later record replaces an earlier.
struct MandarinPinyinDict {
  /// "Mandarin G2P dict <what> is truncated": the place that ended early or
  /// held text that is not UTF-8.
  class LoadError : public platform::Error {
   public:
    static LoadError truncated(const std::string& what);
    /// The place named in the message ("singles pinyin payload").
    const std::string& place() const { return place_; }

   private:
    explicit LoadError(const std::string& place);
    std::string place_;
  };

  MandarinPinyinDict() = default;
  MandarinPinyinDict(std::map<std::string, std::vector<std::string>> phrases,
                     std::map<uint32_t, std::vector<std::string>> singles);

  std::map<std::string, std::vector<std::string>> phrases;
  std::map<uint32_t, std::vector<std::string>> singles;
  /// Characters of the longest phrase key; at least 1.
  int maxPhraseCharCount = 1;

  static std::map<uint32_t, std::vector<std::string>> parseSingles(const std::vector<uint8_t>& data);
  static std::map<std::string, std::vector<std::string>> parsePhrases(const std::vector<uint8_t>& data);
  /// Reads and parses both files (read errors pass through unchanged).
  static MandarinPinyinDict load(const std::filesystem::path& singlesURL, const std::filesystem::path& phrasesURL);
};

}  // namespace sonavek
