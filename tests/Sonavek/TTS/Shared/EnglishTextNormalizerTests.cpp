#include "Sonavek/TTS/Shared/EnglishInitialisms.hpp"
#include "Sonavek/TTS/Shared/EnglishTextNormalizer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

using sonavek::EnglishTextNormalizer::normalize;

TEST(EnglishTextNormalizerTest, RewritesNumbersPassByPassAndInOrder) {
  struct Case {
    std::string text;
    std::string normalized;
  } cases[] = {
      // meridiem times, dotted and undotted, with and without a blank
      {"at 10:30pm", "at ten thirty p m"},
      {"10:30 P.M.", "ten thirty p m"},
      {"3:05 a.m", "three oh five a m"},
      {"9:00AM sharp", "nine o'clock a m sharp"},
      {"12:59 Pm", "twelve fifty nine p m"},
      // decimals
      {"pi is 3.14", "pi is three point one four"},
      {"0.5 litres", "zero point five litres"},
      {"21.05", "twenty one point zero five"},
      // ordinals with their matching suffix
      {"1st 2nd 3rd 4th", "first second third fourth"},
      {"11th 12th 13th", "eleventh twelfth thirteenth"},
      {"the 21st and 112th", "the twenty first and one hundred twelfth"},
      // leading zeros, digit by digit
      {"agent 007", "agent zero zero seven"},
      {"05", "zero five"},
      // cardinals
      {"0 and 10", "zero and ten"},
      {"1234 items", "one thousand two hundred thirty four items"},
      {"(42)", "(forty two)"},
      // every pass in one text: times before decimals before ordinals before
      // leading zeros before cardinals
      {"At 9:30am on the 3rd, 007 paid 2.50 for 12 items.",
       "At nine thirty a m on the third, zero zero seven paid two point five zero for twelve items."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize(c.text), c.normalized) << c.text;
  }
}

TEST(EnglishTextNormalizerTest, LeavesNumbersThePatternsRefuse) {
  for (const std::string text : {
           "1,234",           // thousands separator: refused on both sides
           "1.2.3",           // version number
           "192.168.0.1",     // address
           "mp3 GPT4o A320",  // glued to letters
           "3am",             // an hour without minutes
           "13:30pm",         // not a meridiem time, and its parts touch a colon
           "10:30",           // no meridiem: both parts touch the colon
           "1th 11st 22th 2th 13st",  // mismatched ordinal suffixes
           "2.5x",            // a decimal glued to a letter
           "x.5",
       }) {
    EXPECT_EQ(normalize(text), text) << text;
  }
}

TEST(EnglishTextNormalizerTest, KeepsMatchesTheInterpreterCannotSpellAndReplacesTheOthers) {
  EXPECT_EQ(normalize("5 and 99999999999999999999 and 6"), "five and 99999999999999999999 and six");
  // From 10^18 on the spell-out writes grouped digits: the guard keeps the number.
  EXPECT_EQ(normalize("7 of 1000000000000000000, 8.5 of 1000000000000000000.5"),
            "seven of 1000000000000000000, eight point five of 1000000000000000000.5");
  EXPECT_EQ(normalize("99999999999999999999th then 2nd"), "99999999999999999999th then second");
  EXPECT_EQ(normalize("099999999999999999999"), "zero nine nine nine nine nine nine nine nine nine nine nine nine "
                                                "nine nine nine nine nine nine nine nine");
}

TEST(EnglishTextNormalizerTest, TextWithoutDigitsComesBackByteForByte) {
  const std::string samples[] = {
      "", "Hello, w\u00F6rld! \U0001F44D", "a\xff\xfe b\xc3", "line\r\nbreaks\tand \u00BD fractions",
      "\u0661\u0662 Arabic-Indic digits are not matched",
  };
  for (const auto& text : samples) {
    EXPECT_EQ(normalize(text), text);
  }
  // Random printable text without ASCII digits, at a real length.
  std::mt19937 random(57);
  const std::string alphabet = "abcXYZ .,:;!?'\"-()\u00E9\u2014\u2026";
  for (int round = 0; round < 20; ++round) {
    std::string text;
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int i = 0; i < 2000; ++i) text.push_back(alphabet[pick(random)]);
    EXPECT_EQ(normalize(text), text);
  }
}

TEST(EnglishTextNormalizerTest, RandomTextKeepsItsNonDigitsAndLosesOnlyReadableNumbers) {
  std::mt19937 random(1957);
  const std::string pieces[] = {"7", "42", "3.5", "007", "1st", "2nd", "11th", "10:30pm", "1,000", "v2", " ", " ",
                                "words", ",", ".", ":", "am", "\n"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  for (int round = 0; round < 50; ++round) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += pieces[pick(random)];
    const std::string out = normalize(text);
    // Every digit left stands next to a letter, digit, full stop, comma or colon.
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i] < '0' || out[i] > '9') continue;
      const bool gluedBefore = i > 0 && std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,:")
                                            .find(out[i - 1]) != std::string_view::npos;
      const bool gluedAfter = i + 1 < out.size() &&
                              std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,:")
                                      .find(out[i + 1]) != std::string_view::npos;
      EXPECT_TRUE(gluedBefore || gluedAfter) << "digit at " << i << " in: " << out;
    }
    EXPECT_EQ(normalize(out), out) << "a second run changes nothing more";
  }
}

TEST(EnglishInitialismsTest, HoldsExactlyAiAndUs) {
  const auto& words = sonavek::EnglishInitialisms::letterNameOverrides();
  EXPECT_EQ(words, (std::set<std::string, std::less<>>{"AI", "US"}));
  EXPECT_FALSE(words.contains("ai"));
  EXPECT_FALSE(words.contains("Us"));
}
