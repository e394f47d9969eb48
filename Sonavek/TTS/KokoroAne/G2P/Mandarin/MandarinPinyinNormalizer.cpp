/*
 * Turns pinyin syllables into a toneless base and a tone number, taken either from a trailing tone
 * digit or from tone-marked vowels looked up in one shared table. Both paths compare grapheme
 * clusters after NFC, so decomposed and precomposed marks agree.
 */
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include "Platform/Text/Text.hpp"

namespace sonavek {

const std::map<std::string, std::pair<char, int>>& MandarinPinyinNormalizer::table() {
  // The keys are precomposed; lookups pass the NFC form of each grapheme so that they match.
  static const std::map<std::string, std::pair<char, int>> marks = {
      {"ā", {'a', 1}}, {"á", {'a', 2}}, {"ǎ", {'a', 3}}, {"à", {'a', 4}},  //
      {"ē", {'e', 1}}, {"é", {'e', 2}}, {"ě", {'e', 3}}, {"è", {'e', 4}},  //
      {"ī", {'i', 1}}, {"í", {'i', 2}}, {"ǐ", {'i', 3}}, {"ì", {'i', 4}},  //
      {"ō", {'o', 1}}, {"ó", {'o', 2}}, {"ǒ", {'o', 3}}, {"ò", {'o', 4}},  //
      {"ū", {'u', 1}}, {"ú", {'u', 2}}, {"ǔ", {'u', 3}}, {"ù", {'u', 4}},  //
      {"ǖ", {'v', 1}}, {"ǘ", {'v', 2}}, {"ǚ", {'v', 3}}, {"ǜ", {'v', 4}},  //
      {"ü", {'v', 0}},                                                    //
      {"ń", {'n', 2}}, {"ň", {'n', 3}}, {"ǹ", {'n', 4}},                  //
      {"ḿ", {'m', 2}},
  };
  return marks;
}

std::optional<MandarinPinyinNormalizer::Syllable> MandarinPinyinNormalizer::parseDigitForm(std::string_view text) {
  const auto chars = platform::text::graphemes(text);
  if (chars.empty()) return std::nullopt;
  const std::string& last = chars.back();
  // The tone digit must be a single ASCII byte 1-5, so "hao6" and "hao" fail.
  if (last.size() != 1 || last[0] < '1' || last[0] > '5') return std::nullopt;
  std::string rest;
  for (size_t i = 0; i + 1 < chars.size(); ++i) rest += chars[i];
  // Lower-casing happens before the letter check, so "LV4" gives base "lv" with tone 4. A lone "3"
  // leaves nothing and fails.
  rest = platform::text::lowercased(rest);
  if (rest.empty()) return std::nullopt;
  Syllable s;
  for (const auto& c : platform::text::graphemes(rest)) {
    if (c.size() == 1 && c[0] >= 'a' && c[0] <= 'z') s.base += c;
    else if (platform::text::nfc(c) == "ü") s.base += 'v';
    else return std::nullopt;
  }
  s.tone = last[0] - '0';
  return s;
}

MandarinPinyinNormalizer::Syllable MandarinPinyinNormalizer::normalize(std::string_view text) {
  Syllable s;
  for (const auto& c : platform::text::graphemes(text)) {
    const auto it = table().find(platform::text::nfc(c));
    if (it == table().end()) {
      // Graphemes not in the table are copied as written, case included.
      s.base += c;
      continue;
    }
    s.base += it->second.first;
    // A bare ü (tone 0) keeps the current tone; otherwise a later mark overrides an earlier one.
    if (it->second.second != 0) s.tone = it->second.second;
  }
  return s;
}

}  // namespace sonavek
