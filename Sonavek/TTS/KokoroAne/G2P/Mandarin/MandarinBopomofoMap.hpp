#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonavek {

/// Pinyin syllables written in the Kokoro Mandarin voice's phoneme alphabet:
/// bopomofo initials and simple finals, Han characters standing for compound
/// finals, an optional erhua symbol and the tone digit.
struct MandarinBopomofoMap {
  static const std::map<std::string, std::string>& initialMap();
  static const std::map<std::string, std::string>& finalMap();
  /// The initials in the order they are tried as prefixes (two letters first).
  static const std::vector<std::string>& initialSplitOrder();
  /// Punctuation the Mandarin front end lets through to the phoneme string.
  static const std::set<std::string>& allowedPunctuation();

  /// "zhong", 1 → "ㄓ中1". Absent for an empty syllable, a final the voice
  /// has no symbol for, or an empty result. Tones outside 1-5 write no digit.
  static std::optional<std::string> encode(std::string_view syllable, int tone, bool erhua);

 private:
  /// A whole syllable spelled with y or w → its final ("yue" → "ve").
  static std::string normalizePinyinForLookup(const std::string& syllable);
  /// The final i after z, c, s is "ii"; after zh, ch, sh, r it is "iii".
  static void sibilantIFix(const std::string& initial, std::string& final_);
};

}  // namespace sonavek
