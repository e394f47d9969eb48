// The rescorer's configuration, creation, word timings, match evaluation
// and text rules, on hand-built log-probabilities and the CTC fixture's
// tokenizer.

#include "Sonavek/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "tests/Sonavek/ASR/CustomVocabulary/WordSpotting/CtcFixtureSupport.hpp"
#include "Sonavek/ASR/Parakeet/AsrManager.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/Sonavek/ASR/Parakeet/ToneWords.hpp"

#include "Platform/Core/NumberText.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

namespace sonavek {
namespace {

namespace ctc = fixtures::ctc;
using Config = VocabularyRescorer::Config;
using Frames = CtcKeywordSpotter::Frames;
// Negative infinity as a float; the tokenizer-less comparison reports it as the phrase's score.
constexpr float kMinusInf = -std::numeric_limits<float>::infinity();

// The 3 is the reference token count, the same value the default config is checked to hold below;
// the last three fields are fixed at 0, 0 and true.
Config configWith(bool adaptive, int64_t pivot, float exponent) {
  return Config{adaptive, 3, pivot, exponent, 0.0f, 0.0f, true};
}

// Loads the tokenizer from the ctc110m fixture folder, so any test that needs a working tokenizer
// goes through here.
VocabularyRescorer fixtureRescorer(const std::vector<std::string>& terms = {"Nina", "Kubernetes"}) {
  return VocabularyRescorer::create(ctcfixture::spotter(), ctcfixture::vocabulary(terms), Config::defaultConfig(),
                                    ctcfixture::folder(ctc::Variant::ctc110m));
}

// Dereferences the optional piece id unchecked, so only pieces known to the fixture tokenizer may
// be named.
int id(const char* piece) { return *ctc::pieceId(piece); }

/// `frames` frames of the fixture's width: blank certain, every piece at -100.
Frames silence(int frames) {
  // The width comes from the fixture's output count; every entry starts at -100, far below any
  // score a test sets.
  std::vector<float> frame(static_cast<size_t>(ctc::outputCount()), -100.0f);
  // The last output is the blank, and log-probability 0 means certain, so an untouched frame
  // scores no piece.
  frame.back() = 0.0f;
  return Frames(static_cast<size_t>(frames), frame);
}

TEST(VocabularyRescorerConfigTest, AdaptiveWeightTapersShortAndGrowsLongTerms) {
  struct Case {
    Config config;
    int tokens;
    float factor;
  };
  const Config plain = configWith(true, 1, 2.0f);
  const Config tapered = configWith(true, 4, 2.0f);
  const Config fixed = configWith(false, 4, 2.0f);
  // Pivot 1 never tapers: the factor stays 1 up to the reference 3 tokens, then grows as 1 +
  // 0.3·log2(tokens/3), so 4 tokens give 1.1245, 6 give 1.3 and 12 give 1.6. Pivot 4 with exponent
  // 2 scales short terms by (tokens/4)², so 2 tokens give 0.25 and 3 give 9/16. Both 0 and 1 token
  // give 1/16, so the count acts as at least 1. With adaptive off the factor is 1 whatever the
  // length.
  const Case cases[] = {
      {plain, 0, 1.0f},        {plain, 1, 1.0f},          {plain, 3, 1.0f},        {plain, 4, 1.1245f},
      {plain, 6, 1.3f},        {plain, 12, 1.6f},         {tapered, 0, 1 / 16.0f}, {tapered, 1, 1 / 16.0f},
      {tapered, 2, 0.25f},     {tapered, 3, 9 / 16.0f},   {tapered, 4, 1.1245f},   {fixed, 1, 1.0f},
      {fixed, 12, 1.0f},
  };
  for (const auto& c : cases) {
    // The result is the base weight times the factor; for example, plain with 6 tokens gives 3 ×
    // 1.3 = 3.9, within 1e-3.
    EXPECT_NEAR(c.config.adaptiveCbw(3.0f, c.tokens), 3.0f * c.factor, 1e-3f) << c.tokens;
  }
  const Config& d = Config::defaultConfig();
  // The default is a single shared object, so every call returns the same address.
  EXPECT_EQ(&d, &Config::defaultConfig());
  EXPECT_TRUE(d.useAdaptiveThresholds);
  EXPECT_EQ(d.referenceTokenCount, 3);
}

TEST(VocabularyRescorerConfigTest, CreateLoadsTheTokenizerAndNothingElse) {
  const auto r = fixtureRescorer();
  // create builds no BK tree; only withVocabularyTree adds one, and the search flag stays off
  // until a caller sets it.
  EXPECT_FALSE(r.useBKTree);
  EXPECT_EQ(r.bkTree, nullptr);
  EXPECT_EQ(r.bkTreeMaxDistance, 3);
  EXPECT_FALSE(r.debugMode);
  ASSERT_NE(r.ctcTokenizer, nullptr);
  EXPECT_EQ(r.vocabulary.terms.size(), 2u);
  // withVocabularyTree returns a copy whose tree holds one entry per vocabulary term (two here),
  // leaving useBKTree false.
  const auto withTree = r.withVocabularyTree();
  ASSERT_NE(withTree.bkTree, nullptr);
  EXPECT_EQ(withTree.bkTree->count(), 2u);
  EXPECT_FALSE(withTree.useBKTree);

  // A fresh directory with a unique name, so no tokenizer.json can be there and loading must fail.
  const auto empty = platform::paths::temporaryDirectory() / ("rescorer-" + platform::uuidString());
  std::filesystem::create_directories(empty);
  // The tokenizer is loaded even for an empty vocabulary, so a folder without one throws
  // CtcTokenizer::Error from create.
  EXPECT_THROW(VocabularyRescorer::create(ctcfixture::spotter(), ctcfixture::vocabulary({}), Config::defaultConfig(), empty),
               CtcTokenizer::Error);
  try {
    // Without a folder, create looks in the default cache directory for ctc110m, and the error
    // message names that path.
    VocabularyRescorer::create(ctcfixture::spotter(), ctcfixture::vocabulary({}), Config::defaultConfig());
    ADD_FAILURE();
  } catch (const CtcTokenizer::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "tokenizer.json not found at " + CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m).string());
  }
}

TEST(VocabularyRescorerTimingTest, TokenPiecesGroupIntoWords) {
  using W = VocabularyRescorer::WordTiming;
  // Builds a token with the given piece, start and end, an id of 0 and confidence 1.
  const auto t = [](std::string piece, double a, double b) { return TokenTiming{std::move(piece), 0, a, b, 1.0f}; };
  struct Case {
    std::vector<TokenTiming> tokens;
    std::vector<W> words;
  };
  const Case cases[] = {
      {{t("\u2581new", 0.0, 0.1), t("\u2581yor", 0.1, 0.2), t("k", 0.2, 0.3)}, {{"new", 0.0, 0.1}, {"york", 0.1, 0.3}}},
      {{t("hel", 0.0, 0.1), t("lo", 0.1, 0.2), t(" there", 0.3, 0.4)}, {{"hello", 0.0, 0.2}, {"there", 0.3, 0.4}}},
      {{t(" a", 0.0, 0.1), t("<blank>", 0.1, 0.2), t("", 0.2, 0.3), t("<pad>", 0.3, 0.4), t("b", 0.4, 0.5)},
       {{"ab", 0.0, 0.5}}},
      {{t("\u2581", 0.0, 0.1), t("york", 0.2, 0.3)}, {{"york", 0.2, 0.3}}},
      {{t("\u2581 ", 0.0, 0.1), t(" \t", 0.1, 0.2), t("\u2581x", 0.2, 0.3)}, {{"x", 0.2, 0.3}}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(VocabularyRescorer::buildWordTimings(c.tokens), c.words);
  EXPECT_TRUE(isWordBoundary("\u2581a"));
  EXPECT_TRUE(isWordBoundary(" a"));
  EXPECT_FALSE(isWordBoundary("a\u2581"));
  EXPECT_FALSE(isWordBoundary(""));
  EXPECT_EQ(stripWordBoundaryPrefix("\u2581ab"), "ab");
  EXPECT_EQ(stripWordBoundaryPrefix(" ab"), "ab");
  EXPECT_EQ(stripWordBoundaryPrefix("ab"), "ab");
}

TEST(VocabularyRescorerMatchTest, TheFrameWindowWidensTheSpanAndRefusesUnusableTimes) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double start, end, duration, margin;
    int frames;
    std::pair<int, int> expected;
  };
  // The margin widens the span on both sides before dividing by the frame duration: (1.00 −
  // 0.1)/0.08 = 11.25 gives 11, and (1.40 + 0.1)/0.08 = 18.75 gives 18. The end is capped at the
  // frame count (15) and the start at 0. A zero, negative, NaN or subnormal duration, an infinite
  // end, or times too large for an int all give the empty window {0, 0}.
  const Case cases[] = {
      {1.00, 1.40, 0.08, 0.1, 100, {11, 18}},
      {1.00, 1.40, 0.08, 0.1, 15, {11, 15}},
      {0.0, 0.3, 0.08, 0.1, 100, {0, 4}},
      {1.0, 1.4, 0.0, 0.1, 100, {0, 0}},
      {1.0, 1.4, -0.08, 0.1, 100, {0, 0}},
      {1.0, 1.4, std::nan(""), 0.1, 100, {0, 0}},
      {1.0, inf, 0.08, 0.1, 100, {0, 0}},
      {1e300, 2e300, 0.08, 0.1, 100, {0, 0}},
      {1.0, 1.4, 1e-320, 0.1, 100, {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VocabularyRescorer::frameWindow(c.start, c.end, c.duration, c.margin, c.frames), c.expected)
        << c.start << "-" << c.end << " / " << c.duration;
  }
}

// The candidate is the one-word phrase at index 0 spanning 1.00–1.40 s with similarity 0.75, the
// score stringSimilarity gives for "nine" against "Nina".
VocabularyRescorer::CTCMatchCandidate ninaCandidate(const std::string& phrase = "nine") {
  return {phrase, "Nina", ctc::termIds(*ctc::termNamed("Nina")), 0.75f, 1, {0}, 1.00, 1.40};
}

TEST(VocabularyRescorerMatchTest, TheBoostedTermMustBeatThePhraseStrictly) {
  auto rescorer = fixtureRescorer();
  struct Case {
    float phraseCost;
    bool replace;
  };
  // The term's score is the same in every case, so only the phrase's single-frame log-probability
  // changes. -1.5 loses to the term, -1.0 ties and -0.5 wins. A tie does not replace.
  for (const Case c : {Case{-1.5f, true}, Case{-1.0f, false}, Case{-0.5f, false}}) {
    Frames m = silence(30);
    // Frames 12–14 lie inside the window 11–17 worked out for 1.00–1.40 s at 0.08 s per frame.
    m[12][static_cast<size_t>(id("\u2581ni"))] = -4.0f;  // the term: -4 a token
    m[13][static_cast<size_t>(id("na"))] = -4.0f;
    m[14][static_cast<size_t>(id("\u2581nine"))] = c.phraseCost;
    const auto r = rescorer.evaluateCTCMatch(ninaCandidate(), m, 0.08, 3.0f, 0.1);
    EXPECT_EQ(r.shouldReplace, c.replace) << c.phraseCost;
    EXPECT_FLOAT_EQ(r.originalScore, c.phraseCost);
    // The boosted score is the per-piece log-probability of -4 plus the base weight of 3, which
    // gives -1; the two-token term gets an adaptive factor of 1.
    EXPECT_FLOAT_EQ(r.boostedVocabScore, -1.0f);
    EXPECT_EQ(r.replacement, "Nina");
    // Both scores are printed to two decimals, the term first.
    EXPECT_EQ(r.reason, "CTC-vs-CTC: 'Nina'=-1.00 > 'nine'=" + platform::numtext::format("%.2f", c.phraseCost));
  }
  // Outside the window (frames 11...17) the term is not heard; the word is.
  Frames late = silence(30);
  // Frames 20 and 21 are past the window's end, while frame 14 is inside it.
  late[20][static_cast<size_t>(id("\u2581ni"))] = 0.0f;
  late[21][static_cast<size_t>(id("na"))] = 0.0f;
  late[14][static_cast<size_t>(id("\u2581nine"))] = 0.0f;
  const auto r = rescorer.evaluateCTCMatch(ninaCandidate(), late, 0.08, 3.0f, 0.1);
  EXPECT_FALSE(r.shouldReplace);
  // No usable window: nothing wins, whatever the matrix.
  EXPECT_FALSE(rescorer.evaluateCTCMatch(ninaCandidate(), late, 0.0, 3.0f, 0.1).shouldReplace);
}

TEST(VocabularyRescorerMatchTest, TheTermWithoutItsBoundaryPieceIsUsedWhenItScoresHigher) {
  auto rescorer = fixtureRescorer();
  rescorer.debugMode = true;
  // "kubernetes" without the boundary: <unk> <unk> ber net es.
  Frames m = silence(30);
  const int unk = 0;
  m[12][unk] = -0.5f;
  m[14][unk] = -0.5f;
  m[15][static_cast<size_t>(id("ber"))] = -0.5f;
  m[16][static_cast<size_t>(id("net"))] = -0.5f;
  m[17][static_cast<size_t>(id("es"))] = -0.5f;
  logcapture::Capture log("VocabularyRescorer");
  VocabularyRescorer::CTCMatchCandidate c{"Cube a net is", "Kubernetes", ctc::termIds(*ctc::termNamed("Kubernetes")),
                                          0.6f, 4, {0, 1, 2, 3}, 1.00, 1.40};
  const auto r = rescorer.evaluateCTCMatch(c, m, 0.08, 3.0f, 0.1);
  // The five no-boundary pieces pass the reference 3, so the weight grows: 3 × (1 + 0.3·log2(5/3))
  // ≈ 3 × 1.221 ≈ 3.66. The no-boundary reading scores -0.5 and is used because it beats the form
  // with its boundary piece.
  const float weight = 3.0f * (1.0f + 0.3f * std::log2(5.0f / 3.0f));
  EXPECT_NEAR(r.boostedVocabScore, -0.5f + weight, 1e-4f);
  EXPECT_TRUE(r.shouldReplace);
  EXPECT_EQ(r.replacement, "Kubernetes");
  EXPECT_EQ(r.reason.rfind("CTC-vs-CTC (multi-word): 'Kubernetes'=", 0), 0u) << r.reason;
  const auto lines = log.sink->messages();
  // With debugMode on, each multi-word evaluation logs exactly five lines: the header, the TDT
  // span, the phrase score, the term score with its weight working, and the decision.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "  [MULTI] 'Cube a net is' vs 'Kubernetes' (sim=0.60, span=4)");
  EXPECT_EQ(lines[1], "    TDT span: [1.00-1.40s]");
  EXPECT_EQ(lines[2].rfind("    CTC('Cube a net is'): ", 0), 0u);
  EXPECT_EQ(lines[3], "    CTC('Kubernetes' [no-boundary]): -0.50 + cbw=adaptive=" +
                          platform::numtext::format("%.2f", weight) + " (base=3.0, tokens=5) = " +
                          platform::numtext::format("%.2f", -0.5f + weight));
  EXPECT_EQ(lines[4], "    -> REPLACE (vocab > original)");
}

TEST(VocabularyRescorerMatchTest, NoTokenizerMeansNoComparisonAndNoLinesWithoutDebug) {
  auto rescorer = fixtureRescorer();
  logcapture::Capture log("VocabularyRescorer");
  Frames m = silence(30);
  m[12][static_cast<size_t>(id("\u2581ni"))] = -2.0f;
  m[13][static_cast<size_t>(id("na"))] = -2.0f;
  // With debugMode off, neither the comparison nor the stopword and length rules log anything,
  // even when a rule fires.
  rescorer.evaluateCTCMatch(ninaCandidate(), m, 0.08, 3.0f, 0.1);
  rescorer.checkStopwordRules("the", 1, {"the"}, "Theo", 0.5f);
  rescorer.checkLengthRatioRules("kub", "Kubernetes", 0.9f, 0.5f);
  EXPECT_TRUE(log.sink->messages().empty());

  // Clearing the tokenizer takes the comparison out: the term is still scored, but the phrase gets
  // -inf and the match is never replaced.
  rescorer.ctcTokenizer = nullptr;
  rescorer.debugMode = true;
  const auto r = rescorer.evaluateCTCMatch(ninaCandidate(), m, 0.08, 3.0f, 0.1);
  EXPECT_FALSE(r.shouldReplace);
  EXPECT_EQ(r.originalScore, kMinusInf);
  // The pieces' own -2.0, with no weight added.
  EXPECT_FLOAT_EQ(r.boostedVocabScore, -2.0f);
  EXPECT_EQ(r.replacement, "Nina");
  EXPECT_EQ(r.reason, "No tokenizer available");
  EXPECT_EQ(log.sink->messages(),
            std::vector<std::string>{"  [WARN] No tokenizer - skipping CTC comparison for 'nine'"});
}

TEST(VocabularyRescorerTextTest, CapitalisationOfTheFirstWordCarriesOver) {
  struct Case {
    std::string original, replacement, expected;
  };
  // A capital first letter in the original capitalises the first letter of the replacement, even
  // over its own casing ("Iphone" gives "IPhone"). A lowercase, empty or non-letter start leaves
  // the replacement as it is, so "nasa" keeps "NASA". The capital is applied to the first code
  // point in full Unicode, so "é" becomes "É" and "ß" becomes "SS".
  const Case cases[] = {
      {"Iphone", "iPhone", "IPhone"}, {"Open", "openai", "Openai"}, {"open", "openai", "openai"},
      {"nasa", "NASA", "NASA"},       {"OPEN", "openai", "Openai"}, {"", "openai", "openai"},
      {"Élan", "élan", "Élan"},        {"1st", "first", "first"},   {"Straße", "ßtraße", "SStraße"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VocabularyRescorer::preserveCapitalization(c.original, c.replacement), c.expected) << c.original;
  }
  auto rescorer = fixtureRescorer();
  Frames m = silence(30);
  // On a silent matrix nothing wins, yet the result still carries the capitalised replacement
  // "Openai" taken from "Open AI".
  EXPECT_EQ(rescorer.evaluateCTCMatch({"Open AI", "openai", {1}, 0.9f, 2, {0, 1}, 1.0, 1.4}, m, 0.08, 3, 0.1).replacement,
            "Openai");
}

TEST(VocabularyRescorerTextTest, StopwordAndLengthRules) {
  auto rescorer = fixtureRescorer();
  rescorer.debugMode = true;
  logcapture::Capture log("VocabularyRescorer");
  using D = VocabularyRescorer::StopwordDecision;
  // A one-word span that is a stopword is skipped, and its threshold is returned unchanged.
  EXPECT_EQ(rescorer.checkStopwordRules("the", 1, {"the"}, "Theo", 0.5f), (D{true, 0.5f}));
  EXPECT_EQ(rescorer.checkStopwordRules("cube", 1, {"cube"}, "Cuba", 0.5f), (D{false, 0.5f}));
  // A multi-word span holding a stopword is not skipped; its threshold is raised to at least 0.85,
  // and a higher one such as 0.9 is kept.
  EXPECT_EQ(rescorer.checkStopwordRules("the", 2, {"the", "cube"}, "Thecube", 0.5f), (D{false, 0.85f}));
  EXPECT_EQ(rescorer.checkStopwordRules("the", 2, {"the", "cube"}, "Thecube", 0.9f), (D{false, 0.9f}));
  EXPECT_EQ(rescorer.checkStopwordRules("went", 2, {"went", "far"}, "Wentfar", 0.5f), (D{false, 0.5f}));
  EXPECT_EQ(log.sink->messages(),
            (std::vector<std::string>{"    [STOPWORD] 'the' is a stopword, skipping replacement with 'Theo'",
                                      "    [STOPWORD] span 'the cube' contains stopword, raising threshold to 0.85",
                                      "    [STOPWORD] span 'the cube' contains stopword, raising threshold to 0.90"}));
  // The multi-word list is a subset of the full stopword list, as the loop below checks member by
  // member.
  EXPECT_EQ(VocabularyRescorer::stopwords().size(), 122u);
  EXPECT_EQ(VocabularyRescorer::multiWordStopwords().size(), 83u);
  for (const auto& w : VocabularyRescorer::multiWordStopwords()) EXPECT_EQ(VocabularyRescorer::stopwords().count(w), 1u);

  logcapture::Capture lengthLog("VocabularyRescorer");
  // "kub" is 3 of the term's 10 characters, a ratio of 0.30, which is short enough to raise the
  // threshold to 0.8, or keep a higher one. The rise is logged only when the similarity reaches
  // the incoming threshold, so the 0.4 case returns 0.8 silently.
  EXPECT_FLOAT_EQ(rescorer.checkLengthRatioRules("kub", "Kubernetes", 0.6f, 0.5f), 0.8f);
  EXPECT_FLOAT_EQ(rescorer.checkLengthRatioRules("kub", "Kubernetes", 0.4f, 0.5f), 0.8f);  // not logged
  EXPECT_FLOAT_EQ(rescorer.checkLengthRatioRules("kub", "Kubernetes", 0.95f, 0.9f), 0.9f);
  // At 8 of 10 characters, and for a word longer than its term ("kube" against "Kub"), the
  // threshold is left as given.
  EXPECT_FLOAT_EQ(rescorer.checkLengthRatioRules("cubernet", "Kubernetes", 0.6f, 0.5f), 0.5f);
  EXPECT_FLOAT_EQ(rescorer.checkLengthRatioRules("kube", "Kub", 0.6f, 0.5f), 0.5f);
  EXPECT_EQ(lengthLog.sink->messages(),
            (std::vector<std::string>{"    [LENGTH] 'kub' too short (ratio=0.30), raising threshold to 0.80",
                                      "    [LENGTH] 'kub' too short (ratio=0.30), raising threshold to 0.90"}));
}

TEST(VocabularyRescorerTextTest, NormalisationSimilarityAndForms) {
  struct N {
    std::string in, out;
  };
  // Text is lowercased, punctuation other than apostrophes and hyphens is dropped with nothing put
  // in its place ("R&D" gives "rd"), and CR, LF, tab and no-break space become single spaces. The
  // result is trimmed, and UTF-8 letters such as "é" are kept. Text that is only punctuation
  // becomes empty.
  const N norms[] = {
      {"Don't!", "don't"},     {"New-York,  NY.", "new-york ny"}, {"R&D", "rd"},  {"a\r\nb", "a b"},
      {"?!.", ""},             {"  Hello\tWorld  ", "hello world"}, {"caf\xC3\xA9 N\xC2\xA0Y", "café ny"},
      {"", ""},
  };
  for (const auto& n : norms) EXPECT_EQ(VocabularyRescorer::normalizeForSimilarity(n.in), n.out) << n.in;
  // Similarity is 1 minus the edit distance over the longer length, ignoring case: "nine" against
  // "Nina" is one substitution in four, giving 0.75. Two empty strings count as identical, and an
  // empty string against "abc" scores 0.
  EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity("", ""), 1.0f);
  EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity("ab", "AB"), 1.0f);
  EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity("abc", "abd"), 1.0f - 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity("nine", "Nina"), 0.75f);
  EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity("", "abc"), 0.0f);

  const std::vector<std::string> k8s{"K8s", "kubernetes"};
  // Two terms normalise to "kubernetes", and "?!" normalises to nothing; both cases shape the form
  // lists checked below.
  CustomVocabularyContext vocab({CustomVocabularyTerm("Kubernetes", 1.0f, k8s), CustomVocabularyTerm("Nina"),
                                 CustomVocabularyTerm("kubernetes", 1.0f, std::vector<std::string>{"kube!"}),
                                 CustomVocabularyTerm("?!", 1.0f)},
                                0.5f, -12.0f, 0.5f, 0.5f, 3);
  // Built with no tokenizer; the form and set helpers do not need one.
  VocabularyRescorer rescorer(ctcfixture::spotter(), vocab, nullptr, Config::defaultConfig());
  using F = VocabularyRescorer::NormalizedForm;
  // The forms are the term's text, then its aliases, each normalised with its word count and given
  // once. The duplicate alias "kubernetes" is dropped, and "kube" comes from the other term with
  // the same normalised text.
  EXPECT_EQ(rescorer.buildNormalizedForms(vocab.terms[0]), (std::vector<F>{{"kubernetes", 1}, {"k8s", 1}, {"kube", 1}}));
  EXPECT_EQ(rescorer.buildNormalizedForms(CustomVocabularyTerm("New York", 1.0f, std::vector<std::string>{"NYC"})),
            (std::vector<F>{{"new york", 2}, {"nyc", 1}}));
  // The set spans all terms; "?!" adds nothing because it normalises to the empty string.
  EXPECT_EQ(rescorer.buildVocabularyNormalizedSet(), (std::set<std::string>{"kubernetes", "k8s", "nina", "kube"}));
}

// --- Word positions, rescue and finalising ---------------------------------

using WordAt = VocabularyRescorer::WordTiming;

TEST(VocabularyRescorerFinalizeTest, TimeSpansMapOntoWords) {
  const std::vector<WordAt> words = {{"a", 0.0, 0.2}, {"b", 0.3, 0.5}, {"c", 0.6, 0.8}, {"d", 1.5, 1.7}};
  struct Case {
    double start, end;
    std::vector<int> expected;
  };
  // A span picks every word it overlaps. A span in a gap picks the one nearest word: 1.0–1.1 picks
  // "c", and 9.0–9.5 past the end picks "d". An empty or reversed span picks none.
  const Case cases[] = {
      {0.1, 0.4, {0, 1}},       {0.25, 0.28, {1}},  // in the pause: the nearer midpoint
      {0.55, 0.58, {2}},        {0.0, 2.0, {0, 1, 2, 3}}, {0.7, 1.6, {2, 3}},
      {1.0, 1.1, {2}},          {0.5, 0.5, {}},           {0.6, 0.4, {}},
      {0.45, 0.55, {1}},        {9.0, 9.5, {3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VocabularyRescorer::wordIndices(words, c.start, c.end), c.expected) << c.start << "-" << c.end;
  }
  EXPECT_TRUE(VocabularyRescorer::wordIndices({}, 0.0, 1.0).empty());
  // Equal distances: the earlier word.
  EXPECT_EQ(VocabularyRescorer::wordIndices({{"x", 0.0, 0.2}, {"y", 0.4, 0.6}}, 0.25, 0.35), std::vector<int>{0});
}

VocabularyRescorer::PendingReplacement pending(std::vector<int> span, float similarity, std::string term) {
  // A candidate that already decided to replace: original score -2, boosted -1, and a reason
  // naming the term so each applied entry can be traced.
  VocabularyRescorer::CTCMatchCandidate c{"", term, {1}, similarity, static_cast<int>(span.size()), span, 0, 0};
  VocabularyRescorer::CTCMatchResult r{true, -2.0f, -1.0f, term, "why " + term};
  return {c, r, similarity};
}

TEST(VocabularyRescorerFinalizeTest, BucketsThenShorterSpansThenSimilarity) {
  const auto rescorer = fixtureRescorer();
  const std::vector<WordAt> base = {{"one", 0, 1}, {"two,", 1, 2}, {"three", 2, 3}};
  struct Case {
    std::vector<VocabularyRescorer::PendingReplacement> pending;
    std::string text;
    std::vector<std::string> applied;
  };
  // Pending replacements are ranked by similarity bucket, rounded to twentieths (0.91 → 18.2 → 18
  // and 0.88 → 17.6 → 18), then by shorter span, then by higher similarity, then by the order
  // found. Each one is applied unless it overlaps a word already replaced. The text is rebuilt
  // from the word list, joined with single spaces.
  const Case cases[] = {
      {{}, "one two, three", {}},
      // 0.91 and 0.88 share bucket 18: the shorter span wins, then similarity.
      {{pending({0, 1}, 0.91f, "Long"), pending({1}, 0.88f, "Short")}, "one Short three", {"Short"}},
      {{pending({1}, 0.88f, "Lower"), pending({1}, 0.91f, "Higher")}, "one Higher three", {"Higher"}},
      // 0.93 (bucket 19) beats 0.86 (bucket 17) whatever the spans.
      {{pending({1}, 0.86f, "Short"), pending({0, 1}, 0.93f, "Long")}, "Long three", {"Long"}},
      {{pending({1}, 0.9f, "One"), pending({1, 2}, 0.9f, "Two")}, "one One three", {"One"}},
      // Two replacements that do not touch; the comma of "two," is not carried over.
      {{pending({0, 1}, 0.8f, "First"), pending({2}, 0.7f, "Third")}, "First Third", {"First", "Third"}},
      // Equal in every key: found first, applied first.
      {{pending({1}, 0.9f, "A"), pending({1}, 0.9f, "B")}, "one A three", {"A"}},
  };
  for (const auto& c : cases) {
    // finalizeReplacements takes the words, the replaced-index set and the results list by
    // reference, so each case starts from fresh copies.
    auto words = base;
    std::set<int> replaced;
    std::vector<VocabularyRescorer::RescoringResult> results;
    const auto out = rescorer.finalizeReplacements(c.pending, words, replaced, results);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.wasModified, !c.applied.empty());
    ASSERT_EQ(out.replacements.size(), c.applied.size()) << c.text;
    for (size_t i = 0; i < c.applied.size(); ++i) {
      EXPECT_EQ(out.replacements[i].replacementWord, c.applied[i]);
      EXPECT_EQ(out.replacements[i].reason, "why " + c.applied[i]);
      EXPECT_TRUE(out.replacements[i].shouldReplace);
      EXPECT_FLOAT_EQ(*out.replacements[i].replacementScore, -1.0f);
      EXPECT_FLOAT_EQ(out.replacements[i].originalScore, -2.0f);
    }
    // Each applied replacement is also appended to the caller's results.
    EXPECT_EQ(results.size(), c.applied.size());
  }
}

TEST(VocabularyRescorerFinalizeTest, TheRescueOffersADetectedTermForTheWordsUnderIt) {
  auto rescorer = fixtureRescorer({"Nina", "Kubernetes"});
  rescorer.debugMode = true;
  // "nine" heard over frames 12-14 where the CTC model hears Nina.
  Frames m = silence(30);
  // The term's two pieces fill frames 12–13, which are 0.96–1.12 s at 0.08 s a frame. That span
  // maps onto the word "nine", and the word's own piece scores far lower.
  m[12][static_cast<size_t>(id("\u2581ni"))] = -0.1f;
  m[13][static_cast<size_t>(id("na"))] = -0.1f;
  m[13][static_cast<size_t>(id("\u2581nine"))] = -3.0f;
  const std::vector<WordAt> words = {{"one", 0.40, 0.60}, {"nine", 0.96, 1.12}, {"the", 1.5, 1.6}};
  logcapture::Capture log("VocabularyRescorer");
  std::vector<VocabularyRescorer::PendingReplacement> found;
  // The rescue starts from the spotter's detections: each one is mapped onto the words under it,
  // scored by string similarity and compared through evaluateCTCMatch. Results are appended to
  // found.
  rescorer.collectSpotterAnchoredCandidates(words, m, 0.08, 3.0f, 0.1, rescorer.buildVocabularyNormalizedSet(), found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].candidate.originalPhrase, "nine");
  EXPECT_EQ(found[0].candidate.spanIndices, std::vector<int>{1});
  EXPECT_FLOAT_EQ(found[0].similarity, 0.75f);
  EXPECT_EQ(found[0].result.replacement, "Nina");
  EXPECT_EQ(log.sink->messages().back(), "  [SPOTTER-RESCUE] 'nine' \u2192 'Nina' spotter=-0.10, sim=0.75");

  // A term's own higher floor stops it before the comparison.
  CustomVocabularyContext strict({CustomVocabularyTerm("Nina", 1.0f, std::nullopt, std::nullopt,
                                                       ctc::termIds(*ctc::termNamed("Nina")), 0.9f)},
                                 0.5f, -12.0f, 0.5f, 0.5f, 3);
  VocabularyRescorer floor(rescorer.spotter, strict, rescorer.ctcTokenizer, Config::defaultConfig());
  floor.debugMode = true;
  found.clear();
  floor.collectSpotterAnchoredCandidates(words, m, 0.08, 3.0f, 0.1, floor.buildVocabularyNormalizedSet(), found);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(log.sink->messages().back(), "  [SPOTTER-RESCUE] Skipping 'Nina' over 'nine': similarity 0.75 < floor 0.90 (span=1)");

  // Words that already spell a term, or only stopwords, are left alone.
  for (const std::vector<WordAt>& other : {std::vector<WordAt>{{"one", 0.4, 0.6}, {"Nina", 0.96, 1.12}},
                                      std::vector<WordAt>{{"one", 0.4, 0.6}, {"the", 0.96, 1.12}}}) {
    found.clear();
    rescorer.collectSpotterAnchoredCandidates(other, m, 0.08, 3.0f, 0.1, rescorer.buildVocabularyNormalizedSet(), found);
    EXPECT_TRUE(found.empty()) << other[1].word;
  }
}

// --- End to end on both fixtures ---------------------------------------------

TEST(VocabularyRescorerEndToEndTest, TheChordsWordBecomesTheTermAndAPlainWordStays) {
  // The rendering speaks "one", then "nine" with "Nina" joined to it, then "two", then a plain
  // "nine". The TDT transcript must read both as "nine" for the test to mean anything.
  const auto rendering = ctc::render({ctc::Item::parse("one"), ctc::Item::parse("nine+Nina"), ctc::Item::parse("two"),
                                      ctc::Item::parse("nine")});
  AsrManager manager(ASRConfig::defaultConfig(), tonewords::toneAsrModels(fixtures::parakeet::Version::v2));
  TdtDecoderState state = TdtDecoderState::make(manager.decoderLayerCount());
  const auto heard = manager.transcribe(rendering.samples, state);
  ASSERT_EQ(heard.text, "one nine two nine");
  ASSERT_TRUE(heard.tokenTimings.has_value());

  const auto vocab = ctcfixture::vocabulary({"Nina", "Kubernetes"});
  const auto spotter = ctcfixture::spotter();
  // The CTC pass supplies the log-probability frames and frame duration that the rescorer compares
  // over.
  const auto ctcPass = spotter.spotKeywordsWithLogProbs(rendering.samples, vocab);
  for (const int mode : {0, 1, 2}) {  // term-centric with and without the rescue, word-centric with the tree
    auto rescorer = VocabularyRescorer::create(spotter, vocab, Config::defaultConfig(),
                                               ctcfixture::folder(ctc::Variant::ctc110m));
    // Only mode 0 turns the spotter rescue on; mode 2 also switches candidate search to the BK
    // tree.
    rescorer.config.spotterRescueEnabled = mode == 0;
    if (mode == 2) {
      rescorer = rescorer.withVocabularyTree();
      rescorer.useBKTree = true;
    }
    // Copied only so the failure message names the mode.
    const int rescue = mode;
    const auto out = rescorer.ctcTokenRescore(heard.text, *heard.tokenTimings, ctcPass.logProbs, ctcPass.frameDuration,
                                              3.0f, 0.1, 0.52f);
    // In every mode, only the "nine" spoken together with "Nina" is replaced.
    EXPECT_EQ(out.text, "one Nina two nine") << rescue;
    EXPECT_TRUE(out.wasModified);
    ASSERT_EQ(out.replacements.size(), 1u);
    EXPECT_EQ(out.replacements[0].originalWord, "nine");
    EXPECT_EQ(out.replacements[0].replacementWord, "Nina");
    EXPECT_TRUE(out.replacements[0].shouldReplace);
    EXPECT_EQ(out.replacements[0].reason.rfind("CTC-vs-CTC: 'Nina'=", 0), 0u) << out.replacements[0].reason;
  }
  // Without frames the transcript comes back as it was.
  const auto rescorer = VocabularyRescorer::create(spotter, vocab, Config::defaultConfig(),
                                                   ctcfixture::folder(ctc::Variant::ctc110m));
  // With no frames, the rescore returns the transcript untouched, down to its double space.
  const auto none = rescorer.ctcTokenRescore("one  nine", *heard.tokenTimings, {}, 0.08, 3.0f, 0.1, 0.52f);
  EXPECT_EQ(none.text, "one  nine");
  EXPECT_FALSE(none.wasModified);
}

TEST(VocabularyRescorerTermCentricTest, FormsWindowsGluedWordsAndTheFiveWordSkip) {
  // Every place is heard as the term (the term's pieces sound everywhere),
  // so what decides is which places the pass tries.
  Frames m = silence(60);
  for (int t = 0; t < 60; t += 2) {
    m[t][static_cast<size_t>(id("\u2581ku"))] = -0.5f;
    m[t + 1][static_cast<size_t>(id("ber"))] = -0.5f;
  }
  const auto words = [](std::vector<std::string> list) {
    std::vector<WordAt> out;
    // Each word lasts 0.4 s and starts 0.5 s after the one before, leaving a 0.1 s gap between
    // words.
    for (size_t i = 0; i < list.size(); ++i) out.push_back({list[i], 0.5 * i, 0.5 * i + 0.4});
    return out;
  };
  struct Case {
    std::vector<std::string> aliases;
    std::vector<std::string> transcript;
    std::string expected;
  };
  const Case cases[] = {
      {{}, {"data", "base", "now"}, "Database now"},                        // glued two-word span
      {{"data base"}, {"say", "data", "bass", "now"}, "say Database now"},  // a two-word alias window
      {{"a b c d e"}, {"data", "base"}, "data base"},                       // five-word forms only: term skipped
      {{}, {"the", "now"}, "the now"},                                      // nothing alike
  };
  for (const auto& c : cases) {
    std::vector<std::string> aliases = c.aliases;
    CustomVocabularyContext vocab(
        {CustomVocabularyTerm("Database", 1.0f, aliases.empty() ? std::nullopt : std::optional(aliases), std::nullopt,
                              std::vector<int>{id("\u2581ku"), id("ber")})},
        0.5f, -12.0f, 0.5f, 0.5f, 3);
    // Pivot 1 turns off the short-term taper, so the two-piece term keeps the full weight.
    auto rescorer = VocabularyRescorer(ctcfixture::spotter(), vocab,
                                       CtcTokenizer::load(ctcfixture::folder(ctc::Variant::ctc110m)),
                                       configWith(true, 1, 2.0f));
    // The rescue is off so that only the term-centric search can replace words.
    rescorer.config.spotterRescueEnabled = false;
    std::string transcript;
    for (const auto& w : c.transcript) transcript += (transcript.empty() ? "" : " ") + w;
    const auto out = rescorer.rescoreWithConstrainedCTCTermCentric(transcript, words(c.transcript), m, 0.08, 3.0f,
                                                                   0.1, 0.52f);
    EXPECT_EQ(out.text, c.expected) << transcript;
  }
}

// --- Candidate matching -------------------------------------------------------

std::vector<std::tuple<std::string, int, float>> listed(const std::vector<VocabularyRescorer::CandidateMatch>& found) {
  // Turns matches into (term text, span length, similarity) tuples so whole lists can be compared
  // at once.
  std::vector<std::tuple<std::string, int, float>> out;
  for (const auto& c : found) out.emplace_back(c.term.text(), c.spanLength, c.similarity);
  return out;
}

TEST(VocabularyRescorerCandidateTest, TheLinearScanTriesTheSpansItsTermsAllow) {
  const auto make = [](std::vector<CustomVocabularyTerm> terms) {
    return VocabularyRescorer(ctcfixture::spotter(), CustomVocabularyContext(std::move(terms), 0.5f, -12, 0.5f, 0.5f, 3),
                              nullptr, Config::defaultConfig());
  };
  const auto one = make({CustomVocabularyTerm("Coopernetties")});
  // The word is tried alone and glued to one and to two following words. "coopernetties" matches
  // the 13-letter term exactly. "coopernettie" is one edit away, and its score of 1 − 1/13 is
  // scaled by √(12/13) for the shorter length. The list is ordered by similarity, and at threshold
  // 0 even "cooper" alone is kept.
  const auto found = one.findCandidateTermsForWord("cooper", {"nettie", "s"}, 0.0f, std::nullopt);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].spanLength, 3);
  EXPECT_FLOAT_EQ(found[0].similarity, 1.0f);
  EXPECT_EQ(found[1].spanLength, 2);
  EXPECT_NEAR(found[1].similarity, (1.0f - 1.0f / 13.0f) * std::sqrt(12.0f / 13.0f), 1e-5f);
  EXPECT_EQ(found[2].spanLength, 1);
  // An empty word yields no candidates, whatever follows it.
  EXPECT_TRUE(one.findCandidateTermsForWord("", {"cooper"}, 0.0f, std::nullopt).empty());

  // A glued three-word span under 6 characters is not tried.
  const auto abc = make({CustomVocabularyTerm("abc")});
  std::vector<int> spans;
  // The three-word glue "abc" is under six characters, so only the two-word and one-word spans
  // come back.
  for (const auto& c : abc.findCandidateTermsForWord("a", {"b", "c"}, 0.0f, std::nullopt)) spans.push_back(c.spanLength);
  EXPECT_EQ(spans, (std::vector<int>{2, 1}));

  // A two-word term needs adjacent words; a term's own threshold rules.
  const auto multi = make({CustomVocabularyTerm("New York"), CustomVocabularyTerm("Newt", 1.0f, std::nullopt,
                                                                                  std::nullopt, std::nullopt, 0.9f)});
  // With no following word, the two-word term cannot be matched from "new" alone.
  EXPECT_TRUE(multi.findCandidateTermsForWord("new", {}, 0.5f, std::nullopt).empty());
  // "Newt" is left out because its own threshold of 0.9 replaces the 0.5 passed in.
  EXPECT_EQ(listed(multi.findCandidateTermsForWord("new", {"york"}, 0.5f, std::nullopt)),
            (std::vector<std::tuple<std::string, int, float>>{{"New York", 2, 1.0f}}));
  // Equal similarity: the longer span first.
  const auto tie = make({CustomVocabularyTerm("abc"), CustomVocabularyTerm("abc d")});
  // Both terms score 1.0, and the two-word span is listed first.
  EXPECT_EQ(listed(tie.findCandidateTermsForWord("abc", {"d"}, 0.5f, std::nullopt)).front(),
            (std::tuple<std::string, int, float>{"abc d", 2, 1.0f}));
}

TEST(VocabularyRescorerCandidateTest, TheTreeSearchFindsWhatTheScanFinds) {
  auto rescorer = fixtureRescorer({"Nina", "Kubernetes", "Parlowen", "Database"});
  auto tree = rescorer.withVocabularyTree();
  tree.useBKTree = true;
  for (const std::string word : {"nine", "nina", "kubernets", "parlowin", "cube", "zzzzzz"}) {
    // The scan and the tree search share the threshold of 0.52 and must return the same terms,
    // spans and similarities in the same order.
    const auto scan = rescorer.findCandidateTermsForWord(word, {}, 0.52f, std::nullopt);
    const auto searched = tree.findCandidateTermsForWord(word, {}, 0.52f, std::nullopt);
    EXPECT_EQ(listed(searched), listed(scan)) << word;
  }
  // Glued and joined spans both find the term: "database" and "data base".
  const auto both = listed(tree.findCandidateTermsForWord("data", {"base"}, 0.52f, std::nullopt));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], (std::tuple<std::string, int, float>{"Database", 2, 1.0f}));
  EXPECT_EQ(std::get<1>(both[1]), 2);
  EXPECT_NEAR(std::get<2>(both[1]), 1.0f - 1.0f / 9.0f, 1e-6f);
}

}  // namespace
}  // namespace sonavek
