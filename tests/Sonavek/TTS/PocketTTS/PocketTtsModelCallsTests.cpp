// The KV cache and conditioning calls, the seeded noise, and the flow and
// Mimi decoders, on the fixture pack's models.

#include "Platform/Core/Environment.hpp"
#include "Platform/DSP/Float16.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer+Decoding.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer+KVCache.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tools/FixtureModels/PocketTtsFixture.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>

using namespace sonavek;
using namespace sonavek::PocketTtsSynthesizer;
namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {
namespace modelcalls {

// Layer count used for every fixture model and state in this file.
constexpr int kLayers = 2;

// Returns the text of a processingFailed PocketTTSError thrown by body. Any other error kind fails
// the expectation. If nothing is thrown, a failure is added and the text is empty. Other exception
// types escape.
std::string processingText(const std::function<void()>& body) {
  try {
    body();
  } catch (const PocketTTSError& e) {
    EXPECT_EQ(e.kind(), PocketTTSError::Kind::processingFailed);
    return e.text();
  }
  ADD_FAILURE() << "no PocketTTSError";
  return {};
}

// The pack's models and constants for two layers, written once.
class PocketModelCallsTest : public ::testing::Test {
 protected:
  // Built once for the whole suite: constants for two layers and the narrator voice, then the
  // joint and ANE conditioning and step models, the flow decoder and the Mimi decoder, all
  // compiled under one temporary root. Raw pointers keep them alive across tests until
  // TearDownTestSuite runs.
  static void SetUpTestSuite() {
    root_ = new fs::path(platform::paths::temporaryDirectory() / ("pocket-calls-" + platform::uuidString()));
    fixtures::writePocketTtsConstants(*root_, kLayers, 4, "narrator");
    models_ = new std::map<std::string, std::shared_ptr<ml::Model>>();
    (*models_)["cond"] = ml::Model::load(fixtures::pockettts::condPrefillModel(kLayers, false).writeCompiled(*root_));
    (*models_)["cond_ane"] = ml::Model::load(fixtures::pockettts::condPrefillModel(kLayers, true).writeCompiled(*root_));
    (*models_)["step"] =
        ml::Model::load(fixtures::pockettts::flowlmStepModel(kLayers, false, "flowlm_step").writeCompiled(*root_));
    (*models_)["step_ane"] =
        ml::Model::load(fixtures::pockettts::flowlmStepModel(kLayers, true, "flowlm_step_ane").writeCompiled(*root_));
    (*models_)["flow"] = ml::Model::load(fixtures::pockettts::flowDecoderModel().writeCompiled(*root_));
    (*models_)["mimi"] = ml::Model::load(fixtures::pockettts::mimiDecoderModel().writeCompiled(*root_));
  }
  // The models are released before their directory is removed.
  static void TearDownTestSuite() {
    delete models_;
    fs::remove_all(*root_);
    delete root_;
  }
  // std::map::at throws for a name that SetUpTestSuite did not load.
  static const ml::Model& model(const std::string& name) { return *models_->at(name); }
  // Keys discovered from the joint-layout conditioning and step models.
  static PocketTtsLayerKeys condKeys() {
    return PocketTtsLayerKeys::discover(model("cond"), PocketTtsLayerKeys::ModelKind::cond, kLayers, "cond_prefill");
  }
  static PocketTtsLayerKeys stepKeys() {
    return PocketTtsLayerKeys::discover(model("step"), PocketTtsLayerKeys::ModelKind::flowlm, kLayers, "flowlm_step");
  }
  // A 1024-float row with only the fixture's token, text and level columns set; the fixture models
  // read these columns.
  static std::vector<float> row(float token, float text, float level) {
    std::vector<float> r(1024, 0.0f);
    r[fixtures::pockettts::tokenColumn] = token;
    r[fixtures::pockettts::textColumn] = text;
    r[fixtures::pockettts::levelColumn] = level;
    return r;
  }
  // Row `r` of layer `layer`'s keys (or values).
  static std::vector<float> cacheRow(const KVCacheState& s, int layer, int r, bool values = false) {
    const ml::MultiArray& a = values && s.vCaches ? (*s.vCaches)[layer] : s.caches[layer];
    const auto all = a.toFloats();
    const std::size_t base = (values && !s.vCaches ? 512u * 1024u : 0u) + static_cast<std::size_t>(r) * 1024u;
    return {all.begin() + static_cast<std::ptrdiff_t>(base), all.begin() + static_cast<std::ptrdiff_t>(base + 1024)};
  }
  // The first float of the layer's position array.
  static float position(const KVCacheState& s, int layer = 0) { return s.positions[layer].toFloats()[0]; }

  static fs::path* root_;
  static std::map<std::string, std::shared_ptr<ml::Model>>* models_;
};
fs::path* PocketModelCallsTest::root_ = nullptr;
std::map<std::string, std::shared_ptr<ml::Model>>* PocketModelCallsTest::models_ = nullptr;

// One SplitMix64 step on x, used to rebuild the seed state that SeededRNG should derive.
std::uint64_t splitMix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

TEST(PocketSeededRNGTest, SeedsWithSplitMix64AndDrawsXoshiro) {
  EXPECT_EQ(SeededRNG(0).state, (std::array<std::uint64_t, 4>{0xE220A8397B1DCDAFULL, 0x6E789E6AA1B965F4ULL,
                                                               0x06C45D188009454FULL, 0xF88BB8A8724C81ECULL}));
  for (std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{42}, ~std::uint64_t{0}, std::uint64_t{0x123456789}}) {
    std::uint64_t x = seed;
    std::array<std::uint64_t, 4> s{};
    // Four successive SplitMix64 outputs form the initial state.
    for (auto& w : s) w = splitMix(x);
    SeededRNG rng(seed);
    EXPECT_EQ(rng.state, s) << seed;
    for (int i = 0; i < 5; ++i) {
      // The output comes from the state before the update: s[1] × 5, rotated left by 7, times 9.
      const std::uint64_t expected = std::rotl(s[1] * 5, 7) * 9;
      const std::uint64_t t = s[1] << 17;
      // The xoshiro256** state update; the comma sequence keeps the steps in order, and each step
      // reads the words the steps before it changed.
      s[2] ^= s[0], s[3] ^= s[1], s[1] ^= s[2], s[0] ^= s[3], s[2] ^= t, s[3] = std::rotl(s[3], 45);
      EXPECT_EQ(rng.next(), expected);
    }
  }
}

TEST(PocketSeededRNGTest, BoundedDrawsRejectLowProducts) {
  // With a bound of 2^24 + 1 the rejection threshold, (2^32 − bound) mod bound, is 16776961, which
  // is 2^24 − 255.
  const std::uint32_t bound = (1u << 24) + 1;
  // With s1 = 0 the first draw is 0: its product falls below the threshold
  // and is drawn again.
  SeededRNG rng(0), reference(0);
  // Both generators start from the same hand-set state with s[1] = 0.
  rng.state = reference.state = {1, 0, 2, 3};
  EXPECT_EQ(reference.next(), 0u);
  const std::uint64_t x = static_cast<std::uint32_t>(reference.next());
  // A draw is kept when the low 32 bits of x × bound reach the threshold, and the result is the
  // high 32 bits.
  const std::uint64_t m = x * bound;
  ASSERT_GE(static_cast<std::uint32_t>(m), (0u - bound) % bound);
  EXPECT_EQ(rng.nextBounded(bound), static_cast<std::uint32_t>(m >> 32));
  // rng consumed exactly two draws: the rejected one and the accepted one.
  EXPECT_EQ(rng, reference);
  SeededRNG many(7);
  // Every result stays below the bound, so it is at most 2^24.
  for (int i = 0; i < 10000; ++i) EXPECT_LE(many.nextBounded(bound), 1u << 24);
}

TEST(PocketSeededRNGTest, NoiseScalesWithTemperatureAndRepeatsPerSeed) {
  // All four generators have the same seed, so unit, warm, cold and the repeat use identical
  // draws.
  SeededRNG a(99), b(99), c(99), d(99);
  const auto unit = makeNoise(1.0f, a);
  const auto warm = makeNoise(0.7f, b);
  const auto cold = makeNoise(0.0f, c);
  ASSERT_EQ(unit.size(), 32u);
  double sumSquares = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // Temperature scales the noise by its square root, and 0 gives exact zeros.
    EXPECT_EQ(warm[i], std::sqrt(0.7f) * unit[i]);
    EXPECT_EQ(cold[i], 0.0f);
    EXPECT_LE(std::abs(unit[i]), 14.37f);
    sumSquares += unit[i] * unit[i];
  }
  EXPECT_GT(sumSquares, 0.0);
  EXPECT_EQ(makeNoise(1.0f, d), unit);
  // Every frame draws 64 bounded integers: the generators stay in step.
  EXPECT_EQ(a, b);
  // Over many frames the noise is standard normal.
  SeededRNG e(5);
  double mean = 0, var = 0;
  const int frames = 500;
  for (int f = 0; f < frames; ++f)
    for (float v : makeNoise(1.0f, e)) mean += v, var += double(v) * v;
  // Averaged over 500 frames × 32 values = 16000 samples.
  mean /= frames * 32, var /= frames * 32;
  EXPECT_NEAR(mean, 0.0, 0.05);
  EXPECT_NEAR(var, 1.0, 0.08);
}

TEST_F(PocketModelCallsTest, EmptyStatesAndSnapshotsInBothLayouts) {
  // Joint layout: one [2, 1, 512, 16, 64] array per layer and no value list.
  const auto joint = emptyKVCacheState(3, false);
  EXPECT_EQ(joint.caches.size(), 3u);
  EXPECT_FALSE(joint.vCaches);
  EXPECT_EQ(joint.caches[0].shape(), (ml::Shape{2, 1, 512, 16, 64}));
  // The split layout adds [1, 512, 16, 64] value arrays, and positions start at 0.
  const auto split = emptyKVCacheState(3, true);
  ASSERT_TRUE(split.vCaches);
  EXPECT_EQ((*split.vCaches)[2].shape(), (ml::Shape{1, 512, 16, 64}));
  EXPECT_EQ(position(split, 2), 0.0f);

  PocketTtsVoiceCacheSnapshot snapshot;
  snapshot.cacheSeqLen = 512;
  for (int l = 0; l < 2; ++l) {
    // Each layer is 512 rows × 2048 floats: 524288 key floats, then as many value floats, which
    // carry an extra +0.5.
    std::vector<float> cache(512u * 2048u);
    for (std::size_t i = 0; i < cache.size(); ++i) cache[i] = static_cast<float>(i % 1000) + (i >= 512u * 1024u ? 0.5f : 0.0f);
    snapshot.layers.push_back({cache, 7});
  }
  for (bool splitKV : {false, true}) {
    const auto s = kvCacheStateFromSnapshot(snapshot, 2, splitKV);
    // The last key float, at flat index 524287, reads the same in both layouts.
    EXPECT_EQ(cacheRow(s, 1, 511)[1023], snapshot.layers[1].cache[512u * 1024u - 1]);
    // Value row 0 starts at flat index 524288: 524288 mod 1000 = 288, plus 0.5 gives 288.5.
    EXPECT_EQ(cacheRow(s, 1, 0, true)[0], 288.5f);
    EXPECT_EQ(position(s, 1), 7.0f);
  }
  auto longer = snapshot;
  longer.cacheSeqLen = 513;
  EXPECT_EQ(processingText([&] { kvCacheStateFromSnapshot(longer, 2, false); }),
            "voice snapshot seqLen 513 exceeds model capacity 512");
  // The layer count must match exactly.
  EXPECT_EQ(processingText([&] { kvCacheStateFromSnapshot(snapshot, 6, false); }),
            "voice snapshot layer count 2 != model layer count 6");
  auto oneMore = snapshot;
  oneMore.layers[1].cache.push_back(1.0f);
  // Each layer must hold exactly 512 × 2048 = 1048576 floats.
  EXPECT_EQ(processingText([&] { kvCacheStateFromSnapshot(oneMore, 2, true); }),
            "voice snapshot layer 1 has 1048577 floats, expected 1048576");

  // A clone is independent; a copy shares.
  auto original = kvCacheStateFromSnapshot(snapshot, 2, true);
  const auto clone = cloneKVCacheState(original);
  const auto shared = original;
  // Writes through the original show up in the plain copy, which shares its arrays, but not in the
  // clone.
  original.caches[0].data<float>()[0] = -5.0f;
  original.positions[0].data<float>()[0] = 99.0f;
  EXPECT_EQ(shared.caches[0].data<float>()[0], -5.0f);
  EXPECT_EQ(clone.caches[0].data<float>()[0], 0.0f);
  EXPECT_EQ(position(clone), 7.0f);
}

TEST_F(PocketModelCallsTest, EmbedTokensCopiesRowsAndClampsWithOneWarningEach) {
  testkit::LogCapture logs;
  const auto bundle = PocketTtsConstantsLoader::load(*root_);
  const int rows = static_cast<int>(bundle.textEmbedTable.size() / 1024);
  // Fixture row r starts with r. −1 clamps to row 0 and rows clamps to rows − 1.
  const auto out = embedTokens({3, -1, rows, rows - 1}, bundle);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0][0], 3.0f);
  EXPECT_EQ(out[1][0], 0.0f);
  EXPECT_EQ(out[2], out[3]);
  EXPECT_EQ(out[3][0], static_cast<float>(rows - 1));
  // Only the two out-of-range ids warn; rows − 1 is a valid id.
  EXPECT_EQ(logs.messages("PocketTtsSynthesizer", platform::system::LogType::error),
            (std::vector<std::string>{"Token ID -1 out of range [0, " + std::to_string(rows) + "), clamping",
                                      "Token ID " + std::to_string(rows) + " out of range [0, " + std::to_string(rows) +
                                          "), clamping"}));
  // No tokens give no rows.
  EXPECT_TRUE(embedTokens({}, bundle).empty());
  const auto nan = createNaNSequence().toFloats();
  ASSERT_EQ(nan.size(), 32u);
  for (float v : nan) EXPECT_TRUE(std::isnan(v));
}

TEST_F(PocketModelCallsTest, PromptVoicesConditionTheVoiceStartVectorThenThePromptThenTheText) {
  const auto keys = condKeys();
  // The voice-start row carries token −1 so its cache row can be recognised.
  const std::vector<float> bos = row(-1.0f, 0.0f, 0.0f);
  PocketTtsVoiceData voice;
  // 125 prompt frames with tokens 0–124 and level 0.25, flattened into 1024-float rows.
  voice.promptLength = 125;
  for (int i = 0; i < 125; ++i) {
    const auto r = row(static_cast<float>(i), 0.0f, 0.25f);
    voice.audioPrompt.insert(voice.audioPrompt.end(), r.begin(), r.end());
  }
  const std::vector<std::vector<float>> text = {row(7, 1, 0), row(8, 1, 0)};
  for (bool fast : {false, true}) {
    const auto s = prefillKVCache(voice, text, bos, model("cond"), keys, model("cond"), keys, fast);
    // 1 voice-start row + 125 prompt rows + 2 text rows = 128, on both prefill paths.
    EXPECT_EQ(position(s), 128.0f) << fast;
    EXPECT_EQ(position(s, 1), 128.0f);
    // Row layout: 0 is the voice start, 1–125 are the prompt (row 125 holds frame 124), 126–127
    // are the text, and 128 is untouched.
    EXPECT_EQ(cacheRow(s, 1, 0)[0], -1.0f);
    EXPECT_EQ(cacheRow(s, 0, 125)[0], 124.0f);
    EXPECT_EQ(cacheRow(s, 1, 126, true), text[0]);
    EXPECT_EQ(cacheRow(s, 0, 127)[0], 8.0f);
    EXPECT_EQ(cacheRow(s, 0, 128)[0], 0.0f);
  }
  // Without prompt frames only the text is conditioned, and no voice-start
  // vector is needed.
  PocketTtsVoiceData silent;
  const auto s = prefillKVCache(silent, text, std::nullopt, model("cond"), keys, model("cond"), std::nullopt, true);
  // Only the two text rows are written, so row 0 is the first text token.
  EXPECT_EQ(position(s), 2.0f);
  EXPECT_EQ(cacheRow(s, 0, 0)[0], 7.0f);
  // A snapshot voice ignores the voice-start vector; no text leaves the voice.
  const auto narrator = PocketTtsConstantsLoader::loadVoice("narrator", *root_);
  // A snapshot voice starts from its stored position, 4, and adds nothing when there is no text.
  EXPECT_EQ(position(prefillKVCache(narrator, {}, std::nullopt, model("cond"), keys, model("cond"), keys, true)), 4.0f);

  // A prompt voice without the voice-start vector fails.
  EXPECT_EQ(processingText([&] { prefillKVCache(voice, text, std::nullopt, model("cond"), keys, model("cond"), keys, true); }),
            "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack to "
            "get constants_bin/bos_before_voice.bin (added in the Sonavek #592 fix).");
  EXPECT_EQ(processingText([&] {
              // The voice-start vector must be exactly 1024 floats long.
              prefillKVCache(voice, text, std::vector<float>(1023), model("cond"), keys, model("cond"), keys, true);
            }),
            "bos_before_voice has 1023 floats, expected 1024");
  auto shortPrompt = voice;
  // 124 frames of data for a promptLength of 125 must fail.
  shortPrompt.audioPrompt.resize(124 * 1024);
  EXPECT_NE(processingText([&] { prefillKVCache(shortPrompt, text, bos, model("cond"), keys, model("cond"), keys, true); }),
            "");
}

TEST_F(PocketModelCallsTest, CondPrefillRunsInSlicesOf256) {
  const auto keys = condKeys();
  std::vector<float> flat;
  // 300 rows, more than one 256-row slice.
  for (int i = 0; i < 300; ++i) {
    const auto r = row(static_cast<float>(i), 1.0f, 0.0f);
    flat.insert(flat.end(), r.begin(), r.end());
  }
  auto s = emptyKVCacheState(kLayers, false);
  runCondPrefill(flat, 300, s, model("cond"), keys);
  EXPECT_EQ(position(s), 300.0f);
  // Row 255 ends the first slice and row 299 is the 44th row of the second; both hold their own
  // token.
  EXPECT_EQ(cacheRow(s, 1, 255)[0], 255.0f);
  EXPECT_EQ(cacheRow(s, 1, 299, true)[0], 299.0f);
  // A list shorter than the count leaves zero vectors in its place.
  auto t = emptyKVCacheState(kLayers, false);
  // Three rows of data for a count of 5: rows 3 and 4 get zero vectors, yet the position still
  // advances by 5.
  runCondPrefill(std::vector<float>(flat.begin(), flat.begin() + 3 * 1024), 5, t, model("cond"), keys);
  EXPECT_EQ(position(t), 5.0f);
  EXPECT_EQ(cacheRow(t, 0, 2)[0], 2.0f);
  EXPECT_EQ(cacheRow(t, 0, 4)[fixtures::pockettts::textColumn], 0.0f);
  // A count of 0 runs nothing and leaves the position unchanged.
  runCondPrefill(flat, 0, t, model("cond"), keys);
  EXPECT_EQ(position(t), 5.0f);
}

TEST_F(PocketModelCallsTest, MissingOutputsNameTheModelAndLeaveTheState) {
  const auto voice = PocketTtsConstantsLoader::loadVoice("narrator", *root_);
  const std::vector<std::vector<float>> text = {row(3, 1, 0)};
  struct Case {
    std::function<void(PocketTtsLayerKeys&)> damage;
    std::string message;
  };
  // Each case breaks one key. The error names the model and the missing output, and the narrator
  // state stays at position 4.
  const std::vector<Case> condCases = {
      {[](auto& k) { k.cacheKeys[1] = "gone"; }, "Missing cond_step cache output: gone"},
      {[](auto& k) { k.positionKeys[0] = "gone"; }, "Missing cond_step position output: gone"},
      {[](auto& k) { k.vCacheKeys = std::vector<std::string>{"v0", "v1"}; }, "Missing cond_step v-cache output: v0"},
  };
  for (const auto& c : condCases) {
    auto keys = condKeys();
    c.damage(keys);
    auto joint = kvCacheStateFromSnapshot(*voice.cacheSnapshot, kLayers, false);
    EXPECT_EQ(processingText([&] { runCondStep(text[0], 0, joint, model("cond"), keys); }), c.message);
    EXPECT_EQ(position(joint), 4.0f);
  }
  auto joint = condKeys();
  auto state = kvCacheStateFromSnapshot(*voice.cacheSnapshot, kLayers, false);
  const auto before = state.caches[0];
  joint.cacheKeys[1] = "gone";
  // runCondPrefill reports the error under cond_prefill, and the layer's cache array is still the
  // same object, not a replacement.
  EXPECT_EQ(processingText([&] { runCondPrefill(text[0], 1, state, model("cond"), joint); }),
            "Missing cond_prefill cache output: gone");
  EXPECT_TRUE(state.caches[0].isSameArray(before));
  EXPECT_EQ(position(state), 4.0f);

  const auto nan = createNaNSequence();
  const auto bos = createBosEmbedding(std::vector<float>(32, 0.0f));
  // The step cases reuse one state, so position 4 after each case shows that no failed step
  // advanced it. A cleared eosLogit is reported as keys lacking both outputs, not as a missing
  // output.
  const std::vector<Case> stepCases = {
      {[](auto& k) { k.eosLogit.reset(); }, "flowlm_step layer keys missing transformer/eos outputs"},
      {[](auto& k) { k.transformerOut = "gone"; }, "Missing flowlm_step transformer output"},
      {[](auto& k) { k.eosLogit = "gone"; }, "Missing flowlm_step EOS logit"},
      {[](auto& k) { k.positionKeys[1] = "gone"; }, "Missing flowlm_step position output: gone"},
  };
  for (const auto& c : stepCases) {
    auto keys = stepKeys();
    c.damage(keys);
    EXPECT_EQ(processingText([&] { runFlowLMStep(nan, bos, state, model("step"), keys); }), c.message);
    EXPECT_EQ(position(state), 4.0f);
  }
}

TEST_F(PocketModelCallsTest, JointAndSplitStepsReadTheTextAndWriteTheirRow) {
  const auto voice = PocketTtsConstantsLoader::loadVoice("narrator", *root_);
  const std::vector<std::vector<float>> text = {row(5, 1, 0), row(9, 1, 0)};
  // The ANE keys are fixed names that match the _ane fixture models.
  const auto aneCond = PocketTtsLayerKeys::aneKeys(kLayers, PocketTtsLayerKeys::ModelKind::cond);
  const auto aneStep = PocketTtsLayerKeys::aneKeys(kLayers, PocketTtsLayerKeys::ModelKind::flowlm);
  // The same voice and text go through both the joint and the split path.
  auto joint = prefillKVCache(voice, text, std::nullopt, model("cond"), condKeys(), model("cond"), condKeys(), true);
  auto split = prefillKVCache(voice, text, std::nullopt, model("cond_ane"), aneCond, model("cond_ane"), aneCond, false);
  const auto bos = createBosEmbedding(std::vector<float>(32, 0.25f));
  std::vector<float> tokens, eos;
  for (int frame = 0; frame < 13; ++frame) {
    // The joint step gets the NaN sequence and the split step a latent sequence, yet both must
    // give the same output every frame.
    const auto a = runFlowLMStep(createNaNSequence(), bos, joint, model("step"), stepKeys());
    const auto b = runFlowLMStep(createSequenceFromLatent(std::vector<float>(32, 0.25f)), bos, split,
                                 model("step_ane"), aneStep);
    EXPECT_EQ(a.transformerOut.toFloats(), b.transformerOut.toFloats());
    EXPECT_EQ(a.eosLogit, b.eosLogit);
    tokens.push_back(a.transformerOut.toFloats()[0]);
    eos.push_back(a.eosLogit);
    // Column 1 carries the narrator voice's level through every frame.
    EXPECT_EQ(a.transformerOut.toFloats()[1], fixtures::pockettts::voiceLevel("narrator"));
  }
  // The fixture gives text token 5 for three frames, then three silent frames, then token 9 for
  // three frames, then silence.
  EXPECT_EQ(tokens, (std::vector<float>{5, 5, 5, 0, 0, 0, 9, 9, 9, 0, 0, 0, 0}));
  // The EOS logit is −10 at frame 11 and 2 at frame 12.
  EXPECT_EQ(eos[11], -10.0f);
  EXPECT_EQ(eos[12], 2.0f);
  // 4 snapshot rows + 2 text rows + 13 steps = 19.
  EXPECT_EQ(position(joint, 1), 4.0f + 2.0f + 13.0f);
  // Split value row 6 comes after the 4 snapshot rows and 2 text rows, so it is the first step's
  // row, and its step column is set.
  EXPECT_EQ(cacheRow(split, 1, 6, true)[fixtures::pockettts::stepColumn], 1.0f);
}

TEST_F(PocketModelCallsTest, FlowDecoderAddsScaledNoiseAndTakesALoneOutputOfAnyName) {
  // A 1024-float conditioning token whose first column is 12 and whose level is 0.5.
  auto transformer = createConditioningToken(row(12, 0, 0.5f), 0, 1024);
  SeededRNG rng(3), noiseRng(3);
  const auto latent = flowDecode(transformer, 0.7f, model("flow"), rng);
  const auto noise = makeNoise(0.7f, noiseRng);
  ASSERT_EQ(latent.size(), 32u);
  // The fixture's latent is the token's first 32 columns plus the noise scaled by 0.001; column 5
  // of the token is 0, so that entry is noise alone.
  EXPECT_FLOAT_EQ(latent[0], 12.0f + noise[0] * 0.001f);
  EXPECT_FLOAT_EQ(latent[5], noise[5] * 0.001f);
  // flowDecode draws exactly one frame of noise, the same as makeNoise.
  EXPECT_EQ(rng, noiseRng);

  fixtures::ModelBuilder renamed("renamed_flow");
  renamed.input("transformer_out", ml::ArrayDataType::float32, {1, 1024});
  renamed.input("latent_init", ml::ArrayDataType::float32, {1, 32});
  renamed.op("slice", {"transformer_out"}, {"out"}, {{"axis", int64_t{1}}, {"begin", int64_t{0}}, {"end", int64_t{32}}});
  renamed.output("out", ml::ArrayDataType::float32, {1, 32});
  const auto other = ml::Model::load(renamed.writeCompiled(*root_));
  // A model with a single output is used whatever that output is called; at temperature 0 the
  // latent equals the token's first column, 12.
  EXPECT_EQ(flowDecode(transformer, 0.0f, *other, rng)[0], 12.0f);
  fixtures::ModelBuilder none("no_flow_output");
  none.input("transformer_out", ml::ArrayDataType::float32, {1, 1024});
  none.input("latent_init", ml::ArrayDataType::float32, {1, 32});
  const auto empty = ml::Model::load(none.writeCompiled(*root_));
  // A model with no output fails.
  EXPECT_EQ(processingText([&] { flowDecode(transformer, 0.0f, *empty, rng); }),
            "Missing fused flow decoder latent_final output");
  ml::MultiArray ints({1, 32}, ml::ArrayDataType::int32);
  // int32 data is rejected when floats are read, but a count of 0 returns empty without an error.
  EXPECT_NE(processingText([&] { readFloatArray(ints, 32); }), "");
  EXPECT_TRUE(readFloatArray(ints, 0).empty());
}

TEST_F(PocketModelCallsTest, MimiStateIsLoadedAndFedBackFrameAfterFrame) {
  // The fixture decoder has three state pairs; the first maps attn0_offset to var_offset_3.
  const auto keys = PocketTtsMimiKeys::discover(model("mimi"));
  ASSERT_EQ(keys.stateMapping.size(), 3u);
  EXPECT_EQ(keys.stateMapping[0], (PocketTtsMimiKeys::StatePair{"attn0_offset", "var_offset_3"}));
  // The initial state is read from constants_bin/mimi_init_state under the root.
  auto state = loadMimiInitialState(*root_, keys);
  EXPECT_EQ(state.tensors.at("attn0_offset").toFloats()[0], fixtures::pockettts::initialPhase);

  const double hz = fixtures::pockettts::frequencyTable()[3];
  auto latent = std::vector<float>(32, 0.0f);
  // Latent column 0 selects entry 3 of the fixture's frequency table, and column 1 sets the
  // amplitude to 0.5.
  latent[0] = 3.0f;
  latent[1] = 0.5f;
  std::vector<float> audio;
  for (int frame = 0; frame < 3; ++frame) {
    // Each call returns 1920 samples and writes the updated state back into state for the next
    // call.
    const auto samples = runMimiDecoder(latent, state, model("mimi"), keys);
    ASSERT_EQ(samples.size(), 1920u);
    audio.insert(audio.end(), samples.begin(), samples.end());
  }
  // One continuous tone from the initial phase on.
  for (std::size_t n = 0; n < audio.size(); n += 37) {
    // The expected sine starts a quarter cycle in and has no phase jump across the three frames.
    const double expected = 0.5 * std::sin(2 * std::numbers::pi * (0.25 + hz * static_cast<double>(n) / 24000.0));
    ASSERT_NEAR(audio[n], expected, 2e-3) << n;
  }
  // The fixture echoes the latent into the states: attn1_offset holds column 0 and conv0_prev the
  // whole latent.
  EXPECT_EQ(state.tensors.at("attn1_offset").toFloats()[0], 3.0f);
  EXPECT_EQ(state.tensors.at("conv0_prev").toFloats(), latent);

  // A file of the wrong length, or none, leaves zeros; an empty shape gives
  // an empty tensor.
  const fs::path states = *root_ / "constants_bin" / "mimi_init_state";
  // Five bytes is the wrong length for this tensor, so it falls back to zeros.
  std::ofstream(states / "attn1_offset.bin", std::ios::binary) << "12345";
  fs::remove(states / "conv0_prev.bin");
  auto shapes = keys;
  // A zero in the shape gives an empty tensor, not an error.
  shapes.stateShapes["conv_final_first"] = {1, 0, 4};
  const auto loaded = loadMimiInitialState(*root_, shapes);
  EXPECT_EQ(loaded.tensors.at("attn1_offset").toFloats()[0], 0.0f);
  EXPECT_EQ(loaded.tensors.at("conv0_prev").toFloats(), std::vector<float>(32, 0.0f));
  EXPECT_EQ(loaded.tensors.at("conv_final_first").count(), 0);
  EXPECT_EQ(loadMimiInitialState(*root_ / "nowhere", keys).tensors.at("attn0_offset").toFloats()[0], 0.0f);
  // Rewrites the constants so that later tests see the original state files again.
  fixtures::writePocketTtsConstants(*root_, kLayers, 4, "narrator");

  // A missing state output leaves the earlier pairs updated.
  auto broken = keys;
  // The second pair's output now names something the model lacks.
  broken.stateMapping[1].output = "gone";
  auto partial = loadMimiInitialState(*root_, keys);
  const auto phaseBefore = partial.tensors.at("attn0_offset");
  EXPECT_EQ(processingText([&] { runMimiDecoder(latent, partial, model("mimi"), broken); }),
            "Missing Mimi state output: gone (for attn1_offset)");
  // The first pair was already replaced when the second failed, and attn1_offset keeps its loaded
  // value of 0.
  EXPECT_FALSE(partial.tensors.at("attn0_offset").isSameArray(phaseBefore));
  EXPECT_EQ(partial.tensors.at("attn1_offset").toFloats()[0], 0.0f);
  // A state tensor missing from the map fails with its name.
  partial.tensors.erase("conv0_prev");
  EXPECT_EQ(processingText([&] { runMimiDecoder(latent, partial, model("mimi"), keys); }),
            "Mimi state missing tensor 'conv0_prev'");
  auto noAudio = keys;
  noAudio.audioOutput = "gone";
  auto fresh = loadMimiInitialState(*root_, keys);
  // A renamed audio output fails, here on a fresh state.
  EXPECT_EQ(processingText([&] { runMimiDecoder(latent, fresh, model("mimi"), noAudio); }), "Missing Mimi audio output");
}

TEST_F(PocketModelCallsTest, Float16AudioEqualsFloat32Widened) {
  // The Mimi fixture with float16 outputs, compiled into its own half directory.
  const auto half = ml::Model::load(fixtures::pockettts::mimiDecoderModel(ml::ArrayDataType::float16).writeCompiled(*root_ / "half"));
  const auto keys = PocketTtsMimiKeys::discover(*half);
  // Separate states, so each decoder starts from the initial values.
  auto a = loadMimiInitialState(*root_, keys);
  auto b = loadMimiInitialState(*root_, keys);
  std::vector<float> latent(32, 0.0f);
  latent[0] = 7.0f;
  latent[1] = 0.3f;
  const auto wide = runMimiDecoder(latent, a, model("mimi"), keys);
  const auto narrow = runMimiDecoder(latent, b, *half, keys);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    std::uint16_t h;
    float back;
    // Rounds the float32 result through half precision and back; the float16 model must give
    // exactly that value.
    platform::dsp::convertFloatToHalf(&wide[i], &h, 1);
    platform::dsp::convertHalfToFloat(&h, &back, 1);
    ASSERT_EQ(narrow[i], back) << i;
  }
}

}  // namespace modelcalls
}  // namespace
