/*
 * Tests the PocketTTS text preparation steps: sentence splitting, clause and word splitting under
 * a token limit, chunking with the mid-sentence flag, normalization of each chunk and the frame
 * budget. Token limits are measured with a character tokenizer whose counts are easy to trace, so
 * each expected chunk can be checked by counting characters. The steps are tested in the order
 * they feed each other. A seeded random test at the end runs the chunker's output through the
 * normalizer and the frame budget.
 */
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "tools/FixtureModels/PocketTtsFixture.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace sonavek::PocketTtsSynthesizer;
using sonavek::PocketTtsLanguage;
using sonavek::SentencePieceTokenizer;

namespace {
namespace textpreptest {

/// One piece per printable ASCII character and the word mark: an ASCII text
/// of n characters counts n + 1 tokens.
const SentencePieceTokenizer& characterTokenizer() {
  // Built once on first use and shared by every test. Id 0 is the word mark, and the following ids
  // are the printable characters from '!' to '~', so each space costs one mark token.
  static const SentencePieceTokenizer tokenizer = [] {
    std::vector<fixtures::SentencePieceEntry> entries = {{"\u2581", -1.0f, 1}};
    for (char c = 0x21; c < 0x7F; ++c) entries.push_back({std::string(1, c), -1.0f, 1});
    return SentencePieceTokenizer(fixtures::sentencePieceModel(entries));
  }();
  return tokenizer;
}

}  // namespace textpreptest
}  // namespace

using textpreptest::characterTokenizer;

// Abbreviations, single capital initials and decimal points do not end a sentence, and "Mme."
// counts as an abbreviation only for French. Each extra dot of "..." and the "!" of "?!" stands as
// its own sentence. Sentences are trimmed but keep inner newlines, and empty text gives no
// sentences.
TEST(PocketTtsTextPreparationTest, SplitsSentences) {
  struct Case {
    std::string text;
    PocketTtsLanguage language;
    std::vector<std::string> sentences;
  } cases[] = {
      {"Dr. X met Mr. Y.", PocketTtsLanguage::english, {"Dr. X met Mr. Y."}},
      {"A. B. Zed wrote.", PocketTtsLanguage::english, {"A. B. Zed wrote."}},
      {"It costs 3.50 now. Then", PocketTtsLanguage::english, {"It costs 3.50 now.", "Then"}},
      {"Mme. X", PocketTtsLanguage::french24L, {"Mme. X"}},
      {"Mme. X", PocketTtsLanguage::english, {"Mme.", "X"}},
      {"Wait...", PocketTtsLanguage::english, {"Wait.", ".", "."}},
      {"Really?! Yes", PocketTtsLanguage::german, {"Really?", "!", "Yes"}},
      {"  one\ntwo.  three  ", PocketTtsLanguage::english, {"one\ntwo.", "three"}},
      {"etc. and ETC. end", PocketTtsLanguage::english, {"etc. and ETC. end"}},
      {"i. e. no", PocketTtsLanguage::english, {"i.", "e.", "no"}},  // a lower-case initial ends a sentence
      {"", PocketTtsLanguage::english, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitSentences(c.text, c.language), c.sentences) << c.text;
  }
}

TEST(PocketTtsTextPreparationTest, SplitsClausesAndPacksWords) {
  // A comma between digits is not a clause boundary. Every other comma, semicolon or colon ends a
  // clause, even with a space before it, as in "d ,".
  EXPECT_EQ(splitAtClauseBoundaries("1,000, 2,000"), (std::vector<std::string>{"1,000,", "2,000"}));
  EXPECT_EQ(splitAtClauseBoundaries("a; b: c, d ,e"), (std::vector<std::string>{"a;", "b:", "c,", "d ,", "e"}));
  const auto& t = characterTokenizer();
  // With one token per character plus one per word mark, "aa bb" costs 6 tokens and "aa bb cc"
  // costs 9, so at a limit of 6 the split must fall after one of the words. The leading and
  // doubled spaces of the last case are dropped.
  struct Case {
    std::string text;
    int maxTokens;
    std::vector<std::string> pieces;
  } cases[] = {
      {"Supercalifragilistic", 5, {"Supercalifragilistic"}},      // one huge word stays whole
      {"aaaaaaaaaa bbbbbbbbbb", 5, {"aaaaaaaaaa", "bbbbbbbbbb"}},  // each word alone
      {"aa bb cc", 6, {"aa", "bb cc"}},                            // the orphan takes a word along
      {"aa bb cc dd", 6, {"aa bb", "cc dd"}},
      {"  aa   bb  ", 10, {"aa bb"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitAtWordBoundaries(c.text, t, c.maxTokens), c.pieces) << c.text;
  }
  // Clauses join while they fit; a clause too long alone goes to word packing.
  EXPECT_EQ(splitOversizedSentence("ab, cd, efgh ijkl mnop.", t, 8),
            (std::vector<std::string>{"ab, cd,", "efgh", "ijkl", "mnop."}));
  // In the call above, at limit 8, "ab, cd," is 7 characters plus one mark, 8 tokens, so both
  // clauses join. "efgh ijkl" would take 10 tokens, so each word of the last clause stands alone.
  // An empty sentence still comes back as one empty piece.
  EXPECT_EQ(splitOversizedSentence("", t, 8), (std::vector<std::string>{""}));
}

TEST(PocketTtsTextPreparationTest, ChunksText) {
  const auto& t = characterTokenizer();
  const auto en = PocketTtsLanguage::english;
  // At limit 10, "Wait... Go home." splits into "Wait.", ".", "." and "Go home.". The first three
  // join with single spaces into "Wait. . ." (9 characters, 10 tokens), and adding "Go home."
  // would pass the limit. In the last "Hi." case, "Hi. One two three" would take 18 tokens at
  // limit 14, so "Hi." stands alone.
  struct Case {
    std::string text;
    int maxTokens;
    PocketTtsLanguage language;
    std::vector<TextChunk> chunks;
  } cases[] = {
      {"", 50, en, {{"", false}}},
      {" \n\t ", 50, en, {{"", false}}},
      {"  Hi.  There!\nOk  ", 50, en, {{"Hi.  There!\nOk", false}}},  // within the limit: never split
      {"Wait... Go home.", 10, en, {{"Wait. . .", false}, {"Go home.", false}}},
      {"One two three four five six seven.", 12, en,
       {{"One two", false}, {"three four", true}, {"five", true}, {"six seven.", true}}},
      // a cut sentence's first piece joins the whole sentence before it
      {"Hi. One two three four.", 14, en, {{"Hi. One two", false}, {"three four.", true}}},
      {"Hi. One two three four five six seven. Bye.", 14, en,
       {{"Hi.", false}, {"One two three", false}, {"four five", true}, {"six seven.", true}, {"Bye.", false}}},
      {"It\u2019s \u201Cok\u201D \u00AB oui \u00BB\u00A0x", 50, en, {{"It's \"ok\" \u00AB oui \u00BB\u00A0x", false}}},
      {"It\u2019s \u00AB oui \u00BB\u00A0x\u202Fy", 50, PocketTtsLanguage::french24L, {{"It's \" oui \" x y", false}}},
  };
  // The last two cases show quote handling. Curly apostrophes and double quotes become ASCII in
  // both languages. Only for French do guillemets become a straight quote and the no-break spaces
  // become plain spaces.
  for (const auto& c : cases) {
    EXPECT_EQ(chunkTextWithMetadata(c.text, t, c.maxTokens, c.language), c.chunks) << c.text;
  }
}

TEST(PocketTtsTextPreparationTest, NormalizesChunksAndBudgetsFrames) {
  const auto en = PocketTtsLanguage::english;
  // Mid-sentence chunks come back as written, with one frame after the end of speech. Other chunks
  // get collapsed white space and a capital first letter (ß becomes SS, and digits stay as they
  // are). A period takes the place of a missing mark, a colon or trailing semicolons, and quotes
  // become ASCII. The four-word and shorter cases also get eight leading spaces and three frames,
  // while the six-word case gets neither.
  struct Case {
    std::string text;
    bool mid;
    NormalizedText normalized;
  } cases[] = {
      {"", false, {"        ", 3}},
      {"hello world", false, {"        Hello world.", 3}},
      {"one two three four five six", false, {"One two three four five six.", 1}},
      {"one two three four", false, {"        One two three four.", 3}},
      {"and then,", true, {"and then,", 1}},
      {"x y", true, {"x y", 1}},
      {"Really?!", false, {"        Really?!", 3}},
      {"Okay:", false, {"        Okay.", 3}},
      {"  a\n\tb  ;;", false, {"        A b.", 3}},
      {"\u00E9clair time", false, {"        \u00C9clair time.", 3}},
      {"1 two", false, {"        1 two.", 3}},
      {"\u00DFtra", false, {"        SStra.", 3}},
      {"it\u2019s  \u201Cfine\u201D", false, {"        It's \"fine\".", 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeText(c.text, c.mid, en), c.normalized) << c.text;
  }
  // The expectations fit 25 frames plus 12.5 per space-separated word, rounded down: one word
  // gives 37, three give 62 and ten give 150. "a\nb" counts as one word, and extra spaces add
  // nothing.
  struct Budget {
    std::string text;
    int frames;
  } budgets[] = {{"", 25}, {"a", 37}, {"a b c", 62}, {"a b c d e f g h i j", 150}, {"a\nb", 37}, {"  a   b ", 50}};
  for (const auto& b : budgets) {
    EXPECT_EQ(estimateMaxFrames(b.text), b.frames) << b.text;
  }
}

TEST(PocketTtsTextPreparationTest, RandomTextChunksKeepEveryWordInOrder) {
  const auto& t = characterTokenizer();
  // A fixed seed keeps the 100 rounds repeatable. The pieces mix abbreviations, decimals, digit
  // commas, sentence ends, a word longer than the limit of 20, and bare white space.
  std::mt19937 random(107);
  const std::vector<std::string> pieces = {"word", "Dr.", "3.50", "1,000,", "end.", "why?", "so,", "A.", "x", "  ",
                                           "longerwordthanthelimitallows", ";", "\n"};
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  for (int round = 0; round < 100; ++round) {
    std::string text;
    for (int i = 0; i < 60; ++i) text += pieces[pick(random)] + " ";
    const auto chunks = chunkTextWithMetadata(text, t, 20, PocketTtsLanguage::english);
    ASSERT_FALSE(chunks.empty());
    EXPECT_FALSE(chunks.front().isMidSentence);
    // The chunks hold the text's characters in order, white space aside.
    std::string joined;
    for (const auto& chunk : chunks) joined += chunk.text;
    // Only spaces and newlines are stripped, the only white space the pieces bring in. Chunking
    // may trim or regroup them, but the test requires every other character to stay in order.
    const auto withoutSpace = [](const std::string& s) {
      std::string out;
      for (const char c : s) {
        if (c != ' ' && c != '\n') out += c;
      }
      return out;
    };
    EXPECT_EQ(withoutSpace(joined), withoutSpace(text));
    for (const auto& chunk : chunks) {
      const auto n = normalizeText(chunk.text, chunk.isMidSentence, PocketTtsLanguage::english);
      // Every chunk must normalize to one of the two end-of-speech frame counts and get at least
      // the 25-frame budget of an empty text.
      EXPECT_TRUE(n.framesAfterEos == 1 || n.framesAfterEos == 3);
      EXPECT_GE(estimateMaxFrames(chunk.text), 25);
    }
  }
}
