// StyleTTS2 constants, error descriptions and the 177-symbol table.
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace sonavek;

TEST(StyleTTS2ConstantsTest, Values) {
  using C = StyleTTS2Constants;
  EXPECT_EQ(C::sampleRate, 24000);
  EXPECT_EQ(C::hopSamples, 300);
  EXPECT_EQ(C::tailTrimSamples, 50);
  EXPECT_EQ(C::defaultBertTokens, 57);
  // The bucket array is copied into a vector so that one EXPECT_EQ compares all three sizes.
  EXPECT_EQ((std::vector<int>(C::bucketTokenSizes.begin(), C::bucketTokenSizes.end())), (std::vector<int>{64, 128, 256}));
  EXPECT_EQ(C::maxPhonemeChunkChars, 255);
  EXPECT_EQ(C::melFilterSampleRate, 16000);
  EXPECT_EQ(C::melNFFT, 2048);
  EXPECT_EQ(C::melWinLength, 1200);
  EXPECT_EQ(C::melHopLength, 300);
  EXPECT_EQ(C::melNMels, 80);
  EXPECT_EQ(C::diffusionSteps, 5);
  EXPECT_EQ(C::styleDim, 256);
  EXPECT_EQ(C::refSplit, 128);
  EXPECT_TRUE(C::applyHifiganAsrShift);
  // Single-precision values are the floats nearest the decimal ones, doubles
  // the nearest doubles.
  static_assert(std::is_same_v<decltype(C::melLogEpsilon), const float>);
  static_assert(std::is_same_v<decltype(C::defaultAlpha), const float>);
  static_assert(std::is_same_v<decltype(C::sigmaMin), const double>);
  EXPECT_EQ(C::melLogEpsilon, static_cast<float>(0.00001));
  EXPECT_EQ(C::defaultAlpha, static_cast<float>(0.3));
  EXPECT_EQ(C::defaultBeta, static_cast<float>(0.7));
  // Widening the float alpha back to double does not give 0.3, which shows the constant really is
  // held as a float.
  EXPECT_NE(static_cast<double>(C::defaultAlpha), 0.3);
  EXPECT_EQ(C::melLogMean, -4.0f);
  EXPECT_EQ(C::melLogStd, 4.0f);
  EXPECT_EQ(C::sigmaMin, 0.0001);
  EXPECT_EQ(C::sigmaMax, 3.0);
  EXPECT_EQ(C::rhoSchedule, 9.0);
}

TEST(StyleTTS2ConstantsTest, ErrorDescriptions) {
  using E = StyleTTS2Error;
  struct Case {
    E error;
    E::Kind kind;
    std::string message, description;
  };
  // Each case holds a factory-built error, the kind it must report, its message (also what()) and
  // its description string.
  const Case cases[] = {
      {E::modelFileNotFound("bert_fp16.mlmodelc"), E::Kind::modelFileNotFound,
       "StyleTTS2 model file not found: bert_fp16.mlmodelc", "modelFileNotFound(\"bert_fp16.mlmodelc\")"},
      {E::corruptedModel("bert_fp16.mlmodelc", "x"), E::Kind::corruptedModel,
       "StyleTTS2 model appears corrupted: bert_fp16.mlmodelc (x)",
       "corruptedModel(\"bert_fp16.mlmodelc\", underlying: \"x\")"},
      {E::downloadFailed(""), E::Kind::downloadFailed, "StyleTTS2 download failed: ", "downloadFailed(\"\")"},
      {E::unsupportedReferenceAudio("bad.wav"), E::Kind::unsupportedReferenceAudio,
       "StyleTTS2 reference audio could not be loaded: bad.wav", "unsupportedReferenceAudio(\"bad.wav\")"},
      {E::textTooLong(300, 256), E::Kind::textTooLong, "Text produced 300 tokens; StyleTTS2 max bucket holds 256.",
       "textTooLong(tokenCount: 300, maxLength: 256)"},
      // The largest bucket comes from the list, whatever the payload.
      {E::noBucketAvailable(300), E::Kind::noBucketAvailable,
       "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256).", "noBucketAvailable(tokenCount: 300)"},
      {E::noBucketAvailable(1000), E::Kind::noBucketAvailable,
       "No StyleTTS2 token-axis bucket fits 1000 tokens (max bucket = 256).", "noBucketAvailable(tokenCount: 1000)"},
      {E::phonemizationFailed("why"), E::Kind::phonemizationFailed, "StyleTTS2 phonemization failed: why",
       "phonemizationFailed(\"why\")"},
      {E::inferenceFailed("bert", "oops"), E::Kind::inferenceFailed, "StyleTTS2 bert inference failed: oops",
       "inferenceFailed(stage: \"bert\", underlying: \"oops\")"},
      {E::invalidTensorShape("duration_logits", "[1, T, C]", "[1, 23]"), E::Kind::invalidTensorShape,
       "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 23]",
       "invalidTensorShape(stage: \"duration_logits\", expected: \"[1, T, C]\", got: \"[1, 23]\")"},
      {E::notInitialized(), E::Kind::notInitialized,
       "StyleTTS2 manager has not been initialized. Call initialize() first.", "notInitialized"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_STREQ(c.error.what(), c.message.c_str());
    EXPECT_EQ(c.error.description(), c.description);
  }
}

TEST(StyleTTS2TextCleanerTest, TableOf177SymbolsWithItsLandmarks) {
  using T = StyleTTS2TextCleaner;
  ASSERT_EQ(T::vocabularySize(), 177u);
  const auto& symbols = T::symbols();
  // Putting the symbols into a set removes duplicates, so the size stays 177 only if every symbol
  // is distinct.
  EXPECT_EQ(std::set<std::string>(symbols.begin(), symbols.end()).size(), 177u) << "no symbol twice";
  EXPECT_EQ(T::dictionary().size(), 177u);
  // The dictionary maps each symbol to its position in symbols(), so ids and table order agree.
  for (size_t i = 0; i < symbols.size(); ++i) EXPECT_EQ(T::dictionary().at(symbols[i]), static_cast<int32_t>(i));
  const std::vector<std::pair<std::string, int32_t>> landmarks = {
      {"$", 0},        {";", 1},   {":", 2},       {",", 3},        {".", 4},       {"!", 5},
      {"?", 6},        {"\u00A1", 7}, {"\u00BF", 8}, {"\u2014", 9}, {"\u2026", 10}, {"\"", 11},
      {"\u00AB", 12},  {"\u00BB", 13}, {"\u201C", 14}, {"\u201D", 15}, {" ", 16}, {"A", 17},
      {"Z", 42},       {"a", 43},  {"z", 68},      {"ɑ", 69},       {"ˈ", 156},     {"ː", 158},
      {"↘", 173},      {"'\u0329", 174}, {"'", 175}, {"ᵻ", 176},
  };
  for (const auto& [symbol, id] : landmarks) EXPECT_EQ(T::dictionary().at(symbol), id) << symbol;
  // std::string size counts UTF-8 bytes, so punctuation().size() must equal 28 bytes, not the 16
  // characters of ids 1 to 16; "$" (id 0) is not in this string.
  EXPECT_EQ(T::punctuation().size(), std::string(";:,.!?¡¿—…\"«»“” ").size());
  // 52 letters fill ids 17 to 68: "A" is 17, "Z" is 42, "a" is 43 and "z" is 68.
  EXPECT_EQ(T::letters().size(), 52u);
}

TEST(StyleTTS2TextCleanerTest, Encoding) {
  using Ids = std::vector<int32_t>;
  struct Case {
    std::string text;
    bool pad;
    Ids ids;
  };
  const Case cases[] = {
      {"$;", true, {0, 0, 1}},
      {"A a", false, {17, 16, 43}},
      {"ᵻ", false, {176}},
      {"'", false, {175}},
      {"'\u0329", false, {174}},
      {"''\u0329'", false, {175, 174, 175}},
      {"9(", false, {}},
      {"9(", true, {0}},
      {"", true, {0}},
      {"", false, {}},
      // A letter with a combining mark is one character outside the table:
      // dropped whole, mark and all.
      {"ɪ\u032F", false, {}},
      {"hɪ\u032Fa", false, {50, 43}},
      {"ˈhɛloʊ\t(x)", false, {156, 50, 86, 54, 57, 135, 66}},
  };
  for (const auto& c : cases) EXPECT_EQ(StyleTTS2TextCleaner::encode(c.text, c.pad), c.ids) << c.text;
}
