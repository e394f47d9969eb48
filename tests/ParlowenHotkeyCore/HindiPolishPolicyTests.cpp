/*
 * Runs HindiPolishPolicy through tables of drafts and candidate rewrites. The tables cover Hindi
 * signal detection, runaway repetition, English leaking into a rewrite, the length envelope, the
 * four acceptance paths, and the decisions to check a draft, probe audio risk or compare a stream
 * fallback. Each row carries its expected answer, and SCOPED_TRACE or the streamed text names the
 * row that fails. words() builds distinct tokens so that length bounds can be reached one word at
 * a time.
 */
#include "ParlowenHotkeyCore/HindiPolishPolicy.hpp"

#include <gtest/gtest.h>

using namespace parlowen;
using H = HindiPolishPolicy;

namespace {

// Joins n tokens of stem plus index with single blanks. words(3) is "w0 w1 w2", words(12) is
// twelve tokens with eleven blanks, and n of 0 gives an empty string.
std::string words(int n, const std::string& stem = "w") {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + stem + std::to_string(i);
  return s;
}

TEST(HindiPolishPolicyTests, SignalsTable) {
  // In every row a stronger level is expected only where the weaker levels are true as well.
  struct Case {
    std::string text;
    bool signal, substantive, strong;
  };
  // "khayal" and "haiku" contain letters that look like signal words but are expected to give no
  // signal, so matching is expected by whole word, not by substring.
  const std::vector<Case> cases = {
      {"Kya haal hai", true, true, false},
      {"khayal", false, false, false},
      {"\u0915\u094D\u092F\u093E", true, true, false},
      {"Hai's fine", true, false, false},
      {"haiku", false, false, false},
      {"haan yaar", true, false, false},
      {"kya baat hai", true, true, false},
      {"hai hai", true, false, false},
      {"mujhe lagta hai ki aap kal ismein kaam karenge", true, true, true},
      {"aap kya kar rahe ho", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(H::hasHindiSignal(c.text), c.signal);
    EXPECT_EQ(H::hasSubstantiveHindiSignal(c.text), c.substantive);
    EXPECT_EQ(H::hasStrongSubstantiveHindiSignal(c.text), c.strong);
  }
}

// The table expects a runaway when one word, or a phrase of up to four words, repeats three times
// in a row. Two repeats do not count, nor does a five-word phrase repeated three times, nor a
// phrase that comes back once with other words between.
TEST(HindiPolishPolicyTests, RunawayRepetitionTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"haan haan haan", true},
      {"ok ok", false},
      {"a b a b a b", true},
      {"one two three four one two three four one two three four", true},
      {"one two three four five one two three four five one two three four five", false},
      {"we go now and then we go", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(H::hasRunawayRepetition(text), expected) << text;
}

TEST(HindiPolishPolicyTests, BuildingBlocks) {
  // Wrapping the four-word draft in filler words counts as style-only. The three-word draft with
  // the same additions does not, so the rule depends on more than the added words.
  EXPECT_TRUE(H::isHindiStyleOnlyChange("main kal office jaunga", "bhai main kal office jaunga yaar"));
  EXPECT_FALSE(H::isHindiStyleOnlyChange("main kal jaunga", "bhai main kal jaunga yaar"));
  const std::string draft = "mera ghar bahut door hai";
  EXPECT_TRUE(H::hasSuspiciousNewEnglishPhrase(draft, "mera ghar bahut door hai and I love pizza"));
  EXPECT_TRUE(H::hasTooManyNewEnglishTokens(draft, "mera ghar bahut door hai and I love pizza"));
  EXPECT_FALSE(H::hasSuspiciousNewEnglishPhrase(draft, "mera ghar bahut door hai meeting"));
  EXPECT_FALSE(H::hasTooManyNewEnglishTokens(draft, "mera ghar bahut door hai meeting"));
  // A known English word between two new ones breaks the run, but the count still fires.
  EXPECT_FALSE(H::hasSuspiciousNewEnglishPhrase(draft, "love mera should pizza"));
  EXPECT_TRUE(H::hasTooManyNewEnglishTokens(draft, "love mera should pizza"));
  // Three of the five words of "please send the report today" survive, so retention is 3 / 5 =
  // 0.6. The next row keeps nothing from a draft of one-letter words, yet it still scores 1.0.
  EXPECT_DOUBLE_EQ(H::contentRetentionRatio("please send the report today", "please send report"), 0.6);
  EXPECT_DOUBLE_EQ(H::contentRetentionRatio("a b", "x"), 1.0);
  // A nukta letter written as one code point or as letter and nukta is the same word.
  const std::string qilaComposed = "\u0958\u093F\u0932\u093E";
  const std::string qilaDecomposed = "\u0915\u093C\u093F\u0932\u093E";
  // Retention and the style-only check below depend on this equality of token lists, so mixed
  // spellings still count as the same words.
  EXPECT_EQ(H::normalizedTokens(qilaComposed), H::normalizedTokens(qilaDecomposed));
  const std::string zameenComposed = "\u095B\u092E\u0940\u0928";
  const std::string zameenDecomposed = "\u091C\u093C\u092E\u0940\u0928";
  EXPECT_DOUBLE_EQ(H::contentRetentionRatio(zameenComposed + " dekho", zameenDecomposed + " dekho"), 1.0);
  EXPECT_TRUE(H::isHindiStyleOnlyChange("main kal " + qilaComposed + " jaunga", "bhai main kal " + qilaDecomposed + " jaunga"));
  // Only "love" and "pizza" are expected, lowercased. "the", "na", the accented word and the word
  // containing digits are all left out.
  EXPECT_EQ(H::englishContentTokens("Love the PIZZA na caf\u00E9 ok2go"), (std::vector<std::string>{"love", "pizza"}));
  // Route matching trims the string and ignores case, but it needs the whole name: "fast_server"
  // alone does not match.
  EXPECT_TRUE(H::isFastServerRoute("  Fast_Server_Native "));
  EXPECT_FALSE(H::isFastServerRoute("fast_server"));
  // This check, by contrast, expects the exact string, so a leading blank makes it fail.
  EXPECT_TRUE(H::shouldSkipBackgroundPolishForPrePasteRoute("hindi_preflight_oriserve_apex"));
  EXPECT_FALSE(H::shouldSkipBackgroundPolishForPrePasteRoute(" hindi_preflight_oriserve_apex"));
}

// Each bound is bracketed by one word. From a 10-word draft, finals of 3 to 55 words pass while 2
// and 56 fail; from 40 words, 13 to 96 pass. The character rows show that length in characters
// also counts: from 90 characters a 30-character final passes and 29 fails. Short drafts (5 words,
// 39 characters) accept even a one-character final.
TEST(HindiPolishPolicyTests, LengthEnvelopeTable) {
  struct Case {
    std::string draft, final;
    bool expected;
  };
  const std::vector<Case> cases = {
      {words(10), words(3), true},   {words(10), words(2), false},  {words(10), words(55), true},
      {words(10), words(56), false}, {words(40), words(13, "word"), true},  {words(40), words(12, "word"), false},
      {words(40), words(96), true},  {words(40), words(97), false}, {words(5), words(1), true},
      {std::string(39, 'a'), "b", true},
      {std::string(90, 'a'), std::string(30, 'b'), true},
      {std::string(90, 'a'), std::string(29, 'b'), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(H::passesLengthEnvelope(cases[i].draft, cases[i].final), cases[i].expected);
  }
}

TEST(HindiPolishPolicyTests, AcceptanceTestsTable) {
  // Each row names which of the four acceptance functions to call, so one table covers all of
  // them. protectedTerms is passed only to the short fallback.
  enum Test { general, safeUpdate, audioRisk, shortFallback };
  struct Case {
    std::string name;
    Test test;
    std::string draft, final;
    bool protectedTerms;
    bool expected;
  };
  // The shared draft already holds Hindi words, so the general rows built on it differ only in
  // their candidate.
  const std::string draft = "mera ghar bahut door hai";
  const std::vector<Case> cases = {
      {"general accepts a Hindi rewrite", general, draft, "mera ghar bahut door hai yaar kya karein", false, true},
      {"general needs a Hindi signal", general, "my house is far", "my home is far away", false, false},
      {"general rejects equal", general, draft, " " + draft + " ", false, false},
      {"general rejects style-only", general, "main kal office jaunga", "bhai main kal office jaunga yaar", false, false},
      {"general rejects new English phrase", general, draft, "mera ghar bahut door hai and I love pizza", false, false},
      {"general rejects replacement char", general, draft, "mera ghar \uFFFD door hai", false, false},
      {"general rejects runaway", general, draft, "hai hai hai mera ghar", false, false},
      {"safe update ignores the signal", safeUpdate, "my house is far", "my home is far away", false, true},
      {"safe update rejects replacement char", safeUpdate, "my house", "my \uFFFD house", false, false},
      {"audio risk needs substantive Hindi", audioRisk, "send the report", "haan yaar report", false, false},
      {"audio risk retention 0.55", audioRisk, "please send report kya hai", "please send report kya baat hai", false, true},
      {"audio risk low retention", audioRisk, "please send the quarterly report today", "kya baat hai bhai", false, false},
      {"audio risk strong signal lowers the bar", audioRisk, "please send the quarterly report today",
       "aap kal ismein kaam karenge please send report", false, true},
      {"short fallback accepts", shortFallback, "main kal", "main kal aap kaam karenge", false, true},
      {"short fallback protected terms", shortFallback, "main kal", "main kal aap kaam karenge", true, false},
      {"short fallback long draft", shortFallback, words(9), "main kal aap kaam karenge", false, false},
      {"short fallback short candidate", shortFallback, "main kal", "aap kaam karenge", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool actual = false;
    switch (c.test) {
      case general:
        actual = H::shouldUse(c.draft, c.final);
        break;
      case safeUpdate:
        actual = H::shouldUseServerSafeUpdate(c.draft, c.final);
        break;
      case audioRisk:
        actual = H::shouldUseAudioRiskUpdate(c.draft, c.final);
        break;
      case shortFallback:
        actual = H::shouldUseShortAudioRiskFallback(c.draft, c.final, c.protectedTerms);
        break;
    }
    EXPECT_EQ(actual, c.expected);
  }
  // U+FFFD, the replacement character, anywhere in a candidate makes all four functions refuse it,
  // even when the candidate carries strong Hindi.
  for (const auto* f : {"mera \uFFFD ghar bahut door hai kya", "\uFFFD aap kaam karenge hai"}) {
    EXPECT_FALSE(H::shouldUse(draft, f));
    EXPECT_FALSE(H::shouldUseServerSafeUpdate(draft, f));
    EXPECT_FALSE(H::shouldUseAudioRiskUpdate(draft, f));
    EXPECT_FALSE(H::shouldUseShortAudioRiskFallback(draft, f, false));
  }
}

// Probing is called with a 90-second limit: 90 seconds passes, 91 fails, and an unknown length
// passes. A Hindi-looking draft, the draft "ok thanks", a detector switched off, or a route other
// than fast_server_native each turn the probe off.
TEST(HindiPolishPolicyTests, WhetherToRunTable) {
  struct Case {
    std::string draft, route;
    std::optional<double> seconds;
    bool detector, expected;
  };
  const std::vector<Case> cases = {
      {"send the report", "fast_server_native", 30, true, true},
      {"send the report", "fast_server_native", 91, true, false},
      {"send the report", "fast_server_native", 90, true, true},
      {"send the report", "fast_server_native", std::nullopt, true, true},
      {"ok thanks", "fast_server_native", 30, true, false},
      {"kya hua bhai", "fast_server_native", 30, true, false},
      {"send the report", "fast_server_native", 30, false, false},
      {"send the report", "hindi_polish", 30, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(H::shouldProbeAudioRisk(c.draft, c.route, c.seconds, c.detector, 90), c.expected) << c.draft;
  }
  // When either flag is set, even an empty draft is checked. With neither flag set, only the draft
  // with Hindi words is checked.
  EXPECT_TRUE(H::shouldCheckDraft("", false, true));
  EXPECT_TRUE(H::shouldCheckDraft("", true, false));
  EXPECT_FALSE(H::shouldCheckDraft("  ", false, false));
  EXPECT_TRUE(H::shouldCheckDraft(" kya hua ", false, false));
  EXPECT_FALSE(H::shouldCheckDraft("send it", false, false));
}

TEST(HindiPolishPolicyTests, StreamDecisions) {
  // A result is expected when the first flag is off; when it is on, a result is expected only if
  // the second flag is on too.
  EXPECT_TRUE(H::shouldReturnStreamResult(false, false, false));
  EXPECT_FALSE(H::shouldReturnStreamResult(true, false, true));
  EXPECT_TRUE(H::shouldReturnStreamResult(true, true, true));
  struct Case {
    bool enabled;
    std::int64_t words;
    bool protectedTerms;
    std::vector<std::string> reasons;
    bool expected;
  };
  // Both rows that expect true are enabled, have no protected terms and carry a reason containing
  // low_confidence. A language reason alone, an empty list, protected terms or the switch turned
  // off each give false.
  const std::vector<Case> cases = {
      {true, 8, false, {"non_english_low_confidence:0.42"}, true},
      {true, 8, false, {"language:hi"}, false},
      {true, 9, false, {"language:ur"}, false},
      {true, 3, false, {"language:hi", "english_low_confidence"}, true},
      {true, 3, true, {"language:ur"}, false},
      {false, 3, false, {"language:ur"}, false},
      {true, 3, false, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(H::shouldCompareFullFallbackForSafeStream(c.enabled, c.words, c.protectedTerms, c.reasons), c.expected);
  }
}

}  // namespace
