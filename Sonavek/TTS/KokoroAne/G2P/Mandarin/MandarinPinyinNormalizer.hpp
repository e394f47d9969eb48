#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sonavek {

/// Pinyin syllables in tone-digit form ("hao3") or tone-mark form ("hǎo").
/// Characters are compared as grapheme clusters under canonical equivalence,
/// so a decomposed tone-marked vowel is its precomposed form.
struct MandarinPinyinNormalizer {
  struct Syllable {
    std::string base;  ///< lower-case, toneless; ü is written v
    int tone = 5;      ///< 1-4, 5 for the neutral tone
    bool erhua = false;
    bool operator==(const Syllable&) const = default;
  };

  /// Tone-marked character → (base letter, tone); tone 0 for the bare ü.
  static const std::map<std::string, std::pair<char, int>>& table();

  /// "zhong1", "LV4", "lü3": the last character a tone digit 1-5, the rest
  /// letters a-z (ü as v). Absent for anything else.
  static std::optional<Syllable> parseDigitForm(std::string_view text);
  /// "zhōng", "lǜ", "ma": marked vowels give their base letter, the last mark
  /// its tone (5 without one). Never fails; other characters are copied.
  static Syllable normalize(std::string_view text);
};

}  // namespace sonavek
