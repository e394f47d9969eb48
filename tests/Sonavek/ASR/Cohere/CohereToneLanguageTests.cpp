/*
 * Tests the Cohere speech pipeline end to end against fixture models that SetUpTestSuite writes
 * once into a fresh temporary folder, as an "f16" set and an "f32" set. Audio is rendered from
 * fixture word names, transcribed through both decoder variants, and compared with text built from
 * the same words through the fixture's token tables and CoherePipeline::convertTokensToText. One
 * test drives the v2 decoder step by step to show that both the returned caches and the
 * self-attention mask affect the tokens. Another transcribes audio longer than eighty seconds in
 * windows. The static root path is shared by every test, so it must be set before the first test
 * and is freed after the last.
 */
#include "Sonavek/ASR/Cohere/CoherePipeline.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "tools/FixtureModels/CohereFixture.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <random>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
using Lang = CohereAsrConfig::Language;
using Variant = CoherePipeline::DecoderVariant;

/// Both fixture builds, written once for the suite.
class CohereToneLanguageTest : public ::testing::Test {
 protected:
  // root is a heap-allocated static so that it outlives every test; TearDownTestSuite deletes it,
  // and it is null outside the suite. The two model sets differ only in the flag passed to
  // writeModelSet.
  static void SetUpTestSuite() {
    root = new fs::path(platform::paths::temporaryDirectory() / ("cohere-tone-" + platform::uuidString()));
    fixtures::cohere::writeModelSet(*root / "f16", true);
    fixtures::cohere::writeModelSet(*root / "f32", false);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown; any files it
    // cannot remove stay behind.
    fs::remove_all(*root, ec);
    delete root;
    root = nullptr;
  }
  // All three model locations are the same build folder, and loading is limited to the CPU.
  static CoherePipeline::LoadedModels models(const std::string& build, Variant variant) {
    const fs::path folder = *root / build;
    return CoherePipeline::loadModels(folder, folder, folder, variant, platform::ml::ComputeUnits::cpuOnly);
  }
  // Each call makes a new mel front end with the default config.
  static std::shared_ptr<const CohereMelSpectrogram> front() {
    return std::make_shared<const CohereMelSpectrogram>(CohereMelSpectrogram::Config{});
  }
  // Maps each word to its token id in the given language, then builds a vocabulary that holds both
  // the "en" and the "fr" piece for every fixture word, so one table serves either language.
  // wordIndex is dereferenced without a check, so every word must be a fixture name.
  static std::string expectedText(const std::vector<std::string>& words, const std::string& language) {
    std::vector<int> ids;
    for (const auto& w : words) ids.push_back(fixtures::cohere::tokenIdOf(*fixtures::cohere::wordIndex(w), language));
    CoherePipeline::Vocabulary vocabulary;
    for (size_t i = 0; i < fixtures::cohere::wordNames().size(); ++i) {
      for (const char* l : {"en", "fr"}) vocabulary[fixtures::cohere::tokenIdOf(i, l)] = fixtures::cohere::piece(i, l);
    }
    return CoherePipeline::convertTokensToText(ids, vocabulary);
  }

  // Owned raw pointer, non-null only between SetUpTestSuite and TearDownTestSuite.
  static fs::path* root;
};

fs::path* CohereToneLanguageTest::root = nullptr;

TEST_F(CohereToneLanguageTest, RenderedWordsTranscribeExactly) {
  const CoherePipeline pipeline(front());
  const std::vector<std::vector<std::string>> sequences = {
      {"one", "two", "two", "caf", "xc3", "xa9"},
      {"xa9", "three", "yes", "no", "no", "no", "one"},
      {"caf"},
  };
  // Pins the helper itself: the French pieces for the first sequence give "un deux deux café",
  // where the xc3 and xa9 pieces join into the two UTF-8 bytes of é.
  EXPECT_EQ(expectedText(sequences[0], "fr"), "un deux deux caf\xC3\xA9");
  // Covers every build × variant × sequence × language, which is 2 × 2 × 3 × 2 = 24
  // transcriptions.
  for (const char* build : {"f16", "f32"}) {
    for (Variant variant : {Variant::v2, Variant::v1}) {
      const auto loaded = models(build, variant);
      for (const auto& words : sequences) {
        const auto audio = fixtures::cohere::renderWords(words);
        for (const auto& [language, code] : {std::pair{Lang::english, "en"}, std::pair{Lang::french, "fr"}}) {
          const auto result = pipeline.transcribe(audio, loaded, language, 100, 1.0f, 0);
          EXPECT_EQ(result.text, expectedText(words, code))
              << build << " " << CoherePipeline::name(variant) << " " << code << " " << words.size();
          // Besides matching the text, the number of tokens must equal the number of words, so
          // each word decodes to exactly one token and nothing extra is emitted.
          EXPECT_EQ(result.tokenIds.size(), words.size());
        }
      }
    }
  }
}

// Uses a German prompt on audio rendered only with fixture words, with a limit of 5. The text
// comes out empty and the token count is not the two words, so the prompt language changes what
// the decoder produces.
TEST_F(CohereToneLanguageTest, AnotherLanguagesPromptChangesTheTranscript) {
  const CoherePipeline pipeline(front());
  const auto audio = fixtures::cohere::renderWords({"one", "two"});
  const auto result = pipeline.transcribe(audio, models("f32", Variant::v2), Lang::german, 5, 1.0f, 0);
  EXPECT_EQ(result.text, "");
  EXPECT_NE(result.tokenIds.size(), 2u);
}

/// Runs the v2 decoder step by step as the recogniser does, with one fault.
std::vector<int> decodeByHand(const CoherePipeline::LoadedModels& m, const platform::ml::MultiArray& hidden,
                              int valid, bool handBackCaches, bool zeroMask) {
  using platform::ml::FeatureValue;
  using platform::ml::MultiArray;
  // Sixteen zero-filled caches hold eight k/v pairs: even index 2·i is k_cache_i and odd index
  // 2·i+1 is v_cache_i.
  const auto type = platform::ml::ArrayDataType::float32;
  std::vector<MultiArray> caches;
  for (int i = 0; i < 16; ++i) {
    caches.emplace_back(platform::ml::Shape{1, 8, 108, 128}, type);
    caches.back().fill(0);
  }
  const auto prompt = CohereAsrConfig::promptSequence(Lang::english);
  std::vector<int> out;
  int current = prompt[0];
  // Decoding is capped at 40 steps, even if the stopping token never appears.
  for (int step = 0; step < 40; ++step) {
    platform::ml::DictionaryFeatureProvider in;
    MultiArray id({1, 1}, platform::ml::ArrayDataType::int32), pos({1, 1}, platform::ml::ArrayDataType::int32);
    id.data<int32_t>()[0] = current;
    pos.data<int32_t>()[0] = step;
    in.set("input_id", FeatureValue(id));
    in.set("position_id", FeatureValue(pos));
    in.set("encoder_hidden_states", FeatureValue(hidden));
    // The cross-attention mask depends only on valid, so it is the same on every step.
    in.set("cross_attention_mask", FeatureValue(CoherePipeline::buildCrossAttentionMask(438, valid, type)));
    // The self-attention mask for this step; zeroMask overwrites it with zeros, one of the two
    // faults the test injects.
    MultiArray mask = CoherePipeline::buildSelfAttentionMask(step, true, type);
    if (zeroMask) mask.fill(0);
    in.set("attention_mask", FeatureValue(mask));
    for (int i = 0; i < 8; ++i) {
      in.set("k_cache_" + std::to_string(i), FeatureValue(caches[static_cast<size_t>(2 * i)]));
      in.set("v_cache_" + std::to_string(i), FeatureValue(caches[static_cast<size_t>(2 * i + 1)]));
    }
    const auto res = m.decoder->prediction(in);
    const auto scores = CoherePipeline::copyLogitsFloat32(*res.multiArray("logits"));
    const int best = static_cast<int>(std::max_element(scores.begin(), scores.end()) - scores.begin());
    // Without hand-back, every step reads the original zero caches, which is the other fault.
    if (handBackCaches) {
      for (int i = 0; i < 8; ++i) {
        caches[static_cast<size_t>(2 * i)] = *res.multiArray("k_cache_" + std::to_string(i) + "_out");
        caches[static_cast<size_t>(2 * i + 1)] = *res.multiArray("v_cache_" + std::to_string(i) + "_out");
      }
    }
    // Steps 0–8 only consume the prompt, so their argmax is discarded; from step 9 each argmax is
    // recorded until a best token of 3 ends the loop.
    if (step >= 9) {
      if (best == 3) break;
      out.push_back(best);
    }
    // Worked trace: step 0 feeds prompt[0] and the next input is prompt[1]; step 8 feeds prompt[8]
    // and the next is prompt[9]. Step 9 feeds prompt[9] and yields the first output, and from then
    // on each best token is fed back.
    current = step < 9 ? prompt[static_cast<size_t>(step) + 1] : best;
  }
  return out;
}

TEST_F(CohereToneLanguageTest, CachesAndMasksMatter) {
  const auto m = models("f32", Variant::v2);
  const auto audio = fixtures::cohere::renderWords({"one", "three", "two"});
  const auto mel = front()->compute(audio);
  // Pads or truncates the mel to 3500 frames; length is the number of real frames kept.
  auto [padded, length] = CohereMelSpectrogram::padOrTruncate(mel.mel, mel.validFrames, 3500);
  platform::ml::MultiArray features({1, 128, 3500}, platform::ml::ArrayDataType::float32);
  // Copies each of the 128 mel rows into the row-major {1, 128, 3500} input with a stride of 3500.
  for (int r = 0; r < 128; ++r)
    std::copy(padded[static_cast<size_t>(r)].begin(), padded[static_cast<size_t>(r)].end(),
              features.data<float>() + static_cast<size_t>(r) * 3500);
  platform::ml::MultiArray fl({1}, platform::ml::ArrayDataType::int32);
  fl.data<int32_t>()[0] = length;
  const auto enc = m.encoder->prediction(platform::ml::DictionaryFeatureProvider(
      {{"input_features", platform::ml::FeatureValue(features)}, {"feature_length", platform::ml::FeatureValue(fl)}}));
  const auto hidden = *enc.multiArray("hidden_states");
  const int valid = CoherePipeline::encoderValidFrames(length, 438, 3500, 438);

  // The ids expected for "one three two" when decoding is correct; dropping either the cache
  // hand-back or the mask must give something else.
  const std::vector<int> right = {1000, 1002, 1001};
  EXPECT_EQ(decodeByHand(m, hidden, valid, true, false), right);
  EXPECT_NE(decodeByHand(m, hidden, valid, false, false), right);
  EXPECT_NE(decodeByHand(m, hidden, valid, true, true), right);
}

TEST_F(CohereToneLanguageTest, EightySecondsTranscribeExactlyInWindows) {
  std::mt19937 rng(5);
  std::vector<std::string> words;
  std::vector<float> audio;
  // Each word adds its own burst and gap, so the length grows word by word
  // without rendering the whole sequence again.
  const size_t silence = fixtures::cohere::renderWords({}).size();
  size_t length = silence;
  // Adds random words until the predicted length passes 80 seconds at 16000 samples per second.
  while (length <= 80 * 16000) {
    words.push_back(fixtures::cohere::wordNames()[rng() % 6]);  // whole words, no byte pieces
    length += fixtures::cohere::renderWords({words.back()}).size() - silence;
  }
  audio = fixtures::cohere::renderWords(words);
  ASSERT_GT(audio.size(), size_t{1040001});  // three windows
  // Confirms that the incrementally summed length matches one full rendering.
  ASSERT_EQ(audio.size(), length);
  const CoherePipeline pipeline(front());
  for (Variant variant : {Variant::v2, Variant::v1}) {
    // Uses the f16 build with both variants; both timing fields must be positive.
    const auto result = pipeline.transcribeLong(audio, models("f16", variant), Lang::english, 100, 1.0f, 0);
    EXPECT_EQ(result.text, expectedText(words, "en")) << CoherePipeline::name(variant);
    EXPECT_GT(result.encoderSeconds, 0.0);
    EXPECT_GT(result.decoderSeconds, 0.0);
  }
}

}  // namespace
}  // namespace sonavek
