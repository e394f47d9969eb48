// The inverse-text-normalisation bridge in a program that links a library
// with only the three required functions, statically, and exports them.

#include "Sonavek/ITN/TextNormalizer.hpp"
#include "tests/ITNBridge/ITNBridgeTestSupport.hpp"

#include <gmock/gmock.h>

namespace sonavek {
namespace {

using itntest::Call;
using itntest::calls;
using ::testing::ElementsAre;

// With only the required functions, both sentence forms call nemo_normalize without the span,
// after the same ambiguous-word pass: "one  plus  two" arrives collapsed, "one  two" as it was.
// Each normalize(result) is a separate library call, hence two entries for "two slash one".
TEST(RequiredFunctionsOnly, SentenceFormsFallBackToPlainNormalisation) {
  nemo_fixture_reset();
  const TextNormalizer normalizer;
  ASSERT_TRUE(normalizer.isNativeAvailable());
  EXPECT_EQ(normalizer.version(), "fixture-itn 1.0");
  EXPECT_EQ(normalizer.normalizeSentence("one  plus  two"), "1 plus 2");
  EXPECT_EQ(normalizer.normalizeSentence("one  two", 5), "1 2");
  EXPECT_EQ(normalizer.normalizeSentence("<null>  dot"), "<null> dot");
  ASRResult result;
  result.text = "two  slash one";
  result.performanceMetrics = ASRPerformanceMetrics{};
  EXPECT_EQ(normalizer.normalize(result).text, "2 slash 1");
  EXPECT_EQ(normalizer.normalize(result).performanceMetrics, std::nullopt);
  EXPECT_THAT(calls(), ElementsAre(Call{"nemo_normalize", "one plus two", 0}, Call{"nemo_normalize", "one  two", 0},
                                   Call{"nemo_normalize", "<null> dot", 0}, Call{"nemo_normalize", "two slash one", 0},
                                   Call{"nemo_normalize", "two slash one", 0}));
  EXPECT_EQ(nemo_fixture_strings_freed(), nemo_fixture_strings_returned());
  EXPECT_EQ(nemo_fixture_bad_frees(), 0u);
}

// Without the rule functions every rule operation does nothing: the count stays 0, removal gives
// false and no rule call is logged.
TEST(RequiredFunctionsOnly, RuleOperationsDoNothing) {
  nemo_fixture_reset();
  const TextNormalizer normalizer;
  normalizer.addRule("open bracket", "[");
  EXPECT_EQ(normalizer.ruleCount(), 0);
  EXPECT_FALSE(normalizer.removeRule("open bracket"));
  normalizer.clearRules();
  EXPECT_EQ(normalizer.normalize("open bracket"), "open bracket");
  EXPECT_THAT(calls(), ElementsAre(Call{"nemo_normalize", "open bracket", 0})) << "no rule call reached the library";
}

}  // namespace
}  // namespace sonavek
