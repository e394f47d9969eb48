// The inverse-text-normalisation bridge in a program without any native
// library (this suite links none), and the ambiguous-word pass. The bridge
// with a library is checked by the programs in tests/ITNBridge.

#include "Sonavek/ITN/TextNormalizer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace sonavek {
namespace {

// Every optional field is filled, so the equality check below shows that normalising a result
// keeps its timings, metrics and term lists, not only its text.
ASRResult itnSampleResult(const std::string& text) {
  ASRResult r;
  r.text = text;
  r.confidence = 0.75f;
  r.duration = 3.5;
  r.processingTime = 0.25;
  r.tokenTimings = std::vector<TokenTiming>{{"\u2581one", 7, 0.1, 0.4, 0.9f}};
  r.performanceMetrics = ASRPerformanceMetrics{0.01, 0.02, 0.03, 0.06, 58.0f, 120.0f, std::nullopt};
  r.ctcDetectedTerms = std::vector<std::string>{"Nina"};
  r.ctcAppliedTerms = std::vector<std::string>{};
  return r;
}

TEST(TextNormalizerWithoutLibrary, EveryOperationReturnsItsInput) {
  const TextNormalizer normalizer;
  // This suite links no native library, so the normalizer reports none available and every
  // operation below passes its input through.
  EXPECT_FALSE(normalizer.isNativeAvailable());
  // The inputs include an empty string, double spaces around words that filterAmbiguousWords would
  // rejoin, and a non-ASCII UTF-8 string. Each must come back byte for byte.
  for (const std::string text : {"", "twenty five", "call me  period  now", "  dash ", "\xE4\xBD\xA0\xE5\xA5\xBD"}) {
    EXPECT_EQ(normalizer.normalize(text), text);
    EXPECT_EQ(normalizer.normalizeSentence(text), text) << "no pass without the library";
    EXPECT_EQ(normalizer.normalizeSentence(text, 4), text);
    const ASRResult result = itnSampleResult(text);
    EXPECT_EQ(normalizer.normalize(result), result) << "metrics kept";
  }
  // Without the library the rule calls change nothing. Adding leaves the count at 0, and removing
  // the same phrase reports false.
  normalizer.addRule("twenty five", "25");
  EXPECT_EQ(normalizer.ruleCount(), 0);
  EXPECT_FALSE(normalizer.removeRule("twenty five"));
  normalizer.clearRules();
  EXPECT_EQ(normalizer.version(), std::nullopt);
}

TEST(TextNormalizerWithoutLibrary, SharedInstanceIsMadeOnce) {
  std::vector<const TextNormalizer*> seen(8);
  std::vector<std::thread> threads;
  // Eight threads race on the first call to shared(). Each thread writes only its own slot, and
  // equal addresses afterwards show that one instance was made.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &TextNormalizer::shared(); });
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_FALSE(TextNormalizer::shared().isNativeAvailable());
}

TEST(TextNormalizerAmbiguousWords, PassTable) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      // One of the nine words, in any case: pieces rejoined with single spaces.
      {"call me  Period now", "call me Period now"},
      {"  dash  ", "dash"},
      {"a SLASH b", "a SLASH b"},
      {"x   Percent", "x Percent"},
      {"dot", "dot"},
      {"one plus  one", "one plus one"},
      {"hash\ttag  colon", "hash\ttag colon"},  // the tab is inside a piece
      {"pipe\nline  dot", "pipe\nline dot"},
      // None of them: the text as it is.
      {"call me  period.  now", "call me  period.  now"},
      {"two  periods ", "two  periods "},
      {"hash\ttag  x", "hash\ttag  x"},
      {"dotted  line", "dotted  line"},
      {"", ""},
      {"   ", "   "},
  };
  // A text is rejoined only when one of its whitespace-split pieces is one of the words. Then
  // leading, trailing and repeated spaces go, while tabs and newlines inside a piece stay.
  for (const auto& c : cases) EXPECT_EQ(TextNormalizer::filterAmbiguousWords(c.in), c.out) << c.in;
}

TEST(TextNormalizerAmbiguousWords, RandomTextsKeepEveryPieceInOrder) {
  std::mt19937 rng(48);
  const std::vector<std::string> vocabulary = {"Period", "plus", "word", "Dash", "x", "\xC3\xA9t\xC3\xA9", "colon."};
  // Each of 200 texts has up to 30 vocabulary words, each preceded by 0–3 spaces and followed by
  // one space, so leading, doubled and trailing spaces all occur.
  for (int round = 0; round < 200; ++round) {
    std::string text;
    std::vector<std::string> pieces;
    const int n = std::uniform_int_distribution<int>(0, 30)(rng);
    bool ambiguous = false;
    for (int i = 0; i < n; ++i) {
      text.append(static_cast<size_t>(std::uniform_int_distribution<int>(0, 3)(rng)), ' ');
      const auto& w = vocabulary[std::uniform_int_distribution<size_t>(0, vocabulary.size() - 1)(rng)];
      // Only these three entries count as ambiguous. "colon." with its trailing period is not a
      // match, like "period." in the table above.
      ambiguous = ambiguous || w == "Period" || w == "plus" || w == "Dash";
      pieces.push_back(w);
      text += w;
      text += ' ';
    }
    std::string joined;
    // The expected rejoined form is the pieces with single spaces between them and none at either
    // end. A text without an ambiguous word must come back untouched, spaces included.
    for (const auto& p : pieces) joined += (joined.empty() ? "" : " ") + p;
    EXPECT_EQ(TextNormalizer::filterAmbiguousWords(text), ambiguous ? joined : text) << text;
  }
}

}  // namespace
}  // namespace sonavek
