// The multilingual grapheme-to-phoneme model: languages, the byte token
// scheme on the fixture pair, missing bundles with and without CI.
#include "Platform/Core/Environment.hpp"
#include "Sonavek/TTS/G2P/MultilingualG2PModel.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tools/FixtureModels/KokoroG2PFixture.hpp"

#include <gtest/gtest.h>

using namespace sonavek;
namespace fs = std::filesystem;
namespace fg = fixtures::kokoro_g2p;

namespace {

class MultilingualG2PTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousCache = platform::env::get("XDG_CACHE_HOME");
    previousCI = platform::env::get("CI");
    platform::env::unset("CI");
    const auto home = platform::paths::temporaryDirectory() / ("mg2p-" + platform::uuidString());
    platform::env::set("XDG_CACHE_HOME", home.string());
    folder = home / "sonavek" / "Models" / "kokoro";
    MultilingualG2PModel::shared().resetForTesting();
  }
  void TearDown() override {
    MultilingualG2PModel::shared().resetForTesting();
    if (previousCache) platform::env::set("XDG_CACHE_HOME", *previousCache);
    else platform::env::unset("XDG_CACHE_HOME");
    if (previousCI) platform::env::set("CI", *previousCI);
    else platform::env::unset("CI");
  }
  fs::path folder;
  std::optional<std::string> previousCache, previousCI;
  testkit::LogCapture logs;
};

}  // namespace

TEST(MultilingualG2PLanguageTest, CodesPrefixesAndVoices) {
  using L = MultilingualG2PLanguage;
  EXPECT_EQ(multilingualG2PLanguageFromRawValue("por-bz"), L::brazilianPortuguese);
  EXPECT_EQ(multilingualG2PLanguageFromRawValue("POR-BZ"), std::nullopt);
  EXPECT_EQ(multilingualG2PLanguageFromRawValue("pt-br"), std::nullopt);
  EXPECT_EQ(prefix(L::americanEnglish), "<eng-us>: ");
  for (auto l : allMultilingualG2PLanguages()) EXPECT_EQ(multilingualG2PLanguageFromRawValue(charsiuCode(l)), l);
  const std::vector<std::pair<std::string, std::optional<L>>> voices = {
      {"af_heart", L::americanEnglish}, {"am_adam", L::americanEnglish}, {"zm_010", L::mandarinChinese},
      {"zf", L::mandarinChinese},       {"bf_emma", L::britishEnglish},  {"pm_x", L::brazilianPortuguese},
      {"a", std::nullopt},              {"", std::nullopt},              {"Af_heart", std::nullopt},
      {"xx_1", std::nullopt}};
  for (const auto& [voice, language] : voices) EXPECT_EQ(fromKokoroVoice(voice), language) << voice;
}

TEST_F(MultilingualG2PTest, MissingBundlesWithAndWithoutCI) {
  auto& model = MultilingualG2PModel::shared();
  try {
    model.ensureModelsAvailable();
    ADD_FAILURE();
  } catch (const MultilingualG2PError& e) {
    EXPECT_EQ(e.message(), "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc not found at " +
                               (folder / "MultilingualG2PEncoder.mlmodelc").string());
  }
  fg::multilingualEncoderModel().writeCompiled(folder);
  try {
    model.phonemize("hello", MultilingualG2PLanguage::french);
    ADD_FAILURE();
  } catch (const MultilingualG2PError& e) {
    EXPECT_NE(e.message().find("MultilingualG2PDecoder.mlmodelc not found at"), std::string::npos);
  }
  platform::env::set("CI", "");
  EXPECT_EQ(model.phonemize("hello", MultilingualG2PLanguage::french), std::nullopt);
  const auto warnings = logs.warnings("MultilingualG2PModel");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Multilingual G2P unavailable in CI, returning nil for word: hello");
}

TEST_F(MultilingualG2PTest, DecodesTheBytesAfterThePrefix) {
  fg::writeMultilingualModels(folder);
  auto& model = MultilingualG2PModel::shared();
  model.ensureModelsAvailable();
  const auto expected = [](const std::string& word) {
    std::vector<std::string> out;
    for (char c : word)
      if (auto p = fg::letterPhoneme(c)) out.push_back(*p);
    return out;
  };
  for (auto language : allMultilingualG2PLanguages()) {
    SCOPED_TRACE(std::string(charsiuCode(language)));
    EXPECT_EQ(model.phonemize("hello", language), expected("hello"));
  }
  EXPECT_EQ(model.phonemize("caf\u00e9", MultilingualG2PLanguage::french), expected("caf"));  // é has no phoneme
  EXPECT_EQ(model.phonemize("", MultilingualG2PLanguage::spanish), std::nullopt);          // the end id first
  // 128 steps at most: 64 letters of two bytes each fill them exactly, a
  // 65th letter is never reached.
  const auto many = model.phonemize(std::string(65, 'b'), MultilingualG2PLanguage::italian);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 64u);
}
