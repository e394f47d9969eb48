/*
 * Checks transcript sanitizing (whitespace collapse and stripping of a trailing sign-off) and
 * quality scoring of repeated tokens. The score is compared with three-decimal values, so it is
 * rounded to three places.
 */
#include "ParlowenHotkeyCore/TranscriptQualityPolicy.hpp"
#include "ParlowenHotkeyCore/TranscriptSanitizerPolicy.hpp"

#include <gtest/gtest.h>

using namespace parlowen;

namespace {
// At nine words it clears the eight-word body a sign-off needs before it is stripped.
const std::string kLongSentence = "I will send the whole report to everyone tomorrow.";  // nine words
}

TEST(TranscriptSanitizerPolicyTest, Sanitize) {
  // The expected result holds the cleaned text, a flag that is true whenever the text changed
  // (whitespace alone included), and the removed sign-off without its trailing punctuation.
  struct Case {
    std::string input;
    TranscriptSanitizerResult expected;
  } cases[] = {
      {"", {"", false, std::nullopt}},
      {"   \n\t ", {"", false, std::nullopt}},
      {"Hello   world\n", {"Hello world", true, std::nullopt}},
      {"Hello world", {"Hello world", false, std::nullopt}},
      {kLongSentence + " Thank you, ma'am!", {kLongSentence, true, "Thank you, ma'am"}},
      {kLongSentence + " thank you maam", {kLongSentence, true, "thank you maam"}},
      {kLongSentence + " Thanks a lot.", {kLongSentence, true, "Thanks a lot"}},
      {kLongSentence + "   please   subscribe !! ", {kLongSentence, true, "please subscribe"}},
      {"See you tomorrow. Thanks.", {"See you tomorrow. Thanks.", false, std::nullopt}},
      {"we can talk about all of this later today thank you",
       {"we can talk about all of this later today thank you", false, std::nullopt}},
      {kLongSentence + " Thank you for the help.", {kLongSentence + " Thank you for the help.", false, std::nullopt}},
      {kLongSentence + " Thanks. Thank you.", {kLongSentence + " Thanks.", true, "Thank you"}},
      {kLongSentence + " THANKS FOR WATCHING!!", {kLongSentence, true, "THANKS FOR WATCHING"}},
      {"Thank you.", {"Thank you.", false, std::nullopt}},
  };
  // A sign-off is stripped only as its own final sentence and in any letter case. A longer phrase
  // such as "Thank you for the help." is kept, and of "Thanks. Thank you." only the last is
  // removed. A thank-you with no sentence break, or after a short body, stays.
  for (const auto& c : cases) {
    EXPECT_EQ(TranscriptSanitizerPolicy::sanitize(c.input), c.expected) << c.input;
  }
}

TEST(TranscriptSanitizerPolicyTest, BodyNeedsEightWordsNotSeven) {
  // Seven words before the sign-off: kept. Eight: stripped.
  EXPECT_FALSE(TranscriptSanitizerPolicy::sanitize("one two three four five six seven. Thanks.").strippedTrailingSignoff);
  EXPECT_EQ(TranscriptSanitizerPolicy::sanitize("one two three four five six seven eight. Thanks.").text,
            "one two three four five six seven eight.");
}

TEST(TranscriptSanitizerPolicyTest, WordCountSplitsAtEveryNonLetterOrNumber) {
  // Apostrophes split words, so "it's 5 o'clock" gives it, s, 5, o, clock. "½" and the Devanagari
  // digit each count as a word, and punctuation alone counts as none.
  EXPECT_EQ(TranscriptSanitizerPolicy::wordCount("it's 5 o'clock"), 5u);
  EXPECT_EQ(TranscriptSanitizerPolicy::wordCount("naïve café ½ २"), 4u);
  EXPECT_EQ(TranscriptSanitizerPolicy::wordCount("... !!"), 0u);
}

TEST(TranscriptSanitizerPolicyTest, WhitespaceRunsOfAnyKindBecomeOneBlank) {
  // No-break and em spaces count as white space too, and the ends are trimmed.
  EXPECT_EQ(TranscriptSanitizerPolicy::normalizedWhitespace("\t a \u00A0\u2003 b\r\n"), "a b");
}

TEST(TranscriptQualityPolicyTest, ScoresAndDegenerateVerdicts) {
  struct Case {
    std::string text;
    double score;
    bool degenerate;
  } cases[] = {
      {"no no no no", 0, false},
      {"...", 0, true},
      {"", 0, true},
      {"yes yes yes yes yes yes yes yes", 1.0, true},
      {"I think I think I think that we should go now", 0.545, true},
      {"la la la hello there my good friend how are you", 0.273, true},
      {"one two three four five six seven eight", 0, false},
      {"the cat sat on the mat and the dog sat on the log", 0, false},
      // Two copies never count.
      {"go home go home and then stop right there", 0, false},
      // Letter case does not matter.
      {"Hey HEY hey you there my good friend", 0.375, true},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(TranscriptQualityPolicy::repeatedTokenScore(c.text), c.score) << c.text;
    EXPECT_EQ(TranscriptQualityPolicy::isDegenerateTranscript(c.text), c.degenerate) << c.text;
  }
}

TEST(TranscriptQualityPolicyTest, TokensAreLowerCasedWordsAndApostrophesSplit) {
  // Tokens are lower-cased and split at apostrophes and hyphens.
  EXPECT_EQ(TranscriptQualityPolicy::normalizedTokens("Don't STOP-now"), (std::vector<std::string>{"don", "t", "stop", "now"}));
}

TEST(TranscriptQualityPolicyTest, BelowAQuarterIsNotDegenerate) {
  // Three copies of one token in 13 tokens: 0.231.
  const std::string text = "ok ok ok one two three four five six seven eight nine ten";
  EXPECT_DOUBLE_EQ(TranscriptQualityPolicy::repeatedTokenScore(text), 0.231);
  EXPECT_FALSE(TranscriptQualityPolicy::isDegenerateTranscript(text));
  // Three copies in 12 tokens: exactly 0.25, degenerate.
  EXPECT_TRUE(TranscriptQualityPolicy::isDegenerateTranscript("ok ok ok one two three four five six seven eight nine"));
}
