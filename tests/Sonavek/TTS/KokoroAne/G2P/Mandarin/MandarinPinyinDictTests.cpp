// The Mandarin pinyin dictionary's two binary formats: records, replacements,
// and every truncation in the order the parsers meet it.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"

#include <gtest/gtest.h>

using namespace sonavek;

namespace {

using DictBytes = std::vector<uint8_t>;

// Takes the left buffer by value and appends the right one, so chains of + build a record without
// changing their operands.
DictBytes operator+(DictBytes a, const DictBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Copies the string's bytes as they are, with no terminator and no length.
DictBytes dictText(const std::string& s) { return DictBytes(s.begin(), s.end()); }
// One length byte and then the bytes: "hǎo" is 4 bytes long in UTF-8, so it becomes 5 bytes.
DictBytes lengthPrefixed(const std::string& s) { return DictBytes{static_cast<uint8_t>(s.size())} + dictText(s); }

// A singles record is a 4-byte little-endian code point, a 1-byte reading count and then each
// reading prefixed with its length; 好 with "hǎo" takes 4 + 1 + 5 = 10 bytes.
DictBytes singleRecord(uint32_t codePoint, const std::vector<std::string>& readings) {
  DictBytes out = {static_cast<uint8_t>(codePoint), static_cast<uint8_t>(codePoint >> 8),
                   static_cast<uint8_t>(codePoint >> 16), static_cast<uint8_t>(codePoint >> 24),
                   static_cast<uint8_t>(readings.size())};
  for (const auto& r : readings) out = out + lengthPrefixed(r);
  return out;
}

DictBytes phraseRecord(const std::string& phrase, const std::vector<std::string>& syllables) {
  // Phrases take a 2-byte little-endian byte length, so the 300-byte test phrase is written with
  // the header bytes 0x2C 0x01.
  DictBytes out = {static_cast<uint8_t>(phrase.size()), static_cast<uint8_t>(phrase.size() >> 8)};
  out = out + dictText(phrase) + DictBytes{static_cast<uint8_t>(syllables.size())};
  for (const auto& s : syllables) out = out + lengthPrefixed(s);
  return out;
}

// Runs the parse and returns "ok" or the LoadError message; other exception types pass through.
template <typename F>
std::string dictOutcome(F parse) {
  try {
    parse();
    return "ok";
  } catch (const MandarinPinyinDict::LoadError& e) {
    return e.message();
  }
}

}  // namespace

TEST(MandarinPinyinDictTest, SinglesAndPhrasesParse) {
  // The singles parser does not check code points: 0xFFFFFFFF is accepted here, and a record with
  // no readings maps to an empty list instead of being dropped.
  const auto singles = MandarinPinyinDict::parseSingles(
      singleRecord(0x884C, {"xíng", "háng"}) + singleRecord(0x597D, {"hǎo"}) + singleRecord(0x4E00, {}) +
      singleRecord(0x597D, {"hào", ""}) + singleRecord(0xFFFFFFFF, {"x"}));
  const std::map<uint32_t, std::vector<std::string>> wantSingles = {
      {0x884C, {"xíng", "háng"}}, {0x597D, {"hào", ""}}, {0x4E00, {}}, {0xFFFFFFFF, {"x"}}};
  EXPECT_EQ(singles, wantSingles);  // the second 好 record wins; readings are not checked
  EXPECT_EQ(MandarinPinyinDict::parseSingles(singleRecord(0x4E00, {})).at(0x4E00), std::vector<std::string>{});

  const auto phrases = MandarinPinyinDict::parsePhrases(phraseRecord("银行", {"yín", "háng"}) +
                                                        phraseRecord("一", {}) + phraseRecord("银行", {"x"}) +
                                                        phraseRecord(std::string(300, 'a'), {"long"}));
  // The later 银行 record replaces the earlier one wholesale.
  EXPECT_EQ(phrases.at("银行"), std::vector<std::string>{"x"});
  EXPECT_EQ(phrases.at(std::string(300, 'a')), std::vector<std::string>{"long"});
  EXPECT_TRUE(MandarinPinyinDict::parseSingles({}).empty());
  EXPECT_TRUE(MandarinPinyinDict::parsePhrases({}).empty());

  // An empty dictionary still reports a longest phrase of 1. The count is in characters, not
  // bytes: 中华人民 is 12 bytes of UTF-8 but counts 4.
  EXPECT_EQ(MandarinPinyinDict({}, {}).maxPhraseCharCount, 1);
  EXPECT_EQ(MandarinPinyinDict({{"银行", {}}, {"中华人民", {}}, {"e\u0301", {}}}, {}).maxPhraseCharCount, 4);
}

TEST(MandarinPinyinDictTest, TruncationsInTheOrderMet) {
  const DictBytes good = singleRecord(0x597D, {"hǎo"});
  struct Case {
    std::string label;
    DictBytes bytes;
    std::string message;
  };
  // Each message names how far the parser got: the record header, the reading's length byte, its
  // bytes, then whether those bytes decode. In the two UTF-8 cases the lead byte 0xC3 is followed
  // by 0x28, which is not a continuation byte.
  const Case singles[] = {
      {"four bytes", DictBytes{1, 2, 3, 4}, "Mandarin G2P dict singles is truncated"},
      {"a good record, then four bytes", good + DictBytes{1, 2, 3, 4}, "Mandarin G2P dict singles is truncated"},
      {"two readings announced, one held", DictBytes{0x7D, 0x59, 0, 0, 2} + lengthPrefixed("hao"),
       "Mandarin G2P dict singles pinyin is truncated"},
      {"a reading cut short", DictBytes{0x7D, 0x59, 0, 0, 1, 5, 'h', 'a'},
       "Mandarin G2P dict singles pinyin payload is truncated"},
      {"not UTF-8", DictBytes{0x7D, 0x59, 0, 0, 1, 2, 0xC3, 0x28}, "Mandarin G2P dict singles pinyin utf8 is truncated"},
      // The first fault wins: bad UTF-8 comes before a later short record.
      {"bad text then a short record", DictBytes{0x7D, 0x59, 0, 0, 1, 1, 0xFF, 1},
       "Mandarin G2P dict singles pinyin utf8 is truncated"},
  };
  for (const auto& c : singles) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(dictOutcome([&] { MandarinPinyinDict::parseSingles(c.bytes); }), c.message);
  }
  // A phrase whose bytes fit but which has no count byte after them still fails as "payload is
  // truncated", so the count byte is checked together with the phrase bytes.
  const Case phrases[] = {
      {"two bytes", DictBytes{1, 0}, "Mandarin G2P dict phrases is truncated"},
      {"the phrase runs past the end", DictBytes{9, 0, 'a', 'b'}, "Mandarin G2P dict phrases payload is truncated"},
      {"only the count byte missing", DictBytes{2, 0, 'a', 'b'}, "Mandarin G2P dict phrases payload is truncated"},
      {"a phrase that is not UTF-8", DictBytes{2, 0, 0xC3, 0x28, 0}, "Mandarin G2P dict phrases utf8 is truncated"},
      {"a syllable missing", DictBytes{1, 0, 'a', 2} + lengthPrefixed("x"),
       "Mandarin G2P dict phrases pinyin is truncated"},
      {"a syllable cut short", DictBytes{1, 0, 'a', 1, 4, 'x'}, "Mandarin G2P dict phrases pinyin payload is truncated"},
      {"a syllable not UTF-8", DictBytes{1, 0, 'a', 1, 2, 0xC3, 0x28},
       "Mandarin G2P dict phrases pinyin utf8 is truncated"},
  };
  for (const auto& c : phrases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(dictOutcome([&] { MandarinPinyinDict::parsePhrases(c.bytes); }), c.message);
  }
  try {
    MandarinPinyinDict::parseSingles(DictBytes{1});
  } catch (const MandarinPinyinDict::LoadError& e) {
    // The place is just the table name, without the rest of the message.
    EXPECT_EQ(e.description(), "truncated(\"singles\")");
    EXPECT_EQ(e.place(), "singles");
  }
}

TEST(MandarinPinyinDictTest, LoadReadsBothFiles) {
  const auto dir = platform::paths::temporaryDirectory() / ("pinyin-dict-" + platform::uuidString());
  std::filesystem::create_directories(dir);
  const auto singles = singleRecord(0x597D, {"hǎo"});
  const auto phrases = phraseRecord("你好", {"nǐ", "hǎo"});
  platform::files::writeAtomically(dir / "pinyin_single.bin", singles.data(), singles.size());
  platform::files::writeAtomically(dir / "pinyin_phrases.bin", phrases.data(), phrases.size());
  // The first path is parsed as singles and the second as phrases.
  const auto dict = MandarinPinyinDict::load(dir / "pinyin_single.bin", dir / "pinyin_phrases.bin");
  EXPECT_EQ(dict.singles.at(0x597D), std::vector<std::string>{"hǎo"});
  EXPECT_EQ(dict.phrases.at("你好"), (std::vector<std::string>{"nǐ", "hǎo"}));
  EXPECT_EQ(dict.maxPhraseCharCount, 2);
  // A missing file is the platform's read error, not a LoadError.
  EXPECT_THROW(MandarinPinyinDict::load(dir / "missing.bin", dir / "pinyin_phrases.bin"), platform::SystemError);
  // Swapping the two paths reads each file in the other format; the check only asks that the
  // message begin with the dictionary's prefix, so a format error is shown to come back as a
  // LoadError.
  EXPECT_EQ(dictOutcome([&] { MandarinPinyinDict::load(dir / "pinyin_phrases.bin", dir / "pinyin_single.bin"); }).rfind(
                "Mandarin G2P dict ", 0),
            0u);
}
