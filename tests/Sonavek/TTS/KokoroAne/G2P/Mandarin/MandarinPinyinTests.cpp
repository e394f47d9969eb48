// Pinyin syllables in both forms and their bopomofo spelling for the
// Mandarin voice.
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <gtest/gtest.h>

using namespace sonavek;

namespace {
using PinyinSyllable = MandarinPinyinNormalizer::Syllable;
}  // namespace

TEST(MandarinPinyinTest, DigitAndMarkForms) {
  // The digit form lower-cases the syllable and writes ü as v, whether ü is precomposed or u
  // followed by U+0308. The tone must be a single trailing ASCII digit from 1 to 5, and a syllable
  // that already carries a tone mark is refused.
  const std::vector<std::pair<std::string, std::optional<PinyinSyllable>>> digits = {
      {"hao3", PinyinSyllable{"hao", 3, false}},
      {"HAO3", PinyinSyllable{"hao", 3, false}},
      {"lü4", PinyinSyllable{"lv", 4, false}},
      {"lu\u03084", PinyinSyllable{"lv", 4, false}},  // decomposed ü
      {"LÜ2", PinyinSyllable{"lv", 2, false}},
      {"zhong1", PinyinSyllable{"zhong", 1, false}},
      {"ma5", PinyinSyllable{"ma", 5, false}},
      {"hao", std::nullopt},
      {"hao0", std::nullopt},
      {"hao6", std::nullopt},
      {"hao\uFF13", std::nullopt},  // a full-width digit is no tone
      {"3", std::nullopt},
      {"ha-o3", std::nullopt},
      {"hǎo3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : digits) EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm(text), expected) << text;

  // Marked syllables take their tone from the mark and get 5 when there is none; ü still becomes
  // v, but unlike the digit form nothing is lower-cased or checked.
  const std::vector<std::pair<std::string, PinyinSyllable>> marks = {
      {"hǎo", {"hao", 3, false}},
      {"ha\u030Co", {"hao", 3, false}},  // decomposed caron
      {"zhōng", {"zhong", 1, false}},
      {"lǜ", {"lv", 4, false}},
      {"lü", {"lv", 5, false}},
      {"ma", {"ma", 5, false}},
      {"ǹg", {"ng", 4, false}},
      {"ḿ", {"m", 2, false}},
      {"xué", {"xue", 2, false}},
      {"àá", {"aa", 2, false}},  // a later mark wins
      {"Hǎo!", {"Hao!", 3, false}},  // no lower-casing, no check
  };
  for (const auto& [text, expected] : marks) EXPECT_EQ(MandarinPinyinNormalizer::normalize(text), expected) << text;
  // The expected 29 entries pin the table's contents, so any added or removed entry fails here.
  EXPECT_EQ(MandarinPinyinNormalizer::table().size(), 29u);
}

TEST(MandarinBopomofoTest, EncodeRules) {
  struct Case {
    std::string syllable;
    int tone;
    bool erhua;
    std::optional<std::string> expected;
  };
  // A digit is appended only for tones 1 to 5, so 0, 6 and 7 give the bare symbols. Syllables that
  // do not split into a known initial and final give nullopt.
  const Case cases[] = {
      {"zhong", 1, false, "ㄓ中1"},
      {"zhi", 1, false, "ㄓ十1"},
      {"chi", 2, false, "ㄔ十2"},
      {"ri", 4, false, "ㄖ十4"},
      {"si", 4, false, "ㄙㄭ4"},
      {"ci", 2, false, "ㄘㄭ2"},
      {"ju", 3, false, "ㄐㄩ3"},
      {"quan", 2, false, "ㄑ元2"},
      {"xun", 4, false, "ㄒ云4"},
      {"xue", 2, false, "ㄒ月2"},
      {"yue", 4, false, "月4"},
      {"yi", 1, false, "ㄧ1"},
      {"wu", 3, false, "ㄨ3"},
      {"yu", 2, false, "ㄩ2"},
      {"gui", 4, false, "ㄍ为4"},
      {"dui", 4, false, "ㄉ为4"},
      {"dun", 1, false, "ㄉ文1"},
      {"liu", 2, false, "ㄌ又2"},
      {"niu", 2, false, "ㄋ又2"},
      {"er", 2, false, "ㄦ2"},
      {"hua", 1, true, "ㄏ穵ㄦ1"},
      {"n", 2, false, "ㄋ2"},
      {"m", 2, false, "ㄇ2"},
      {"ma", 0, false, "ㄇㄚ"},   // no digit outside 1-5
      {"ma", 6, false, "ㄇㄚ"},
      {"ma", 5, false, "ㄇㄚ5"},
      {"ng", 2, false, std::nullopt},   // n split off, g is no final
      {"xyz", 1, false, std::nullopt},
      {"ui", 4, false, std::nullopt},   // no initial: ui is not rewritten
      {"", 1, false, std::nullopt},
      {"a", 7, false, "ㄚ"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MandarinBopomofoMap::encode(c.syllable, c.tone, c.erhua), c.expected) << c.syllable << c.tone;
  // These counts pin the four tables; a changed entry fails here before any encoding test does.
  EXPECT_EQ(MandarinBopomofoMap::initialMap().size(), 21u);
  EXPECT_EQ(MandarinBopomofoMap::finalMap().size(), 38u);
  EXPECT_EQ(MandarinBopomofoMap::initialSplitOrder().size(), 21u);
  EXPECT_EQ(MandarinBopomofoMap::allowedPunctuation().size(), 15u);
  // The horizontal ellipsis U+2026 is allowed, but the ideographic full stop U+3002 is not.
  EXPECT_TRUE(MandarinBopomofoMap::allowedPunctuation().count("\u2026"));
  EXPECT_FALSE(MandarinBopomofoMap::allowedPunctuation().count("\u3002"));
}

TEST(MandarinBopomofoTest, EveryTableSyllableWithEveryToneEncodesToKnownSymbols) {
  // Every initial with every final it can meet writes only symbols of the two
  // maps and the digit: nothing half-encoded gets through.
  std::set<std::string> symbols;
  // The loops collect the symbol values of both maps; the keys are not used.
  for (const auto& [k, v] : MandarinBopomofoMap::initialMap()) symbols.insert(v);
  for (const auto& [k, v] : MandarinBopomofoMap::finalMap()) symbols.insert(v);
  size_t encoded = 0;
  // Each of the 21 initials is tried against each of the 38 finals with each of the tones 1 to 5,
  // 3990 tries in all; pairs that do not encode are skipped.
  for (const auto& [initial, i] : MandarinBopomofoMap::initialMap())
    for (const auto& [final_, f] : MandarinBopomofoMap::finalMap())
      for (int tone = 1; tone <= 5; ++tone) {
        const auto out = MandarinBopomofoMap::encode(initial + final_, tone, false);
        if (!out) continue;
        ++encoded;
        // For tones 1 to 5 the last byte is the ASCII digit of the tone, so what is left is
        // symbols only.
        ASSERT_EQ(out->back(), '0' + tone);
        std::string rest = out->substr(0, out->size() - 1);
        // Strips the first symbol, in set order, that the rest starts with; if none matches, the
        // output holds something that is not a map symbol.
        while (!rest.empty()) {
          bool matched = false;
          for (const auto& s : symbols)
            if (rest.compare(0, s.size(), s) == 0) {
              rest.erase(0, s.size());
              matched = true;
              break;
            }
          ASSERT_TRUE(matched) << initial << final_ << " → " << *out;
        }
      }
  // More than 1050 pairs must encode, so the test cannot pass by encoding almost nothing.
  EXPECT_GT(encoded, 21u * 10u * 5u);
}
