/*
 * Tests the string forms of the language and model-placement enums, the error type's names and
 * messages, and the fixed numeric constants. Each enum value must round-trip through its raw
 * string, and near-miss strings must parse to nullopt.
 */
#include "Sonavek/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsModelPlacement.hpp"

#include <gtest/gtest.h>

using namespace sonavek;

TEST(PocketTtsConstantsTest, LanguagesByRawValueWithFoldersAndLayers) {
  struct Case {
    PocketTtsLanguage language;
    std::string raw;
    int layers;
  } cases[] = {
      {PocketTtsLanguage::english, "english", 6},          {PocketTtsLanguage::french24L, "french_24l", 24},
      {PocketTtsLanguage::german, "german", 6},            {PocketTtsLanguage::german24L, "german_24l", 24},
      {PocketTtsLanguage::italian, "italian", 6},          {PocketTtsLanguage::italian24L, "italian_24l", 24},
      {PocketTtsLanguage::portuguese, "portuguese", 6},    {PocketTtsLanguage::portuguese24L, "portuguese_24l", 24},
      {PocketTtsLanguage::spanish, "spanish", 6},          {PocketTtsLanguage::spanish24L, "spanish_24l", 24},
  };
  // The cases must match `allPocketTtsLanguages` in count and in order.
  ASSERT_EQ(std::size(cases), allPocketTtsLanguages.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(allPocketTtsLanguages[i], c.language) << "table order";
    EXPECT_EQ(rawValue(c.language), c.raw);
    EXPECT_EQ(pocketTtsLanguage(c.raw), c.language);
    // The repository folder is the raw value under "v2.1/".
    EXPECT_EQ(repoSubdirectory(c.language), "v2.1/" + c.raw);
    EXPECT_EQ(transformerLayers(c.language), c.layers);
  }
  // Parsing is exact: case, trailing spaces and "24L" spellings are rejected.
  for (const std::string raw : {"french_24L", "french", "english ", "English", "", "french24L"}) {
    EXPECT_EQ(pocketTtsLanguage(raw), std::nullopt) << raw;
  }
}

TEST(PocketTtsConstantsTest, PlacementsByRawValue) {
  struct Case {
    PocketTtsModelPlacement placement;
    std::string raw;
  } cases[] = {{PocketTtsModelPlacement::gpu, "gpu"},
               {PocketTtsModelPlacement::ane, "ane"},
               {PocketTtsModelPlacement::aneState, "ane-state"}};
  for (const auto& c : cases) {
    EXPECT_EQ(rawValue(c.placement), c.raw);
    EXPECT_EQ(pocketTtsModelPlacement(c.raw), c.placement);
  }
  // Only the hyphenated "ane-state" parses; the case name and upper case do not.
  for (const std::string raw : {"aneState", "GPU", "ane ", ""}) {
    EXPECT_EQ(pocketTtsModelPlacement(raw), std::nullopt) << raw;
  }
}

TEST(PocketTtsConstantsTest, ErrorDescriptions) {
  struct Case {
    PocketTTSError error;
    std::string caseName;
    std::string message;
  } cases[] = {
      {PocketTTSError::downloadFailed("timeout"), "downloadFailed", "Download failed: timeout"},
      {PocketTTSError::corruptedModel("flowlm"), "corruptedModel", "Model flowlm is corrupted"},
      {PocketTTSError::modelNotFound("mimi"), "modelNotFound", "Model mimi not found"},
      {PocketTTSError::processingFailed(""), "processingFailed", "Processing failed: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.caseName(), c.caseName);
    EXPECT_EQ(c.error.message(), c.message);
    // `what()` returns the same text as `message()`.
    EXPECT_STREQ(c.error.what(), c.message.c_str());
  }
  // `description` is the case name followed by the quoted argument.
  EXPECT_EQ(PocketTTSError::modelNotFound("mimi").description(), "modelNotFound(\"mimi\")");
}

TEST(PocketTtsConstantsTest, Values) {
  using namespace PocketTtsConstants;
  // 0.08 s per frame at 24000 Hz means `samplesPerFrame` is 1920, and 1920 / 24000 rounds to the
  // same double as 0.08.
  EXPECT_EQ(static_cast<double>(samplesPerFrame) / audioSampleRate, 0.08);
  EXPECT_EQ(audioSampleRate, 24000);
  EXPECT_EQ(latentDim, 32);
  EXPECT_EQ(transformerDim, 1024);
  EXPECT_EQ(vocabSize, 4001);
  EXPECT_EQ(embeddingDim, 1024);
  EXPECT_EQ(numLsdSteps, 8);
  EXPECT_EQ(condPrefillMaxTokens, 256);
  EXPECT_EQ(temperature, 0.7f);
  EXPECT_EQ(eosThreshold, -4.0f);
  EXPECT_EQ(shortTextPadFrames, 3);
  EXPECT_EQ(longTextExtraFrames, 1);
  EXPECT_EQ(extraFramesAfterDetection, 2);
  EXPECT_EQ(shortTextWordThreshold, 5);
  EXPECT_EQ(maxTokensPerChunk, 50);
  EXPECT_EQ(kvCacheMaxLen, 512);
  EXPECT_EQ(voicePromptLength, 125);
  EXPECT_EQ(defaultModelsSubdirectory, "Models");
  // Every character of `defaultVoice` is a letter, digit or "_", so voice-name filtering keeps it
  // unchanged.
  for (const char c : defaultVoice) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_');
}
