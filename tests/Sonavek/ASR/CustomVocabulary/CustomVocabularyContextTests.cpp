/*
 * Tests vocabulary terms and the loading of a CustomVocabularyContext. CustomVocabularyTerm
 * lowercases its text and clamps its minimum similarity, and CustomVocabularyConfig round-trips
 * through JSON with strict type checks. load reads JSON, sanitises terms and logs warnings;
 * loadFromSimpleFormat reads one term per line; loadVocabularyFile chooses between them by the
 * first significant byte. Log output is captured per test through logcapture::Capture on the
 * "CustomVocabulary" category, and the expected messages are compared exactly.
 */
#include "Sonavek/ASR/CustomVocabulary/CustomVocabularyContext.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Core/Json.hpp"
#include "Platform/Core/JsonDecoding.hpp"
#include "Platform/System/SystemLog.hpp"
#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using sonavek::CustomVocabularyConfig;
using sonavek::CustomVocabularyContext;
using sonavek::CustomVocabularyTerm;
using Strings = std::vector<std::string>;

namespace {

// PARLOWEN_TESTS_DIR is supplied by the build and points at the tests folder.
std::filesystem::path vocabularyDataFile(const std::string& name) {
  return std::filesystem::path(PARLOWEN_TESTS_DIR) / "Sonavek/ASR/CustomVocabulary/TestData" / name;
}

std::vector<std::string> texts(const CustomVocabularyContext& context) {
  std::vector<std::string> out;
  for (const auto& term : context.terms) out.push_back(term.text());
  return out;
}

// Thresholds a context has when its file sets none of them.
void expectDefaultThresholds(const CustomVocabularyContext& context) {
  EXPECT_EQ(context.alpha, 0.5f);
  EXPECT_EQ(context.minCtcScore, -12.0f);
  EXPECT_EQ(context.minSimilarity, 0.52f);
  EXPECT_EQ(context.minCombinedConfidence, 0.54f);
  EXPECT_EQ(context.minTermLength, 3);
}

}  // namespace

// The similarity is clamped to [0, 1]: 3.0 becomes 1.0 and -0.5 becomes 0.0, while an absent value
// stays absent. Lowercasing handles non-ASCII, so É becomes é and ß is unchanged.
TEST(CustomVocabularyTermTest, ConstructionLowercasesAndClampsTheSimilarity) {
  const CustomVocabularyTerm term("ÉCOLE Straße", -3.0f, std::nullopt, std::nullopt, std::nullopt, 3.0f);
  EXPECT_EQ(term.textLowercased(), "école straße");
  EXPECT_EQ(term.minSimilarity(), 1.0f);
  EXPECT_EQ(term.weight(), -3.0f);  // weights are not clamped
  EXPECT_EQ(CustomVocabularyTerm("x", {}, {}, {}, {}, -0.5f).minSimilarity(), 0.0f);
  EXPECT_EQ(CustomVocabularyTerm("x").minSimilarity(), std::nullopt);
}

// The dump lists keys in a fixed order and leaves out absent optionals: "Plain" carries only text,
// and thresholds that were never set do not appear. Decoding the dump must give an equal config.
TEST(CustomVocabularyTermTest, EncodesTheFileKeysInOrderAndDecodesBack) {
  CustomVocabularyConfig config;
  config.alpha = 0.3f;
  config.terms = {CustomVocabularyTerm("Kube", 12.5f, Strings{"k8s"}, std::vector<int>{4}, std::vector<int>{1, 2}, 0.9f),
                  CustomVocabularyTerm("Plain")};
  config.minSimilarity = 0.52f;
  config.minTermLength = 4;
  const platform::Json json = config.toJson();
  EXPECT_EQ(json.dump(),
            R"({"alpha":0.3,"terms":[{"text":"Kube","weight":12.5,"aliases":["k8s"],"tokenIds":[4],)"
            R"("ctcTokenIds":[1,2],"minSimilarity":0.9},{"text":"Plain"}],"minSimilarity":0.52,"minTermLength":4})");
  EXPECT_EQ(CustomVocabularyConfig::fromJson(json), config);
}

// Each document must throw: a missing or non-array terms, a term without text, wrongly typed
// fields, non-integer ids, an id above the 32-bit int range, a fractional minTermLength, an alpha
// beyond float range or of boolean type, and a top-level array.
TEST(CustomVocabularyTermTest, DecodingRejectsMissingKeysAndWrongTypes) {
  const char* bad[] = {
      R"({})",
      R"({"terms": {}})",
      R"({"terms": [{"weight": 1}]})",
      R"({"terms": [{"text": 5}]})",
      R"({"terms": [{"text": "a", "weight": "heavy"}]})",
      R"({"terms": [{"text": "a", "aliases": "b"}]})",
      R"({"terms": [{"text": "a", "aliases": [1]}]})",
      R"({"terms": [{"text": "a", "tokenIds": [1.5]}]})",
      R"({"terms": [{"text": "a", "ctcTokenIds": ["1"]}]})",
      R"({"terms": [{"text": "a", "ctcTokenIds": [99999999999]}]})",
      R"({"terms": [], "minTermLength": 2.5})",
      R"({"terms": [], "alpha": 1e300})",
      R"({"terms": [], "alpha": true})",
      R"([])",
  };
  for (const char* text : bad) {
    EXPECT_THROW(CustomVocabularyConfig::fromJson(platform::json::parse(text)), platform::json::DecodingError) << text;
  }
  // Null stands for an absent optional value; unknown keys are ignored.
  const auto config = CustomVocabularyConfig::fromJson(
      platform::json::parse(R"({"terms": [{"text": "a", "weight": null}], "alpha": null, "extra": [1]})"));
  EXPECT_EQ(config.alpha, std::nullopt);
  EXPECT_EQ(config.terms.at(0).weight(), std::nullopt);
}

// Loading keeps a whitespace-only term and a duplicate "Kubernetes", but skips a term that is only
// a tab. Warnings quote the raw text, such as '\tPostgres', while the stored term has its control
// character removed.
TEST(CustomVocabularyContextTest, LoadsAJsonFileSanitisingAndLoggingTerms) {
  logcapture::Capture capture("CustomVocabulary");
  const auto context = CustomVocabularyContext::load(vocabularyDataFile("vocabulary.json"));
  // The order of the file is kept, with no deduplication.
  EXPECT_EQ(texts(context), (Strings{"Kubernetes", "Quellmark", "R2-D2", "Zo\u00EB", "Postgres", "   ", "Kubernetes"}));
  const auto& kube = context.terms[0];
  EXPECT_EQ(kube.weight(), 12.5f);
  EXPECT_EQ(kube.aliases(), (Strings{"k8s", "kube"}));  // the tab alias sanitised away
  EXPECT_EQ(kube.minSimilarity(), 1.0f);
  EXPECT_EQ(kube.textLowercased(), "kubernetes");
  const auto& quell = context.terms[1];
  EXPECT_EQ(quell.tokenIds(), (std::vector<int>{4, 5}));
  EXPECT_EQ(quell.ctcTokenIds(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(quell.minSimilarity(), 0.0f);
  EXPECT_EQ(quell.weight(), std::nullopt);
  EXPECT_EQ(quell.aliases(), std::nullopt);
  EXPECT_EQ(context.terms[3].aliases(), (Strings{"Zoe"}));

  EXPECT_EQ(context.alpha, 0.8f);
  EXPECT_EQ(context.minCtcScore, -9.5f);
  EXPECT_EQ(context.minSimilarity, 0.52f);
  EXPECT_EQ(context.minCombinedConfidence, 0.54f);
  EXPECT_EQ(context.minTermLength, 3);

  EXPECT_EQ(capture.sink->messages(), (Strings{
                                          "Term 'R2-D2': contains numbers, contains unusual characters",
                                          "Term 'Zo\u00EB': contains diacritics - consider adding ASCII alias",
                                          "Term '\tPostgres': contains control characters",
                                          "Term '\t': contains control characters",
                                          "Term '\t' is empty after sanitization, skipping",
                                      }));
  // Every captured line, including the skip notice, is logged at error level.
  for (const auto& line : capture.sink->lines()) EXPECT_EQ(line.type, platform::system::LogType::error);
}

// Each case writes a one-term JSON file, loads it, and removes it. All warnings for a term are
// joined with ", " into a single message that quotes the original text.
TEST(CustomVocabularyContextTest, SanitisingRulesOnSingleTerms) {
  struct Case {
    std::string text;
    std::optional<std::string> kept;  // absent: skipped
    Strings warnings;
  } cases[] = {
      {"plain term", "plain term", {}},
      {"O'Brien-Smith", "O'Brien-Smith", {}},
      {"e\u0301clair", "e\u0301clair", {"contains diacritics - consider adding ASCII alias"}},
      {"\u0928\u092E\u0938\u094D\u0924\u0947", "\u0928\u092E\u0938\u094D\u0924\u0947", {}},  // Devanagari with virama
      {"\u0967\u0968", "\u0967\u0968", {"contains numbers", "contains unusual characters"}},  // Devanagari digits
      {"C++", "C++", {"contains unusual characters"}},
      {"line\nbreak", "linebreak", {"contains control characters"}},
      {"no\u00A0break\u200Bspace", "nobreak\u200Bspace",  // the zero width space (Cf) stays
       {"contains control characters", "contains unusual characters"}},
      {"a\u2028b", "a\u2028b", {"contains unusual characters"}},  // not a control: left alone
      {"\U0001F468\u200D\U0001F469 fam", "\U0001F468\u200D\U0001F469 fam",
       {"contains control characters", "contains unusual characters"}},
  };
  // For a kept term, the stored text is the sanitised form, so "line\nbreak" becomes "linebreak".
  for (const auto& c : cases) {
    const auto path = std::filesystem::temp_directory_path() / "sanitise-case.json";
    platform::Json doc = {{"terms", platform::Json::array({platform::Json{{"text", c.text}}})}};
    {
      std::FILE* f = std::fopen(path.c_str(), "w");
      const std::string s = doc.dump();
      std::fwrite(s.data(), 1, s.size(), f);
      std::fclose(f);
    }
    logcapture::Capture capture("CustomVocabulary");
    const auto context = CustomVocabularyContext::load(path);
    std::filesystem::remove(path);
    if (!c.kept) {
      EXPECT_TRUE(context.terms.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(context.terms.size(), 1u) << c.text;
    EXPECT_EQ(context.terms[0].text(), *c.kept) << c.text;
    Strings expected;
    if (!c.warnings.empty()) {
      std::string joined;
      for (const auto& w : c.warnings) joined += (joined.empty() ? "" : ", ") + w;
      // The message is built from c.text, the text before sanitising.
      expected.push_back("Term '" + c.text + "': " + joined);
    }
    EXPECT_EQ(capture.sink->messages(), expected) << c.text;
  }
}

// In the line format every term gets weight 10, no token ids and no minimum similarity, the
// thresholds stay at their defaults, and nothing is logged.
TEST(CustomVocabularyContextTest, LoadsTheLineFormat) {
  logcapture::Capture capture("CustomVocabulary");
  const auto context = CustomVocabularyContext::loadFromSimpleFormat(vocabularyDataFile("vocabulary.txt"));
  struct Expected {
    std::string text;
    std::optional<Strings> aliases;
  } expected[] = {
      {"Kubernetes", Strings{"k8s", "kube"}},
      {"Postgres", std::nullopt},
      {"a", Strings{"b:c"}},
      {"\u00DCn\u00EFcode", std::nullopt},
      {"Vertical tab", std::nullopt},
      {"Form feed", std::nullopt},
      {"Carriage return", std::nullopt},
      {"Next line", std::nullopt},
      {"Line separator", std::nullopt},
      {"Paragraph separator", std::nullopt},
      {"Spaced Out", Strings{"one", "two"}},
      {"NoAliases", std::nullopt},
      {"Tabhere", Strings{"x"}},
  };
  ASSERT_EQ(context.terms.size(), std::size(expected)) << testing::PrintToString(texts(context));
  for (std::size_t i = 0; i < context.terms.size(); ++i) {
    EXPECT_EQ(context.terms[i].text(), expected[i].text);
    EXPECT_EQ(context.terms[i].aliases(), expected[i].aliases) << expected[i].text;
    EXPECT_EQ(context.terms[i].weight(), 10.0f);
    EXPECT_EQ(context.terms[i].tokenIds(), std::nullopt);
    EXPECT_EQ(context.terms[i].minSimilarity(), std::nullopt);
  }
  expectDefaultThresholds(context);
  EXPECT_TRUE(capture.sink->messages().empty());  // this format reports nothing
}

// Length is counted in characters, not bytes, so 128 two-byte Cyrillic letters still fit. Every
// skipped term goes into one summary message with a count and the first 40 characters of the first
// skipped term. A long alias is dropped from its term rather than causing the term to be skipped.
TEST(CustomVocabularyContextTest, TermsLongerThanAnyPhraseAreSkippedWithOneWarning) {
  const std::string limit(CustomVocabularyContext::maxTermCharacters, 'a');
  const std::string over = limit + "b";
  const std::string huge(200'000, 'x');
  // 128 Cyrillic letters are 256 bytes but still 128 characters.
  std::string accented;
  for (std::size_t i = 0; i < CustomVocabularyContext::maxTermCharacters; ++i) accented += "\u0436";
  const std::string withLongAlias = "Short: " + over + ", alias";
  // In the line format, text before the colon is the term and the comma-separated part after it
  // holds the aliases.
  const std::string lines = "Keep\n" + huge + "\n" + over + "\n" + limit + "\n" + accented + "\n" + withLongAlias + "\n";
  const auto folder = platform::paths::temporaryDirectory();
  const auto linesFile = folder / ("long-" + platform::uuidString() + ".txt");
  platform::files::writeAtomically(linesFile, lines);

  platform::Json terms = platform::Json::array();
  terms.push_back({{"text", "Keep"}});
  terms.push_back({{"text", huge}});
  terms.push_back({{"text", over}});
  terms.push_back({{"text", limit}});
  terms.push_back({{"text", accented}});
  terms.push_back({{"text", "Short"}, {"aliases", {over, "alias"}}});
  // Token lists can only be given in JSON. One id over maxTermTokens skips "Tokens" and "Ids",
  // while exactly maxTermTokens keeps "Fits".
  terms.push_back({{"text", "Tokens"}, {"ctcTokenIds", std::vector<int>(CustomVocabularyContext::maxTermTokens + 1, 3)}});
  terms.push_back({{"text", "Ids"}, {"tokenIds", std::vector<int>(CustomVocabularyContext::maxTermTokens + 1, 3)}});
  terms.push_back({{"text", "Fits"}, {"ctcTokenIds", std::vector<int>(CustomVocabularyContext::maxTermTokens, 3)}});
  const auto jsonFile = folder / ("long-" + platform::uuidString() + ".json");
  platform::files::writeAtomically(jsonFile, platform::Json{{"terms", terms}}.dump());

  const struct {
    std::filesystem::path file;
    Strings kept;
    std::string skipped;
  } cases[] = {
      {linesFile, {"Keep", limit, accented, "Short"}, "2"},
      {jsonFile, {"Keep", limit, accented, "Short", "Fits"}, "4"},
  };
  for (const auto& c : cases) {
    logcapture::Capture capture("CustomVocabulary");
    const auto context = CustomVocabularyContext::loadVocabularyFile(c.file);
    EXPECT_EQ(texts(context), c.kept) << c.file;
    const auto shortTerm = std::find_if(context.terms.begin(), context.terms.end(),
                                        [](const CustomVocabularyTerm& t) { return t.text() == "Short"; });
    ASSERT_NE(shortTerm, context.terms.end());
    EXPECT_EQ(shortTerm->aliases(), Strings{"alias"});
    EXPECT_EQ(capture.sink->messages(),
              (Strings{"Skipped " + c.skipped + " term(s) longer than 128 characters or 129 tokens; the first begins '" +
                           std::string(40, 'x') + "'",
                       "Dropped 1 alias(es) longer than 128 characters"}))
        << c.file;
  }
}

// Invalid UTF-8 surfaces as a SystemError that carries the encoding code and the file's path.
TEST(CustomVocabularyContextTest, LineFormatRejectsInvalidUtf8) {
  try {
    CustomVocabularyContext::loadFromSimpleFormat(vocabularyDataFile("invalid-utf8.txt"));
    FAIL() << "invalid UTF-8 was accepted";
  } catch (const platform::SystemError& e) {
    EXPECT_EQ(e.code(), platform::filecode::readInapplicableStringEncoding);
    EXPECT_EQ(e.path(), vocabularyDataFile("invalid-utf8.txt").string());
  }
}

TEST(CustomVocabularyContextTest, ChoosesTheFormatByTheFirstSignificantByte) {
  struct Case {
    const char* file;
    Strings terms;
  } cases[] = {
      {"after-blank-lines.json", {"Alpha"}},
      {"bracket-first.txt", {"[Bracket]", "Second"}},
      {"vocabulary.txt", texts(CustomVocabularyContext::loadFromSimpleFormat(vocabularyDataFile("vocabulary.txt")))},
      {"empty.txt", {}},
      {"blank-only.txt", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(CustomVocabularyContext::loadVocabularyFile(vocabularyDataFile(c.file))), c.terms) << c.file;
  }
  // Choosing JSON also takes that file's thresholds, here minTermLength 5.
  EXPECT_EQ(CustomVocabularyContext::loadVocabularyFile(vocabularyDataFile("after-blank-lines.json")).minTermLength, 5);
  // A byte-order mark is not skipped: the file is read as lines, where the
  // mark (a format character, not white space) stays in the term.
  const auto bom = CustomVocabularyContext::loadVocabularyFile(vocabularyDataFile("byte-order-mark.txt"));
  EXPECT_EQ(texts(bom), (Strings{"\uFEFF{\"terms\""}));
  EXPECT_EQ(bom.terms.at(0).aliases(), (Strings{"[]}"}));
}

// load accepts only JSON, so even a valid line-format file throws a platform::Error. A missing
// file gives a SystemError from all three loaders.
TEST(CustomVocabularyContextTest, JsonFailuresAndEmptyTermLists) {
  const char* failing[] = {"no-terms.json", "wrong-type.json", "missing-text.json", "truncated.json", "vocabulary.txt"};
  for (const char* file : failing) {
    EXPECT_THROW(CustomVocabularyContext::load(vocabularyDataFile(file)), platform::Error) << file;
  }
  EXPECT_THROW(CustomVocabularyContext::load(vocabularyDataFile("no-such-file.json")), platform::SystemError);
  EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(vocabularyDataFile("no-such-file.txt")), platform::SystemError);
  EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(vocabularyDataFile("no-such-file.txt")), platform::SystemError);

  // An empty terms list is accepted; minSimilarity comes from the file as 0.6, and alpha reads
  // 0.5.
  const auto empty = CustomVocabularyContext::load(vocabularyDataFile("empty-terms.json"));
  EXPECT_TRUE(empty.terms.empty());
  EXPECT_EQ(empty.minSimilarity, 0.6f);
  EXPECT_EQ(empty.alpha, 0.5f);
}
