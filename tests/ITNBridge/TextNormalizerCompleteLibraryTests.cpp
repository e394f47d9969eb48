// The inverse-text-normalisation bridge in a program linked with the
// complete test library (all nine functions, a shared library).

#include "Sonavek/ITN/TextNormalizer.hpp"
#include "tests/ITNBridge/ITNBridgeTestSupport.hpp"

#include <gmock/gmock.h>

#include <random>
#include <thread>

namespace sonavek {
namespace {

using itntest::Call;
using itntest::calls;
using ::testing::ElementsAre;

// Each test starts with no custom rules and an empty log, and ends by checking that every returned
// string was freed once, through nemo_free_string.
class CompleteLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    normalizer.clearRules();
    nemo_fixture_reset();
  }
  void TearDown() override {
    EXPECT_EQ(nemo_fixture_strings_freed(), nemo_fixture_strings_returned()) << "each result released";
    EXPECT_EQ(nemo_fixture_bad_frees(), 0u) << "nothing released twice or not ours";
  }
  // Const works because the rule calls change state in the library, not in the normaliser, as the
  // second instance in RulesAddRemoveAndCount shows.
  const TextNormalizer normalizer;
};

TEST_F(CompleteLibrary, IsFoundWithItsVersion) {
  EXPECT_TRUE(normalizer.isNativeAvailable());
  EXPECT_EQ(normalizer.version(), "fixture-itn 1.0");
  EXPECT_TRUE(TextNormalizer::shared().isNativeAvailable());
}

// The fixture matches case-sensitively, so "Period" passes through while "twenty five" and "one"
// become 25 and 1.
TEST_F(CompleteLibrary, SentencesReachTheLibraryAfterTheAmbiguousWordPass) {
  // "Period" is one of the nine words (in any case): single spaces.
  EXPECT_EQ(normalizer.normalizeSentence("call me  Period twenty five  one"), "call me Period 25 1");
  // None of the nine: the spacing reaches the library as it is.
  EXPECT_EQ(normalizer.normalizeSentence("call me  twenty five"), "call me 25");
  // The log shows this text reaching the library unchanged; the fixture's word split alone drops
  // the extra spaces, and "period." matches no rule.
  EXPECT_EQ(normalizer.normalizeSentence(" a  period.  b", 7), "a period. b");
  // Here the log shows the double space collapsed before the library saw it.
  EXPECT_EQ(normalizer.normalizeSentence("two dash  two", 3), "2 dash 2");
  // The plain form never runs the pass.
  EXPECT_EQ(normalizer.normalize("two  dot  one"), "2 dot 1");
  EXPECT_THAT(calls(), ElementsAre(Call{"nemo_normalize_sentence", "call me Period twenty five one", 0},
                                   Call{"nemo_normalize_sentence", "call me  twenty five", 0},
                                   Call{"nemo_normalize_sentence_with_max_span", " a  period.  b", 7},
                                   Call{"nemo_normalize_sentence_with_max_span", "two dash two", 3},
                                   Call{"nemo_normalize", "two  dot  one", 0}));
  // One string per call, each freed by the normaliser, as TearDown checks.
  EXPECT_EQ(nemo_fixture_strings_returned(), 5u);
}

// The fixture returns null for "<null>", and the normaliser falls back to its input as the pass
// left it: collapsed beside "plus" or "hash", untouched beside "one" and in the plain form.
TEST_F(CompleteLibrary, ANullResultGivesTheTextAfterThePass) {
  EXPECT_EQ(normalizer.normalizeSentence("<null>  plus  one"), "<null> plus one");
  EXPECT_EQ(normalizer.normalizeSentence("<null>  one"), "<null>  one");
  EXPECT_EQ(normalizer.normalizeSentence("<null>  hash", 2), "<null> hash");
  EXPECT_EQ(normalizer.normalize("<null>  hash"), "<null>  hash");
  EXPECT_EQ(nemo_fixture_strings_returned(), 0u);
}

TEST_F(CompleteLibrary, RulesAddRemoveAndCount) {
  EXPECT_EQ(normalizer.ruleCount(), 0);
  normalizer.addRule("open bracket", "[");
  normalizer.addRule("close bracket", "]");
  EXPECT_EQ(normalizer.ruleCount(), 2);
  // "one" between the custom rules still meets the built-in rule.
  EXPECT_EQ(normalizer.normalizeSentence("open bracket one close bracket"), "[ 1 ]");
  // Rules live in the library: another instance sees them.
  EXPECT_EQ(TextNormalizer().normalize("open bracket"), "[");
  EXPECT_TRUE(normalizer.removeRule("open bracket"));
  EXPECT_FALSE(normalizer.removeRule("open bracket"));
  EXPECT_FALSE(normalizer.removeRule("period")) << "built-in rules are not custom rules";
  EXPECT_EQ(normalizer.ruleCount(), 1);
  EXPECT_EQ(normalizer.normalize("open bracket"), "open bracket");
  normalizer.clearRules();
  EXPECT_EQ(normalizer.ruleCount(), 0);
  EXPECT_EQ(normalizer.normalize("close bracket"), "close bracket");
}

TEST_F(CompleteLibrary, ResultsLoseTheirMetricsOnlyWhenTheTextChanges) {
  ASRResult result;
  result.text = "ok then";
  result.confidence = 0.5f;
  result.duration = 2.0;
  result.processingTime = 0.1;
  result.tokenTimings = std::vector<TokenTiming>{{"ok", 3, 0.0, 0.2, 0.8f}};
  result.performanceMetrics = ASRPerformanceMetrics{0.1, 0.2, 0.3, 0.6, 3.3f, 10.0f, 50.0f};
  result.ctcDetectedTerms = std::vector<std::string>{"Nina"};
  result.ctcAppliedTerms = std::vector<std::string>{"Nina"};
  // Nothing in "ok then" matches a rule, so every field comes back equal.
  EXPECT_EQ(normalizer.normalize(result), result) << "the library leaves the text as it is";

  result.text = "take two  period";
  ASRResult expected = result;
  expected.text = "take 2.";
  expected.performanceMetrics = std::nullopt;
  // "two" becomes "2" and "." joins it; the changed text drops performanceMetrics while timings
  // and terms stay.
  EXPECT_EQ(normalizer.normalize(result), expected);
  EXPECT_EQ(calls().back(), (Call{"nemo_normalize_sentence", "take two period", 0}));
}

// Four threads, 50 rounds each, through the shared normaliser; no text contains "<null>", so each
// call yields a string, 200 in all.
TEST_F(CompleteLibrary, ManyThreadsAtRealLengths) {
  const std::vector<std::string> words = {"one", "two", "twenty", "five", "period", "Dash", "word", "x"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(48 + t));
      for (int round = 0; round < 50; ++round) {
        std::string text;
        const int n = std::uniform_int_distribution<int>(1, 60)(rng);
        for (int i = 0; i < n; ++i) text += words[std::uniform_int_distribution<size_t>(0, words.size() - 1)(rng)] + " ";
        const std::string out = TextNormalizer::shared().normalizeSentence(text, 16);
        // "twenty" followed by "five" always meets the built-in rule, and no other word in the
        // list contains "one".
        EXPECT_EQ(out.find("twenty five"), std::string::npos) << out;
        EXPECT_EQ(out.find("one"), std::string::npos) << out;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(nemo_fixture_strings_returned(), 200u);
}

}  // namespace
}  // namespace sonavek
