/*
 * Checks the static tables of CohereAsrConfig and the text forms of CohereAsrError against literal
 * expectations. Each test builds a table of rows and compares every accessor with it, so any
 * change to a language, token id, constant or message must be matched here row by row.
 */
#include "Sonavek/ASR/Cohere/CohereAsrConfig.hpp"
#include "Sonavek/ASR/Cohere/CohereAsrError.hpp"

#include <gmock/gmock.h>

namespace sonavek {
namespace {

using Lang = CohereAsrConfig::Language;
using ::testing::ElementsAre;

// The rows follow the order of allLanguages, so adding or reordering a language means editing this
// table in the same order. The size assertion catches a count mismatch before the loop indexes
// past either vector.
TEST(CohereAsrConfigTest, LanguagesTable) {
  struct Row {
    Lang language;
    const char* raw;
    const char* name;
    int token;
  };
  const std::vector<Row> rows = {
      {Lang::english, "en", "English", 62},      {Lang::french, "fr", "French", 69},
      {Lang::german, "de", "German", 76},        {Lang::spanish, "es", "Spanish", 169},
      {Lang::italian, "it", "Italian", 97},      {Lang::portuguese, "pt", "Portuguese", 149},
      {Lang::dutch, "nl", "Dutch", 60},          {Lang::polish, "pl", "Polish", 148},
      {Lang::greek, "el", "Greek", 77},          {Lang::arabic, "ar", "Arabic", 28},
      {Lang::japanese, "ja", "Japanese", 98},    {Lang::chinese, "zh", "Chinese", 50},
      {Lang::vietnamese, "vi", "Vietnamese", 194}, {Lang::korean, "ko", "Korean", 110},
  };
  const auto& all = CohereAsrConfig::allLanguages();
  ASSERT_EQ(all.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(all[i], rows[i].language) << i;
    EXPECT_EQ(CohereAsrConfig::rawValue(rows[i].language), rows[i].raw);
    EXPECT_EQ(CohereAsrConfig::englishName(rows[i].language), rows[i].name);
    EXPECT_EQ(CohereAsrConfig::tokenId(rows[i].language), rows[i].token);
    EXPECT_EQ(CohereAsrConfig::languageFromRawValue(rows[i].raw), rows[i].language);
  }
  // languageFromRawValue matches codes exactly. Upper case, a region suffix, a three-letter code,
  // an empty string and a leading blank all give no value.
  for (const char* bad : {"EN", "en-US", "eng", "", " en"}) {
    EXPECT_FALSE(CohereAsrConfig::languageFromRawValue(bad).has_value()) << bad;
  }
}

TEST(CohereAsrConfigTest, PromptsAndConstants) {
  // The Japanese prompt carries its language token 98 twice, at indices 4 and 5. It opens with the
  // word boundary id 13764, which is checked below.
  EXPECT_THAT(CohereAsrConfig::promptSequence(Lang::japanese), ElementsAre(13764, 7, 4, 16, 98, 98, 5, 9, 11, 13));
  auto prompt = CohereAsrConfig::promptSequence(Lang::english);
  // Writing into the returned copy must not show up in the next call, which proves that
  // promptSequence hands back a new array rather than shared storage.
  prompt[0] = 1;  // a fresh array each time
  EXPECT_EQ(CohereAsrConfig::promptSequence(Lang::english)[0], 13764);
  EXPECT_EQ(CohereAsrConfig::maxSamples, CohereAsrConfig::sampleRate * static_cast<int>(CohereAsrConfig::maxAudioSeconds));
  // A chunk hop plus its overlap spans exactly one maximum-length window, so consecutive chunks
  // share chunkOverlapSeconds of audio.
  EXPECT_EQ(CohereAsrConfig::chunkHopSeconds() + CohereAsrConfig::chunkOverlapSeconds, CohereAsrConfig::maxAudioSeconds);
  EXPECT_EQ(CohereAsrConfig::chunkHopSeconds(), 30.0f);
  EXPECT_EQ(CohereAsrConfig::maxSeqLen, 108);
  EXPECT_EQ(CohereAsrConfig::MelSpec::nFFT, 512);
  EXPECT_EQ(CohereAsrConfig::MelSpec::preemphasis, 0.97f);
  EXPECT_EQ(CohereAsrConfig::SpecialTokens::eosToken, 3);
  EXPECT_EQ(CohereAsrConfig::SpecialTokens::wordBoundary, 13764);
}

TEST(CohereAsrConfigTest, ErrorTable) {
  struct Row {
    CohereAsrError error;
    const char* caseName;
    const char* message;
  };
  const std::vector<Row> rows = {
      {CohereAsrError::modelNotFound("x"), "modelNotFound", "Model not found: x"},
      {CohereAsrError::encodingFailed("x"), "encodingFailed", "Encoding failed: x"},
      {CohereAsrError::decodingFailed("x"), "decodingFailed", "Decoding failed: x"},
      {CohereAsrError::invalidInput("x"), "invalidInput", "Invalid input: x"},
      {CohereAsrError::generationFailed("x"), "generationFailed", "Generation failed: x"},
  };
  // message is the kind's readable prefix, a colon and the detail. description is the case name
  // followed by the detail, quoted, in parentheses.
  for (const auto& r : rows) {
    EXPECT_EQ(r.error.caseName(), r.caseName);
    EXPECT_EQ(r.error.message(), r.message);
    EXPECT_EQ(r.error.detail(), "x");
    EXPECT_EQ(r.error.description(), std::string(r.caseName) + "(\"x\")");
  }
}

}  // namespace
}  // namespace sonavek
