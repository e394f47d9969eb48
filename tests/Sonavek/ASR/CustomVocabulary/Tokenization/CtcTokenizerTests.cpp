/*
 * Checks CtcTokenizer against the fixture CTC model set from ctcfixture::folder and against small
 * tokenizer.json files written into fresh temporary folders. Encodings are compared with the
 * fixture's own piece ids for its tone words and terms. The empty text and the variant list with
 * and without a leading boundary are checked too. Load failures are checked for their kind, their
 * text and the kept cause. The no-argument load is tied to the 110m cache folder.
 */
#include "Sonavek/ASR/CustomVocabulary/Tokenization/CtcTokenizer.hpp"

#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "tests/Sonavek/ASR/CustomVocabulary/WordSpotting/CtcFixtureSupport.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"

#include <gtest/gtest.h>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
namespace ctc = fixtures::ctc;

// The UUID keeps each call's folder apart, so a test's tokenizer.json is never shared.
fs::path freshFolder(const std::string& name) {
  const fs::path dir = platform::paths::temporaryDirectory() / ("ctc-tok-" + name + "-" + platform::uuidString());
  fs::create_directories(dir);
  return dir;
}

// Every name passed must be in the fixture vocabulary, because the optional from pieceId is
// dereferenced without a check.
std::vector<int> ids(std::initializer_list<const char*> pieces) {
  std::vector<int> out;
  for (const char* p : pieces) out.push_back(*ctc::pieceId(p));
  return out;
}

TEST(CtcTokenizerTest, TheFixturesMergesBuildItsPiecesFromWordsAndTerms) {
  const auto tokenizer = CtcTokenizer::load(ctcfixture::folder(ctc::Variant::ctc110m));
  for (const auto& word : fixtures::parakeet::toneWords()) {
    if (word.piece == ".") continue;  // the word "period" is written "."
    // The word "da" is encoded from a fixed UTF-8 byte string; every other word is encoded from
    // its own text.
    const std::string text = word.text == "da" ? "\xD0\xB4\xD0\xB0" : word.text;
    EXPECT_EQ(tokenizer->encode(text), std::vector<int>{*ctc::pieceId(word.piece)}) << text;
  }
  for (const auto& term : ctc::terms()) EXPECT_EQ(tokenizer->encode(term.text), ctc::termIds(term)) << term.text;
  // Mixed-case text is lower-cased before encoding. The first word then splits into two pieces,
  // while "nine" is a single piece.
  EXPECT_EQ(tokenizer->encode("Nina nine"), ids({"\xE2\x96\x81ni", "na", "\xE2\x96\x81nine"}));
  // A lone "." is not merged with the boundary, so it yields two pieces.
  EXPECT_EQ(tokenizer->encode("."), ids({"\xE2\x96\x81", "."}));
}

TEST(CtcTokenizerTest, TheEmptyTextIsTheBoundaryPieceOrNothing) {
  const auto tokenizer = CtcTokenizer::load(ctcfixture::folder(ctc::Variant::ctc110m));
  EXPECT_EQ(tokenizer->encode(""), ids({"\xE2\x96\x81"}));
  EXPECT_EQ(tokenizer->encodeWithoutBoundary(""), std::vector<int>{});
  // encodeVariants lists the encoding with the boundary first and the one without it second. For
  // the empty text these are the boundary piece alone and no ids.
  EXPECT_EQ(tokenizer->encodeVariants(""), (std::vector<std::vector<int>>{ids({"\xE2\x96\x81"}), {}}));
  // Without the boundary "nina" starts with pieces the vocabulary lacks.
  EXPECT_EQ(tokenizer->encodeVariants("Nina"),
            (std::vector<std::vector<int>>{ids({"\xE2\x96\x81ni", "na"}), {0, 0, *ctc::pieceId("na")}}));
}

TEST(CtcTokenizerTest, EqualEncodingsGiveOneVariant) {
  // "x" is unknown either way: "▁x" (merged) and "x" both become id 0.
  const fs::path dir = freshFolder("same");
  platform::files::writeAtomically(dir / "tokenizer.json",
                                   R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": ["▁ x"]}})");
  const auto tokenizer = CtcTokenizer::load(dir);
  // Both variants of "x" come out as {0}, so only one is kept. "a" gives {0, 1} with the unknown
  // boundary and {1} without it, and both are kept.
  EXPECT_EQ(tokenizer->encodeVariants("x"), (std::vector<std::vector<int>>{{0}}));
  EXPECT_EQ(tokenizer->encodeVariants("a"), (std::vector<std::vector<int>>{{0, 1}, {1}}));
}

// A missing file gives tokenizerNotFound with a text naming the folder passed in. A file that
// fails to load gives initializationFailed, with the loader's message after a fixed prefix and the
// cause kept in underlying(). rfind(..., 0) == 0 only checks that what() starts with the expected
// text, because a parse error adds its own wording after the prefix.
TEST(CtcTokenizerTest, LoadErrorsNameTheFolderOrWrapTheCause) {
  const fs::path missing = freshFolder("missing");
  try {
    CtcTokenizer::load(missing);
    ADD_FAILURE();
  } catch (const CtcTokenizer::Error& e) {
    EXPECT_EQ(e.kind(), CtcTokenizer::Error::Kind::tokenizerNotFound);
    EXPECT_EQ(std::string(e.what()), "tokenizer.json not found at " + missing.string());
  }
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"model": {"type": "WordPiece", "vocab": {}}})",
       "Failed to initialize HuggingFace tokenizer: Unsupported tokenizer type: WordPiece. Only 'BPE' is supported."},
      {R"({"model": {"type": "BPE", "vocab": {}}})",
       "Failed to initialize HuggingFace tokenizer: Missing required field: model.merges"},
      {"{\"model\": ", "Failed to initialize HuggingFace tokenizer: "},
  };
  for (const auto& c : cases) {
    const fs::path dir = freshFolder("bad");
    platform::files::writeAtomically(dir / "tokenizer.json", c.text);
    try {
      CtcTokenizer::load(dir);
      ADD_FAILURE() << c.text;
    } catch (const CtcTokenizer::Error& e) {
      EXPECT_EQ(e.kind(), CtcTokenizer::Error::Kind::initializationFailed);
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
      EXPECT_EQ(e.caseName(), "initializationFailed");
      EXPECT_NE(e.underlying(), nullptr);
    }
  }
  EXPECT_EQ(CtcTokenizer::Error::missingFile("vocab.json", "/m").message(), "Missing required file 'vocab.json' in /m");
  EXPECT_EQ(CtcTokenizer::Error::applicationSupportNotFound().message(), "Application Support directory not found");
}

// load() with no folder looks in the 110m cache folder under Application Support. The test expects
// no tokenizer.json there and checks that the error names that folder.
TEST(CtcTokenizerTest, TheDefaultFolderIsThe110mCacheFolder) {
  const fs::path expected = platform::paths::applicationSupport() / "Sonavek" / "Models" / "parakeet-ctc-110m-coreml";
  EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m), expected);
  try {
    CtcTokenizer::load();
    ADD_FAILURE();
  } catch (const CtcTokenizer::Error& e) {
    EXPECT_EQ(std::string(e.what()), "tokenizer.json not found at " + expected.string());
  }
}

}  // namespace
}  // namespace sonavek
