// Mandarin tone sandhi, plain and with words and tags, as one table.
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

using namespace sonavek;

namespace {

using SandhiSyllables = std::vector<MandarinPinyinNormalizer::Syllable>;
using SandhiRange = MandarinToneSandhiPOS::Range;

/// "shi4 bu4 shi4" → syllables.
SandhiSyllables sandhiSyllables(const std::string& text) {
  // Splits on whitespace. In each word the last character is the tone digit and the rest is the
  // base, so "bu4" becomes base "bu" with tone 4, and the third field is false. Each word must end
  // in a single digit.
  SandhiSyllables out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) out.push_back({word.substr(0, word.size() - 1), word.back() - '0', false});
  return out;
}

// The inverse of sandhiSyllables: "base+tone" items joined by single spaces, so results compare as
// plain text.
std::string sandhiText(const SandhiSyllables& s) {
  std::string out;
  for (const auto& x : s) out += (out.empty() ? "" : " ") + x.base + std::to_string(x.tone);
  return out;
}

}  // namespace

// Each case runs the plain rules and the word-and-tag rules on separate fresh copies of the same
// input.
TEST(MandarinToneSandhiTest, PlainAndWithWordsAndTags) {
  struct Case {
    std::string label, input, plain;
    // Half-open syllable ranges [start, end), one tag for each range.
    std::vector<SandhiRange> words;
    std::vector<std::string> tags;
    std::string withWords;
  };
  // The two outcomes differ where words matter. With no words the tagged path leaves third-tone
  // runs alone ("a run broken by another tone"). A single-syllable word boundary stops the change
  // ("3 | 3 3" keeps a3), and so does an empty range {1, 1} between ni3 and hao3. bu between two
  // copies of a verb stays 4. yi followed by a separate word tagged q stays 1, but inside one word
  // tagged m it becomes 2. Where ranges overlap, the later range's tag decides.
  const Case cases[] = {
      {"nothing", "", "", {}, {}, ""},
      {"one syllable", "ni3", "ni3", {{0, 1}}, {"r"}, "ni3"},
      {"bu before a fourth tone", "bu4 shi4", "bu2 shi4", {{0, 1}, {1, 2}}, {"d", "v"}, "bu2 shi4"},
      {"bu bu", "bu4 bu4", "bu2 bu4", {{0, 2}}, {"d"}, "bu2 bu4"},
      {"bu between copies", "shi4 bu4 shi4", "shi4 bu2 shi4", {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"},
       "shi4 bu4 shi4"},
      {"bu before another tone", "bu4 dui4 bu4 hao3", "bu2 dui4 bu4 hao3", {}, {}, "bu2 dui4 bu4 hao3"},
      {"yi before tones 1-3", "yi1 tian1", "yi4 tian1", {{0, 2}}, {"m"}, "yi4 tian1"},
      {"yi before a fourth tone", "yi1 ge4", "yi2 ge4", {{0, 1}, {1, 2}}, {"m", "q"}, "yi1 ge4"},
      {"yi in a two-syllable numeral word", "yi1 ge4", "yi2 ge4", {{0, 2}}, {"m"}, "yi2 ge4"},
      {"yi tagged otherwise", "yi1 ge4", "yi2 ge4", {{0, 1}, {1, 2}}, {"mq", "q"}, "yi2 ge4"},
      {"yi at the end", "di4 yi1", "di4 yi1", {{0, 2}}, {"m"}, "di4 yi1"},
      {"yi before a neutral tone", "yi1 ge5", "yi1 ge5", {}, {}, "yi1 ge5"},
      {"yi yi yi", "yi1 yi1 yi1", "yi4 yi4 yi1", {}, {}, "yi4 yi4 yi1"},
      {"yi with another tone", "yi2 ge4", "yi2 ge4", {}, {}, "yi2 ge4"},
      {"two third tones", "ni3 hao3", "ni2 hao3", {{0, 1}, {1, 2}}, {"r", "a"}, "ni2 hao3"},
      {"three in one and another", "zhan3 lan3 guan3", "zhan2 lan2 guan3", {{0, 2}, {2, 3}}, {"n", "n"},
       "zhan2 lan2 guan3"},
      {"four in one word", "a3 b3 c3 d3", "a2 b2 c2 d3", {{0, 4}}, {"x"}, "a2 b2 c2 d3"},
      {"3 | 3 3", "a3 b3 c3", "a2 b2 c3", {{0, 1}, {1, 3}}, {"x", "y"}, "a3 b2 c3"},
      {"a run broken by another tone", "a3 b3 c1 d3 e3", "a2 b3 c1 d2 e3", {}, {}, "a3 b3 c1 d3 e3"},
      {"bu before a changed third tone", "bu4 ni3 hao3", "bu4 ni2 hao3", {}, {}, "bu4 ni3 hao3"},
      {"an empty word in between", "ni3 hao3", "ni2 hao3", {{0, 1}, {1, 1}, {1, 2}}, {"r", "x", "a"}, "ni3 hao3"},
      {"overlapping words: the later marks", "yi1 ge4", "yi2 ge4", {{0, 2}, {0, 1}}, {"q", "m"}, "yi1 ge4"},
  };
  // SCOPED_TRACE names the failing case, because all cases share one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto plain = sandhiSyllables(c.input);
    MandarinToneSandhi::apply(plain);
    EXPECT_EQ(sandhiText(plain), c.plain);
    auto tagged = sandhiSyllables(c.input);
    MandarinToneSandhiPOS::apply(tagged, c.words, c.tags);
    EXPECT_EQ(sandhiText(tagged), c.withWords);
  }
}

// Word and tag arguments that do not fit the syllables are rejected with invalid_argument.
TEST(MandarinToneSandhiTest, RefusedCallsChangeNothing) {
  struct Case {
    std::string label;
    std::vector<SandhiRange> words;
    std::vector<std::string> tags;
  };
  const Case cases[] = {
      {"fewer tags than words", {{0, 1}, {1, 2}}, {"m"}},
      {"more tags than words", {{0, 2}}, {"m", "q"}},
      {"a word past the end", {{0, 1}, {1, 3}}, {"m", "q"}},
      {"a reversed word", {{1, 0}}, {"m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = sandhiSyllables("yi1 ge4");
    EXPECT_THROW(MandarinToneSandhiPOS::apply(s, c.words, c.tags), std::invalid_argument);
    // The syllables are still "yi1 ge4", so validation finishes before any tone is changed.
    EXPECT_EQ(sandhiText(s), "yi1 ge4");
  }
}
