/*
 * Tests SSML processing: process takes marked-up text and returns plain text with sub and say-as
 * applied and phoneme elements replaced by their content. It also returns one phonetic override
 * per phoneme element. Markup it does not handle, such as speak and break, stays in place, and
 * character references are kept as written. Each override records its element's word index in the
 * result text, the pronunciation split into tokens and into single characters, the raw attribute
 * and the word.
 */
#include "Sonavek/TTS/SSML/SSMLProcessor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using sonavek::SSMLProcessingResult;
using sonavek::TtsPhoneticOverride;
using sonavek::SSMLProcessor::process;

namespace {
namespace ssmlprocesstest {

// Lists the word index of each override in result order, for checking the sort.
std::vector<std::int64_t> indicesOf(const SSMLProcessingResult& result) {
  std::vector<std::int64_t> indices;
  for (const auto& o : result.phoneticOverrides) indices.push_back(o.wordIndex);
  return indices;
}

}  // namespace ssmlprocesstest
}  // namespace

using ssmlprocesstest::indicesOf;

TEST(SSMLProcessorTest, TextWithoutMarkupComesBackUnchanged) {
  // Neither escaped characters nor a bare ">" count as markup, so each input comes back with no
  // overrides.
  for (const std::string text : {"", "plain words", "Tom &amp; Jerry &lt;3 &#60;sub&#62;", "a > b"}) {
    EXPECT_EQ(process(text), (SSMLProcessingResult{text, {}})) << text;
  }
}

TEST(SSMLProcessorTest, AppliesSubAndSayAsAndLeavesOtherMarkup) {
  // say-as reads a telephone number digit by digit, dropping the dash. It reads a dmy date as an
  // ordinal day, the month name and the year. In the last case the phoneme inside the alias
  // attribute is replaced by its text, and the sub element then stays as written.
  struct Case {
    std::string text;
    std::string result;
  } cases[] = {
      {"I saw the <sub alias='Doctor'>Dr.</sub> today", "I saw the Doctor today"},
      {"Call <say-as interpret-as='telephone'>555-0100</say-as>.", "Call five five five zero one zero zero."},
      {"On <say-as interpret-as='date' format='dmy'>25/12/2024</say-as>",
       "On twenty-fifth December twenty twenty-four"},
      {"<speak>Wait <break time='1s'/> now</speak>", "<speak>Wait <break time='1s'/> now</speak>"},
      {"<sub alias='&amp;'>and</sub>", "&amp;"},  // character references are never decoded
      {"<sub alias='<phoneme ph=\"p\">w</phoneme>'>x</sub>", "<sub alias='w'>x</sub>"},
  };
  for (const auto& c : cases) {
    const auto result = process(c.text);
    EXPECT_EQ(result.text, c.result) << c.text;
  }
}

TEST(SSMLProcessorTest, PhonemeElementsGiveOverridesWithTokens) {
  const std::string ph = "t\u0259\u02C8m\u0251\u02D0to\u028A";  // təˈmɑːtoʊ
  const auto result = process("Say <phoneme alphabet='ipa' ph='" + ph + "'>tomato</phoneme> please");
  // The phoneme's content stays in the text, and the override points at it as word 1, after "Say".
  EXPECT_EQ(result.text, "Say tomato please");
  ASSERT_EQ(result.phoneticOverrides.size(), 1u);
  const TtsPhoneticOverride& o = result.phoneticOverrides[0];
  EXPECT_EQ(o.wordIndex, 1);
  // With no white space in ph, the whole string is one token, while scalarTokens holds each code
  // point.
  EXPECT_EQ(o.tokens, std::vector<std::string>{ph});
  EXPECT_EQ(o.scalarTokens, (std::vector<std::string>{"t", "\u0259", "\u02C8", "m", "\u0251", "\u02D0", "t", "o",
                                                      "\u028A"}));
  EXPECT_EQ(o.raw, ph);
  EXPECT_EQ(o.word, "tomato");

  const auto spaced = process("<phoneme ph=' t \u0259  m\t'> spaced </phoneme>");
  // The text keeps the content's spaces, but the override's word is trimmed. tokens split ph on
  // white space and drop empty runs, while scalarTokens keeps every space and tab.
  EXPECT_EQ(spaced.text, " spaced ");
  ASSERT_EQ(spaced.phoneticOverrides.size(), 1u);
  EXPECT_EQ(spaced.phoneticOverrides[0].tokens, (std::vector<std::string>{"t", "\u0259", "m"}));
  EXPECT_EQ(spaced.phoneticOverrides[0].scalarTokens,
            (std::vector<std::string>{" ", "t", " ", "\u0259", " ", " ", "m", "\t"}));
  EXPECT_EQ(spaced.phoneticOverrides[0].raw, " t \u0259  m\t");
  EXPECT_EQ(spaced.phoneticOverrides[0].word, "spaced");

  const auto empty = process("<phoneme ph=''>x</phoneme>");
  ASSERT_EQ(empty.phoneticOverrides.size(), 1u);
  // An empty ph still gives one empty token but no characters.
  EXPECT_EQ(empty.phoneticOverrides[0].tokens, std::vector<std::string>{""});
  EXPECT_TRUE(empty.phoneticOverrides[0].scalarTokens.empty());
}

TEST(SSMLProcessorTest, OverridesAreSortedByWordIndexLaterElementFirstOnTies) {
  const auto two = process("<phoneme ph='a'>one</phoneme> and <phoneme ph='b'>two</phoneme>");
  EXPECT_EQ(two.text, "one and two");
  // Overrides are sorted by word index: "one" is word 0 and "two" is word 2.
  EXPECT_EQ(indicesOf(two), (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(two.phoneticOverrides[0].raw, "a");
  EXPECT_EQ(two.phoneticOverrides[1].raw, "b");

  // Both elements stand at word 0 of "xy": the later one was made first.
  const auto glued = process("<phoneme ph='a'>x</phoneme><phoneme ph='b'>y</phoneme>");
  EXPECT_EQ(glued.text, "xy");
  EXPECT_EQ(indicesOf(glued), (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(glued.phoneticOverrides[0].raw, "b");
  EXPECT_EQ(glued.phoneticOverrides[1].raw, "a");
}

// The word index counts the words of the result text: earlier elements are
// counted as they read once applied, not as their markup.
TEST(SSMLProcessorTest, WordIndexCountsWordsOfTheResultText) {
  struct Case {
    std::string text;
    std::string result;
    std::int64_t wordIndex;
  } cases[] = {
      {"<sub alias='Doctor'>Dr.</sub> <phoneme ph='p'>w</phoneme>", "Doctor w", 1},
      {"Call <say-as interpret-as='telephone'>555-0100</say-as> now <phoneme ph='p'>w</phoneme>",
       "Call five five five zero one zero zero now w", 9},
      {"<say-as interpret-as='cardinal'>21</say-as> <phoneme ph='p'>w</phoneme>", "twenty-one w", 2},
      {"<sub alias=''>gone</sub> <phoneme ph='p'>w</phoneme>", " w", 0},
      {"<speak>Hi <phoneme ph='p'>w</phoneme></speak>", "<speak>Hi w</speak>", 2},
      {"abc<phoneme ph='p'>w</phoneme>", "abcw", 0},            // the word abc is still open
      {"don\u2019t <phoneme ph='p'>w</phoneme>", "don\u2019t w", 2},  // U+2019 ends a word
      {"don't <phoneme ph='p'>w</phoneme>", "don't w", 1},
      {"it\u02BCs o\u2032k <phoneme ph='p'>w</phoneme>", "it\u02BCs o\u2032k w", 2},
      {"\U0001F44D \U0001F44D\U0001F3FF \u00A9 <phoneme ph='p'>w</phoneme>",
       "\U0001F44D \U0001F44D\U0001F3FF \u00A9 w", 3},  // emoji are words
      {"caf\u00E9, 42 \u0928\u092E\u0938\u094D\u0924\u0947! <phoneme ph='p'>w</phoneme>",
       "caf\u00E9, 42 \u0928\u092E\u0938\u094D\u0924\u0947! w", 3},
  };
  // In "Call five five five zero one zero zero now w", nine words come before w, so its index is
  // 9. An empty alias leaves " w" with w as word 0, and the kept "<speak>" markup counts as one
  // word before "Hi", giving 2. U+02BC and U+2032 stay inside a word, and © counts as a word. An
  // emoji with a skin-tone modifier counts as one word, as does the Devanagari word with its
  // combining signs.
  for (const auto& c : cases) {
    const auto result = process(c.text);
    EXPECT_EQ(result.text, c.result) << c.text;
    ASSERT_EQ(result.phoneticOverrides.size(), 1u) << c.text;
    EXPECT_EQ(result.phoneticOverrides[0].wordIndex, c.wordIndex) << c.text;
  }
}
