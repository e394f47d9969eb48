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
    // Both values are saved before anything changes, so TearDown can put each back or unset it.
    previousCache = platform::env::get("XDG_CACHE_HOME");
    previousCI = platform::env::get("CI");
    platform::env::unset("CI");
    const auto home = platform::paths::temporaryDirectory() / ("mg2p-" + platform::uuidString());
    platform::env::set("XDG_CACHE_HOME", home.string());
    folder = home / "sonavek" / "Models" / "kokoro";
    MultilingualG2PModel::shared().resetForTesting();
  }
  // The model is reset before the environment is restored, so a reload never reads this test's
  // cache path again.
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

// Raw values are case-sensitive charsiu codes, and every language round-trips through charsiuCode.
TEST(MultilingualG2PLanguageTest, CodesPrefixesAndVoices) {
  using L = MultilingualG2PLanguage;
  EXPECT_EQ(multilingualG2PLanguageFromRawValue("por-bz"), L::brazilianPortuguese);
  EXPECT_EQ(multilingualG2PLanguageFromRawValue("POR-BZ"), std::nullopt);
  EXPECT_EQ(multilingualG2PLanguageFromRawValue("pt-br"), std::nullopt);
  EXPECT_EQ(prefix(L::americanEnglish), "<eng-us>: ");
  for (auto l : allMultilingualG2PLanguages()) EXPECT_EQ(multilingualG2PLanguageFromRawValue(charsiuCode(l)), l);
  // The first letter of a voice name picks the language, and only lower-case letters do: "zf" maps
  // with no underscore, while the one-letter "a" and the unknown "xx" give none.
  const std::vector<std::pair<std::string, std::optional<L>>> voices = {
      {"af_heart", L::americanEnglish}, {"am_adam", L::americanEnglish}, {"zm_010", L::mandarinChinese},
      {"zf", L::mandarinChinese},       {"bf_emma", L::britishEnglish},  {"pm_x", L::brazilianPortuguese},
      {"a", std::nullopt},              {"", std::nullopt},              {"Af_heart", std::nullopt},
      {"xx_1", std::nullopt}};
  for (const auto& [voice, language] : voices) EXPECT_EQ(fromKokoroVoice(voice), language) << voice;
}

TEST_F(MultilingualG2PTest, MissingBundlesWithAndWithoutCI) {
  auto& model = MultilingualG2PModel::shared();
  // Nothing is written yet, so the check fails at the encoder and names its path.
  try {
    model.ensureModelsAvailable();
    ADD_FAILURE();
  } catch (const MultilingualG2PError& e) {
    EXPECT_EQ(e.message(), "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc not found at " +
                               (folder / "MultilingualG2PEncoder.mlmodelc").string());
  }
  // With only the encoder on disk, phonemize fails at the decoder.
  fg::multilingualEncoderModel().writeCompiled(folder);
  try {
    model.phonemize("hello", MultilingualG2PLanguage::french);
    ADD_FAILURE();
  } catch (const MultilingualG2PError& e) {
    EXPECT_NE(e.message().find("MultilingualG2PDecoder.mlmodelc not found at"), std::string::npos);
  }
  // An empty CI value still counts as set: the call returns nullopt, and the single warning shows
  // that the earlier failures without CI logged none.
  platform::env::set("CI", "");
  EXPECT_EQ(model.phonemize("hello", MultilingualG2PLanguage::french), std::nullopt);
  const auto warnings = logs.warnings("MultilingualG2PModel");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Multilingual G2P unavailable in CI, returning nil for word: hello");
}

TEST_F(MultilingualG2PTest, DecodesTheBytesAfterThePrefix) {
  // Both models are written before ensureModelsAvailable; each language adds a different prefix,
  // yet the fixture gives the same letters for each.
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
  // Each "b" takes two of the 128 steps, so exactly 64 symbols come out and the 65th letter is
  // dropped.
  EXPECT_EQ(many->size(), 64u);
}

namespace {

/// A decoder that answers, at decoder length t, the t-th id of `script`
/// (the end id past its end), whatever the encoder gave: it exercises how
/// generated ids become bytes and text.
fixtures::ModelBuilder scriptedMultilingualDecoder(const std::vector<int32_t>& script) {
  using fixtures::ArrayDataType;
  using fixtures::ShapeConstraint;
  // Ids run from 0 to 300; byte ids are the byte value plus 3, so they cover 3 to 258, and the
  // rest carry no byte.
  const int64_t vocabulary = 301;
  // Rows past the script hold the end id 1, so a decoder length one or two beyond the script still
  // finds a row.
  const int64_t rows = static_cast<int64_t>(script.size()) + 2;
  std::vector<float> table(static_cast<size_t>(rows * vocabulary), 0.0f);
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t id = r < static_cast<int64_t>(script.size()) ? script[static_cast<size_t>(r)] : 1;
    // Each row is one-hot at its scripted id, so that id is the row's maximum.
    table[static_cast<size_t>(r * vocabulary + id)] = 1.0f;
  }
  const auto anyLength = [](int rank) {
    ShapeConstraint c;
    c.kind = ShapeConstraint::Kind::range;
    c.sizeRanges.push_back({1, 1});
    for (int i = 1; i < rank; ++i) c.sizeRanges.push_back({1, -1});
    return c;
  };
  fixtures::ModelBuilder b("MultilingualG2PDecoder");
  b.input("decoder_input_ids", ArrayDataType::int32, {1, 1}, anyLength(2));
  b.input("encoder_hidden_states", ArrayDataType::float32, {1, 4, 519}, anyLength(3));
  b.input("encoder_attention_mask", ArrayDataType::int32, {1, 4}, anyLength(2));
  b.weight("script", {rows, vocabulary}, table);
  // The graph ignores the values of its inputs: the ids are cast to float, turned into ones (scale
  // 0, bias 1), then an exclusive cumulative sum along the sequence gives 0, 1, …, t − 1 for t
  // ids, and gather picks those rows of the script table; for t = 3 the output rows are script[0],
  // script[1] and script[2].
  b.op("cast", {"decoder_input_ids"}, {"ids_float"}, fixtures::Attributes({{"dataType", std::string("float32")}}));
  b.op("scale", {"ids_float"}, {"ones"}, fixtures::Attributes({{"scale", 0.0}, {"bias", 1.0}}));
  b.op("cumsum", {"ones"}, {"steps_float"}, fixtures::Attributes({{"axis", int64_t{1}}, {"exclusive", true}}));
  b.op("cast", {"steps_float"}, {"steps"}, fixtures::Attributes({{"dataType", std::string("int32")}}));
  b.op("gather", {"script", "steps"}, {"logits"}, fixtures::Attributes({{"axis", int64_t{0}}}));
  b.output("logits", ArrayDataType::float32, {1, 1, vocabulary});
  return b;
}

// Byte 0 becomes id 3 and byte 255 becomes id 258, matching the offset the decoder's output is
// read with.
std::vector<int32_t> byteIds(const std::string& bytes) {
  std::vector<int32_t> out;
  for (unsigned char c : bytes) out.push_back(static_cast<int32_t>(c) + 3);
  return out;
}

}  // namespace

// Each case rebuilds the folder with the real encoder and a fresh scripted decoder, and resets the
// shared model so that decoder is what gets loaded.
TEST_F(MultilingualG2PTest, GeneratedIdsBecomeBytesAndCharacters) {
  struct Case {
    std::string label;
    std::vector<int32_t> script;
    std::optional<std::vector<std::string>> expected;
  };
  const auto concat = [](std::vector<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Each ɡ is two bytes, so fullRun is 64 × 2 = 128 byte ids, and cutRun adds "a" in front to make
  // 129.
  std::vector<int32_t> fullRun, cutRun = byteIds("a");
  for (int i = 0; i < 64; ++i) fullRun = concat(fullRun, byteIds("\u0261"));
  for (int i = 0; i < 64; ++i) cutRun = concat(cutRun, byteIds("\u0261"));  // 129 bytes: the last ɡ is cut
  const Case cases[] = {
      // 0, 2 and 300 carry no byte; 3 is byte 0; the blank is left out; a
      // combining mark stays with its base.
      {"dropped ids and characters",
       concat({0, 2, 300, 3}, byteIds("\u0261 \u028a\te\u0301")),
       std::vector<std::string>{std::string(1, '\0'), "\u0261", "\u028a", "e\u0301"}},
      {"the end id first", {}, std::nullopt},
      {"only ids without bytes", {0, 2, 300}, std::nullopt},
      {"not UTF-8", byteIds("\xff\xfe"), std::nullopt},
      {"blanks only", byteIds("  \t"), std::vector<std::string>{}},
      {"128 steps of whole characters", fullRun, std::vector<std::string>(64, "\u0261")},
      {"128 steps ending inside a character", cutRun, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MultilingualG2PModel::shared().resetForTesting();
    // The folder is cleared so no decoder from a previous case is left on disk.
    fs::remove_all(folder);
    fg::multilingualEncoderModel().writeCompiled(folder);
    scriptedMultilingualDecoder(c.script).writeCompiled(folder);
    // The word and language are fixed, because the scripted decoder answers the same whatever the
    // encoder gives.
    EXPECT_EQ(MultilingualG2PModel::shared().phonemize("hello", MultilingualG2PLanguage::americanEnglish), c.expected);
  }
}
