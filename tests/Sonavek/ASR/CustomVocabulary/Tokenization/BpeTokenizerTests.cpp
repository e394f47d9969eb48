/*
 * Exercises BpeTokenizer against a checked-in tokenizer.json and against small JSON documents,
 * each written into a fresh temporary folder. Loading is checked for the vocabulary, the merge
 * list and the added tokens. Encoding is checked for normalisation, merge-rank order, added-token
 * precedence and the unknown-piece fallback. Failed loads are checked for their case names and
 * texts.
 */
#include "Sonavek/ASR/CustomVocabulary/Tokenization/BpeTokenizer.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using sonavek::BpeTokenizer;
using Ids = std::vector<int>;

namespace {

// Folder of the shared tokenizer.json read by the first two tests; the counts and ids they expect
// all come from that file.
std::filesystem::path dataFolder() {
  return std::filesystem::path(PARLOWEN_TESTS_DIR) / "Sonavek/ASR/CustomVocabulary/Tokenization/TestData/tokenizer";
}

/// A fresh folder holding `json` as its tokenizer.json.
std::filesystem::path folderWith(const std::string& json) {
  // A name joins a UUID with a running count, so each call gets its own folder and one test's JSON
  // never replaces another's.
  static int counter = 0;
  const auto folder = platform::paths::temporaryDirectory() / ("bpe-" + platform::uuidString() + std::to_string(++counter));
  std::filesystem::create_directories(folder);
  platform::files::writeAtomically(folder / "tokenizer.json", json);
  return folder;
}

// Builds the smallest document the loader accepts as BPE, with no merges and, by default, no added
// tokens; for example bpeJson(R"({"a": 1})") gives {"added_tokens": [], "model": {"type": "BPE",
// "vocab": {"a": 1}, "merges": []}}.
std::string bpeJson(const std::string& vocab, const std::string& added = "[]") {
  return R"({"added_tokens": )" + added + R"(, "model": {"type": "BPE", "vocab": )" + vocab + R"(, "merges": []}})";
}

}  // namespace

TEST(BpeTokenizerTest, ReadsVocabularyMergesAndAddedTokens) {
  const auto tokenizer = BpeTokenizer::load(dataFolder());
  EXPECT_EQ(tokenizer->vocab().size(), 24u);
  EXPECT_EQ(tokenizer->vocab().at("\u00E9"), 19);  // the decomposed key is found composed
  using Pair = std::pair<std::string, std::string>;
  const auto& merges = tokenizer->merges();
  ASSERT_EQ(merges.size(), 14u);  // "single", "trailing " and "" are skipped
  EXPECT_EQ(merges[0], (Pair{"\u2581", "h"}));
  EXPECT_EQ(merges[10], (Pair{"x", "y"}));    // leading blanks skipped
  EXPECT_EQ(merges[13], (Pair{"a", " b"}));   // the second piece keeps its blank
  EXPECT_EQ(tokenizer->addedTokens().size(), 2u);
  EXPECT_EQ(tokenizer->addedTokens().at("<pad>"), 44);  // a later entry replaces the earlier id
  EXPECT_EQ(tokenizer->addedTokens().at("\u2581wor"), 40);
}

// Each case is encoded twice, with the special-tokens flag off and then on, and the ids must not
// change. The third argument puts a word boundary before the text, so "" gives no ids without it
// and only the boundary id 1 with it.
TEST(BpeTokenizerTest, EncodesByMergeRank) {
  const auto tokenizer = BpeTokenizer::load(dataFolder());
  struct Case {
    std::string text;
    bool boundary;
    Ids ids;
  } cases[] = {
      {"", false, {}},
      {"", true, {1}},
      {"hello world", true, {10, 18}},
      {"Hello World", true, {10, 18}},
      {"\uFF28\uFF25\uFF2C\uFF2C\uFF2F", true, {10}},  // full-width capitals: lower case, then NFKC
      {"hello\u00A0world", true, {10, 18}},            // NBSP becomes a blank, then a boundary
      {"hello world", false, {2, 3, 9, 18}},           // no boundary before the first word
      {"wor", true, {40}},                             // an added token wins over the pieces
      {"lll", false, {8, 4}},                          // leftmost merge first, no overlap
      {"llll", false, {8, 8}},
      {"xyz", false, {50, 54}},                        // (x, y) keeps the rank of its first listing
      {"\u00E9", false, {19}},
      {"e\u0301", false, {19}},                        // canonically equivalent input
      {"q", false, {99}},                              // unknown: the "<unk>" of the vocabulary
      {"a\tb", false, {99, 99, 99}},                   // a tab stays a symbol of its own
      {"<pad>", false, {99, 99, 99, 13, 99}},          // added tokens are not searched for in the text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenizer->encode(c.text, false, c.boundary), c.ids) << c.text << " boundary " << c.boundary;
    EXPECT_EQ(tokenizer->encode(c.text, true, c.boundary), c.ids) << "special tokens make no difference";
  }
}

// The unknown id is read twice: from the empty text with a boundary, and from "z", which no
// vocabulary here holds. An added "<unk>" (9) wins over the vocabulary's (7), and with no "<unk>"
// the id is 0. In the last case the boundary has an entry of its own (3) while "z" still falls to
// 0.
TEST(BpeTokenizerTest, UnknownPiecesFallBackToUnkThenZero) {
  struct Case {
    std::string json;
    Ids emptyWithBoundary;
    Ids unknown;
  } cases[] = {
      {bpeJson(R"({"<unk>": 7, "a": 1})", R"([{"id": 9, "content": "<unk>"}])"), {9}, {9}},
      {bpeJson(R"({"<unk>": 7, "a": 1})"), {7}, {7}},
      {bpeJson(R"({"a": 1})"), {0}, {0}},
      {bpeJson(R"({"a": 1, "\u2581": 3})"), {3}, {0}},
  };
  for (const auto& c : cases) {
    const auto tokenizer = BpeTokenizer::load(folderWith(c.json));
    EXPECT_EQ(tokenizer->encode("", false, true), c.emptyWithBoundary) << c.json;
    EXPECT_EQ(tokenizer->encode("z", false, false), c.unknown) << c.json;
    // A known piece keeps its own id whatever the unknown fallback is.
    EXPECT_EQ(tokenizer->encode("a", false, false), Ids{1}) << c.json;
  }
}

// Each case must throw BpeTokenizer::Error with the listed case name, and what() must equal
// message(). The type must be exactly the string "BPE", a vocabulary value must be a number and a
// merge must be a string. A field of the wrong kind is reported as missing.
TEST(BpeTokenizerTest, LoadErrors) {
  struct Case {
    std::string json;
    std::string caseName;
    std::string message;
  } cases[] = {
      {R"([1, 2])", "invalidJSON", "Invalid JSON: Root is not a dictionary"},
      {R"({"version": "1"})", "missingField", "Missing required field: model"},
      {R"({"model": []})", "missingField", "Missing required field: model"},
      {R"({"model": {"vocab": {}, "merges": []}})", "missingField", "Missing required field: model.type"},
      {R"({"model": {"type": 3, "vocab": {}, "merges": []}})", "missingField", "Missing required field: model.type"},
      {R"({"model": {"type": "WordPiece", "vocab": {}, "merges": []}})", "unsupportedTokenizerType",
       "Unsupported tokenizer type: WordPiece. Only 'BPE' is supported."},
      {R"({"model": {"type": "bpe", "vocab": {}, "merges": []}})", "unsupportedTokenizerType",
       "Unsupported tokenizer type: bpe. Only 'BPE' is supported."},
      {R"({"model": {"type": "BPE", "merges": []}})", "missingField", "Missing required field: model.vocab"},
      {R"({"model": {"type": "BPE", "vocab": {"a": "1"}, "merges": []}})", "missingField",
       "Missing required field: model.vocab"},
      {R"({"model": {"type": "BPE", "vocab": {}}})", "missingField", "Missing required field: model.merges"},
      {R"({"model": {"type": "BPE", "vocab": {}, "merges": [["a", "b"]]}})", "missingField",
       "Missing required field: model.merges"},
  };
  for (const auto& c : cases) {
    try {
      BpeTokenizer::load(folderWith(c.json));
      ADD_FAILURE() << "loaded " << c.json;
    } catch (const BpeTokenizer::Error& e) {
      EXPECT_EQ(e.caseName(), c.caseName) << c.json;
      EXPECT_EQ(e.message(), c.message) << c.json;
      EXPECT_STREQ(e.what(), c.message.c_str());
    }
  }
  // Malformed JSON fails with the parser's error, not one of ours.
  EXPECT_THROW(BpeTokenizer::load(folderWith(R"({"model": )")), platform::Error);
  // EXPECT_THROW alone would also pass for a tokenizer error if that type were a platform::Error,
  // so the tokenizer's own type is caught first here.
  try {
    BpeTokenizer::load(folderWith(R"({"model": )"));
  } catch (const BpeTokenizer::Error&) {
    ADD_FAILURE() << "a parse error became a tokenizer error";
  } catch (const platform::Error&) {
  }

  // This folder exists but has no tokenizer.json. message() names the full file path, and
  // description() wraps the same path as fileNotFound("...").
  const auto empty = platform::paths::temporaryDirectory() / ("bpe-empty-" + platform::uuidString());
  std::filesystem::create_directories(empty);
  try {
    BpeTokenizer::load(empty);
    FAIL() << "loaded from a folder without tokenizer.json";
  } catch (const BpeTokenizer::Error& e) {
    EXPECT_EQ(e.caseName(), "fileNotFound");
    EXPECT_EQ(e.message(), "tokenizer.json not found at " + (empty / "tokenizer.json").string());
    EXPECT_EQ(e.description(), "fileNotFound(\"" + (empty / "tokenizer.json").string() + "\")");
  }
}
