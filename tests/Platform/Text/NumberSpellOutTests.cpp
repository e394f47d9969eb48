/*
 * Checks spellOutCardinal against English cardinal words, and checks two emoji properties of
 * single code points. Cardinals use hyphenated tens, no "and", and a "minus" prefix. Values of
 * 10^18 and beyond come back as comma-grouped digits. The emoji cases separate code points that
 * are emoji from those shown as emoji by default.
 */
#include "Platform/Text/NumberSpellOut.hpp"
#include "Platform/Text/Text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace platform::text;

TEST(NumberSpellOutTest, WritesCldrEnglishCardinals) {
  struct Case {
    std::int64_t value;
    std::string words;
  } cases[] = {
      {0, "zero"},
      {7, "seven"},
      {13, "thirteen"},
      {21, "twenty-one"},
      {100, "one hundred"},
      {123, "one hundred twenty-three"},
      {1234, "one thousand two hundred thirty-four"},
      {1000000, "one million"},
      {2024, "two thousand twenty-four"},
      {-5, "minus five"},
      {-1234, "minus one thousand two hundred thirty-four"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spellOutCardinal(c.value), c.words) << c.value;
  }
}

// CLDR's English rules spell values below 10^18 and write larger ones as
// grouped digits; callers that need words check for digits.
TEST(NumberSpellOutTest, SpellsBelowAQuintillionAndWritesDigitsAbove) {
  // The largest spelled value, 10^18 - 1; the result is optional, so it is asserted present before
  // use.
  const auto largest = spellOutCardinal(999'999'999'999'999'999);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->rfind("nine hundred ninety-nine quadrillion", 0), 0u) << *largest;
  EXPECT_EQ(largest->find_first_of("0123456789"), std::string::npos) << *largest;
  EXPECT_EQ(spellOutCardinal(-999'999'999'999'999'999)->rfind("minus nine hundred", 0), 0u);
  // 10^18 is the first value written as grouped digits instead of words.
  EXPECT_EQ(spellOutCardinal(1'000'000'000'000'000'000), "1,000,000,000,000,000,000");
  EXPECT_EQ(spellOutCardinal(std::numeric_limits<std::int64_t>::max()), "9,223,372,036,854,775,807");
  // For the minimum, only the presence of its magnitude's digits as one ungrouped run is checked.
  EXPECT_NE(spellOutCardinal(std::numeric_limits<std::int64_t>::min())->find("9223372036854775808"), std::string::npos);
}

TEST(EmojiPropertyTest, ReadsEmojiAndEmojiPresentation) {
  struct Case {
    char32_t codePoint;
    bool emoji;
    bool presentation;
  } cases[] = {
      {U'\U0001F600', true, true},   // grinning face
      {U'\U0001F44D', true, true},   // thumbs up
      {U'\u00A9', true, false},      // copyright sign: text form by default
      {U'\u2764', true, false},      // heavy black heart
      {U'#', true, false},           // keycap base
      {U'7', true, false},
      {U'a', false, false},
      {U'\u0915', false, false},     // Devanagari letter
      {U'\U0001F3FF', true, true},   // skin tone modifier
      {U'\u200D', false, false},     // zero-width joiner
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isEmoji(c.codePoint), c.emoji) << static_cast<std::uint32_t>(c.codePoint);
    EXPECT_EQ(isEmojiPresentation(c.codePoint), c.presentation) << static_cast<std::uint32_t>(c.codePoint);
  }
}
