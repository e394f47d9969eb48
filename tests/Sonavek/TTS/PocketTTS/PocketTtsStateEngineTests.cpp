// The stateful engine on the fixture's multifunction model and on small
// models with odd state tensors; and the fixture pack spoken end to end in
// every placement.

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsStateEngine.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer+Decoding.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer+KVCache.hpp"
#include "tests/support/ToneDetector.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/PocketTtsFixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using namespace sonavek;
namespace fs = std::filesystem;
namespace ml = platform::ml;
using Engine = sonavek::PocketTtsStateEngine;

namespace {
namespace stateenginetest {

// Temporary folder removed with all its contents when the test scope ends.
struct Folder {
  fs::path root = platform::paths::temporaryDirectory() / ("pocket-state-" + platform::uuidString());
  ~Folder() { fs::remove_all(root); }
};

// Loads the same compiled model twice, once per function, giving the prefill and generate pair the
// engine takes.
PocketTtsStateModels loadStateModels(const fs::path& folder) {
  ml::ModelConfiguration prefill, generate;
  prefill.functionName = "prefill";
  generate.functionName = "generate";
  return {ml::Model::load(folder, prefill), ml::Model::load(folder, generate)};
}

// A model whose only state is "k_cache0"/"v_cache0" of the given kind.
PocketTtsStateModels oddStateModels(const fs::path& dir, const std::string& name, ml::ArrayDataType type,
                                    ml::Shape shape, ml::Strides strides = {}) {
  // Builds a minimal model whose two states take any element type, shape and strides, so the
  // engine's layout handling can be tested without the fixture pack; the position input and
  // identity op only make the model valid.
  fixtures::ModelBuilder b(name);
  b.state("k_cache0", type, shape, strides);
  b.state("v_cache0", type, shape, strides);
  b.input("position", ml::ArrayDataType::float32, {1});
  b.op("identity", {"position"}, {"out"});
  b.output("out", ml::ArrayDataType::float32, {1});
  // One model serves as both prefill and generate.
  const auto model = ml::Model::load(b.writeCompiled(dir));
  return {model, model};
}

// Returns the StateError thrown by body; if none is thrown the test fails and a placeholder error
// is returned.
Engine::StateError stateError(const std::function<void()>& body) {
  try {
    body();
  } catch (const Engine::StateError& e) {
    return e;
  }
  ADD_FAILURE() << "no StateError";
  return Engine::StateError::missingOutput("none");
}

// Returns the PocketTTSError text thrown by body, or fails the test and returns an empty string.
std::string processingText(const std::function<void()>& body) {
  try {
    body();
  } catch (const PocketTTSError& e) {
    return e.text();
  }
  ADD_FAILURE() << "no PocketTTSError";
  return {};
}

// Every element differs by index and the k buffers also by layer, so a round trip that swapped
// layers or buffers would not compare equal.
Engine::Fp16Snapshot pattern(int layers, float position) {
  Engine::Fp16Snapshot s;
  for (int l = 0; l < layers; ++l) {
    std::vector<std::uint16_t> k(Engine::stateElements), v(Engine::stateElements);
    for (std::size_t i = 0; i < k.size(); ++i) {
      // Values wrap through uint16; only their differences matter.
      k[i] = static_cast<std::uint16_t>(i * 7 + static_cast<std::size_t>(l));
      v[i] = static_cast<std::uint16_t>(i * 13 + 5);
    }
    s.kBuffers.push_back(std::move(k));
    s.vBuffers.push_back(std::move(v));
  }
  s.position = position;
  return s;
}

// Zeroing, restoring a snapshot and capturing it back are inverses, and a snapshot with the wrong
// buffer count is refused without moving the position.
TEST(PocketTtsStateEngineTest, ResetCaptureAndZeroRoundTrip) {
  Folder folder;
  Engine engine(loadStateModels(fixtures::pockettts::stateModel(2).writeCompiled(folder.root)), 2);
  EXPECT_EQ(engine.position(), 0.0f);
  engine.resetToZero();
  const auto zero = engine.captureSnapshot();
  ASSERT_EQ(zero.kBuffers.size(), 2u);
  EXPECT_EQ(zero.vBuffers[1], std::vector<std::uint16_t>(Engine::stateElements, 0));
  EXPECT_EQ(zero.position, 0.0f);
  const auto s = pattern(2, 17.0f);
  engine.reset(s);
  EXPECT_EQ(engine.captureSnapshot(), s);
  engine.resetToZero();
  EXPECT_EQ(engine.captureSnapshot(), zero);
  auto shortList = s;
  shortList.vBuffers.pop_back();
  // One v buffer short of the two layers, so reset throws a PocketTTSError.
  EXPECT_NE(processingText([&] { engine.reset(shortList); }), "");
  // Still 0 from the earlier resetToZero, so the refused reset left the position alone.
  EXPECT_EQ(engine.position(), 0.0f);
}

TEST(PocketTtsStateEngineTest, PrefillSlicesWithAndWithoutNewPosition) {
  Folder folder;
  // 300 rows of 1024 floats, with i % 50 in the token column of row i; both model variants, with
  // and without a new-position output, are run on it.
  std::vector<float> flat(300u * 1024u, 0.0f);
  for (int i = 0; i < 300; ++i) flat[static_cast<std::size_t>(i) * 1024 + fixtures::pockettts::tokenColumn] = static_cast<float>(i % 50);
  for (bool newPosition : {true, false}) {
    Engine engine(loadStateModels(fixtures::pockettts::stateModel(1, newPosition).writeCompiled(folder.root / (newPosition ? "a" : "b"))), 1);
    engine.resetToZero();
    // A zero or negative count does nothing and leaves the position at 0.
    engine.prefill(flat, 0);
    engine.prefill(flat, -3);
    EXPECT_EQ(engine.position(), 0.0f);
    engine.prefill(flat, 300);
    // Both variants end at 300, so the position is right whether or not the model returns a new
    // one.
    EXPECT_EQ(engine.position(), 300.0f) << newPosition;
    const auto snapshot = engine.captureSnapshot();
    // Row 299 came from the second slice; row 300 stays empty.
    EXPECT_EQ(snapshot.kBuffers[0][299 * 1024], 0x5220);  // 49.0 in half precision
    EXPECT_EQ(snapshot.vBuffers[0][300 * 1024], 0);
    // A short list pads with zeros and still counts every token.
    engine.prefill(std::vector<float>(1024, 0.0f), 4);
    EXPECT_EQ(engine.position(), 304.0f);
  }
}

// A generate function without an is_eos output throws missingOutput and leaves the position
// unchanged.
TEST(PocketTtsStateEngineTest, GenerateWithoutEosLeavesThePosition) {
  Folder folder;
  Engine engine(loadStateModels(fixtures::pockettts::stateModel(1, true, false).writeCompiled(folder.root)), 1);
  engine.resetToZero();
  const auto e = stateError([&] { engine.generateFrame(std::vector<float>(32), std::vector<float>(32)); });
  EXPECT_EQ(e.kind(), Engine::StateError::Kind::missingOutput);
  EXPECT_EQ(e.description(), "missingOutput(\"is_eos\")");
  EXPECT_EQ(engine.position(), 0.0f);
}

// A float32 state, a state of the wrong length, a padded stride layout and a rank-5 state exercise
// the engine's layout checks.
TEST(PocketTtsStateEngineTest, StateTensorsOfOtherKindsAreRefusedAndStridedOnesCopied) {
  Folder folder;
  // 1 x 512 x 16 x 64 is 524288 values per buffer, the length the pattern snapshots use.
  const ml::Shape full = {1, 512, 16, 64};
  {
    Engine engine(oddStateModels(folder.root, "float32_state", ml::ArrayDataType::float32, full), 1);
    // Float32 state is refused with unsupportedStateLayout naming the first state.
    const auto e = stateError([&] { engine.resetToZero(); });
    EXPECT_EQ(e.description(), "unsupportedStateLayout(\"k_cache0\")");
  }
  {
    Engine engine(oddStateModels(folder.root, "half_state", ml::ArrayDataType::float16, {1, 256, 16, 64}), 1);
    const auto e = stateError([&] { engine.reset(pattern(1, 0)); });
    EXPECT_EQ(e.kind(), Engine::StateError::Kind::stateBufferMismatch);
    // Writing 524288 values into a 262144-value state fails, reporting both counts.
    EXPECT_EQ(e.description(), "stateBufferMismatch(\"k_cache0\", 524288, 262144)");
    // Reads take the tensor's own count: only the element type can fail.
    EXPECT_EQ(engine.captureSnapshot().kBuffers[0].size(), 262144u);
  }
  {
    // Rows padded to 72 values: copied element by element through the strides.
    const ml::Strides padded = {512 * 16 * 72, 16 * 72, 72, 1};
    auto models = oddStateModels(folder.root, "padded_state", ml::ArrayDataType::float16, full, padded);
    Engine engine(models, 1);
    const auto s = pattern(1, 3.0f);
    engine.reset(s);
    EXPECT_EQ(engine.captureSnapshot(), s);
  }
  {
    // Rank 5 is refused even though its element count matches the full shape.
    Engine engine(oddStateModels(folder.root, "rank5_state", ml::ArrayDataType::float16, {1, 1, 512, 16, 64},
                                 {512 * 16 * 72, 512 * 16 * 72, 16 * 72, 72, 1}),
                  1);
    EXPECT_EQ(stateError([&] { engine.resetToZero(); }).description(), "unsupportedStateLayout(\"k_cache0\")");
  }
}

// Each layer's float cache holds cacheSeqLen rows of k followed by as many rows of v, 1024 values
// per row, converted here to half buffers.
TEST(PocketTtsStateEngineTest, ShippedVoicesConvertToHalfBuffers) {
  PocketTtsVoiceCacheSnapshot voice;
  voice.cacheSeqLen = 3;
  for (int l = 0; l < 2; ++l) {
    std::vector<float> cache(3 * 2048, 1.5f);
    std::fill(cache.begin() + 3 * 1024, cache.end(), -2.0f);
    voice.layers.push_back({cache, l == 0 ? 11 : 3});
  }
  const auto s = Engine::fp16Snapshot(voice, 2);
  // The position, 11, is layer 0's value; layer 1's 3 is not used.
  EXPECT_EQ(s.position, 11.0f);
  EXPECT_EQ(s.kBuffers[1][3 * 1024 - 1], 0x3E00);  // 1.5
  EXPECT_EQ(s.vBuffers[1][0], 0xC000);             // -2.0
  // Rows beyond cacheSeqLen stay zero up to the buffer's end.
  EXPECT_EQ(s.kBuffers[0][3 * 1024], 0);
  EXPECT_EQ(s.vBuffers[0].back(), 0);
  // Layer count must equal the model's exactly; both 2 and 6 against 24 are refused.
  EXPECT_EQ(processingText([&] { Engine::fp16Snapshot(voice, 24); }), "voice snapshot layer count 2 != model layer count 24");
  auto six = voice;
  six.layers.resize(6, voice.layers[0]);
  EXPECT_EQ(processingText([&] { Engine::fp16Snapshot(six, 24); }), "voice snapshot layer count 6 != model layer count 24");
  PocketTtsVoiceCacheSnapshot longest;
  longest.cacheSeqLen = 512;
  longest.layers.push_back({std::vector<float>(512 * 2048, 0.5f), 512});
  // Exactly 512 rows fits the capacity; 0.5 becomes the half value 0x3800.
  EXPECT_EQ(Engine::fp16Snapshot(longest, 1).kBuffers[0].back(), 0x3800);
  longest.cacheSeqLen = 513;
  // 513 rows exceeds the 512-row capacity.
  EXPECT_EQ(processingText([&] { Engine::fp16Snapshot(longest, 1); }), "voice snapshot seqLen 513 exceeds capacity 512");
  longest.cacheSeqLen = 512;
  // One float short of 512 x 2048 = 1048576 is refused with both counts.
  longest.layers[0].cache.pop_back();
  EXPECT_EQ(processingText([&] { Engine::fp16Snapshot(longest, 1); }),
            "voice snapshot layer 0 has 1048575 floats, expected 1048576");
}

// ---- The fixture pack spoken end to end --------------------------------

class PocketTtsFixturePackTest : public ::testing::Test {
 protected:
  // One six-layer pack is written per suite and shared by both tests; the path is held by pointer
  // and deleted in TearDownTestSuite after the folder is removed.
  static void SetUpTestSuite() {
    root_ = new fs::path(platform::paths::temporaryDirectory() / ("pocket-pack-" + platform::uuidString()));
    fixtures::pockettts::writePack(*root_, 6);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete root_;
  }
  // Loads name.mlmodelc from the pack, optionally selecting one function of a multifunction model.
  static std::shared_ptr<ml::Model> load(const std::string& name, std::optional<std::string> function = {}) {
    ml::ModelConfiguration c;
    c.functionName = function;
    return ml::Model::load(*root_ / (name + ".mlmodelc"), c);
  }

  // Audio concatenated over all frames, and each frame's latent.
  struct Spoken {
    std::vector<float> audio;
    std::vector<std::vector<float>> latents;
  };

  // Frames until two after the end-of-speech logit passes -4.
  template <typename Step>
  static Spoken speak(Step&& step) {
    // Calls step once per frame with the previous latent, or nullopt on the first, decodes each
    // latent with one Mimi state carried across frames, and stops after 60 frames or once the end
    // rule is met.
    const auto mimi = load("mimi_decoder");
    const auto mimiKeys = PocketTtsMimiKeys::discover(*mimi);
    auto mimiState = PocketTtsSynthesizer::loadMimiInitialState(*root_, mimiKeys);
    Spoken out;
    int after = -1;
    for (int frame = 0; frame < 60 && after < 2; ++frame) {
      auto [latent, eos] = step(out.latents.empty() ? std::nullopt : std::optional(out.latents.back()));
      const auto samples = PocketTtsSynthesizer::runMimiDecoder(latent, mimiState, *mimi, mimiKeys);
      out.audio.insert(out.audio.end(), samples.begin(), samples.end());
      out.latents.push_back(latent);
      // after goes from -1 to 0 on the first frame whose logit exceeds -4 and then counts every
      // frame regardless of later logits; the loop ends when it reaches 2, so two more frames
      // follow.
      if (after >= 0 || eos > -4.0f) ++after;
    }
    return out;
  }

  // Maps detected tones back to the fixture's tone words, checking each lasts 0.24 s within 0.04
  // and has the expected level within 0.03.
  static std::vector<std::string> words(const std::vector<float>& audio, float level) {
    std::vector<double> frequencies;
    for (const auto& w : fixtures::parakeet::toneWords()) frequencies.push_back(w.frequencyHz);
    std::vector<std::string> out;
    for (const auto& tone : testsupport::detectTones(audio, 24000, frequencies)) {
      out.push_back(fixtures::parakeet::toneWords()[tone.index].text);
      EXPECT_NEAR(tone.length, 0.24, 0.04);
      EXPECT_NEAR(tone.level, level, 0.03);
    }
    return out;
  }

  static fs::path* root_;
};
fs::path* PocketTtsFixturePackTest::root_ = nullptr;

// Batched gpu prefill, per-token gpu prefill, the ane split models and the stateful engine take
// the same text and voice and must agree frame by frame.
TEST_F(PocketTtsFixturePackTest, EveryPlacementSpeaksTheChunksTokensAsTones) {
  const auto bundle = PocketTtsConstantsLoader::load(*root_);
  const auto voice = PocketTtsConstantsLoader::loadVoice("narrator", *root_);
  const auto ids = bundle.tokenizer.encode("Yes nine.");
  const auto text = PocketTtsSynthesizer::embedTokens(ids, bundle);
  const std::vector<std::string> expected = {"yes", "nine", "period"};
  const float level = fixtures::pockettts::voiceLevel("narrator");
  const auto flow = load("flow_decoder_fused");
  const std::uint64_t seed = 1234;

  std::vector<std::vector<float>> reference;
  PocketTtsSynthesizer::KVCacheState gpuPrefilled;
  for (const std::string placement : {"gpu", "gpu-steps", "ane"}) {
    // The ane path uses split models whose keys come from aneKeys instead of being discovered from
    // the model.
    const bool split = placement == "ane";
    const auto cond = load(split ? "cond_prefill_ane" : "cond_prefill");
    const auto step = load(split ? "flowlm_step_ane" : "flowlm_step");
    const auto condKeys = split ? PocketTtsLayerKeys::aneKeys(6, PocketTtsLayerKeys::ModelKind::cond)
                                : PocketTtsLayerKeys::discover(*cond, PocketTtsLayerKeys::ModelKind::cond, 6, "cond_prefill");
    const auto stepKeys = split ? PocketTtsLayerKeys::aneKeys(6, PocketTtsLayerKeys::ModelKind::flowlm)
                                : PocketTtsLayerKeys::discover(*step, PocketTtsLayerKeys::ModelKind::flowlm, 6, "flowlm_step");
    // The last argument picks batched conditioning; gpu-steps passes false so the cache is filled
    // token by token.
    auto kv = PocketTtsSynthesizer::prefillKVCache(voice, text, bundle.bosBeforeVoice, *cond, condKeys, *cond, condKeys,
                                                   placement != "gpu-steps");
    // Copy kept for comparison with the per-token run.
    if (placement == "gpu") gpuPrefilled = PocketTtsSynthesizer::cloneKVCacheState(kv);
    if (placement == "gpu-steps") {
      // Per-token conditioning fills the cache as the batched one does.
      for (int layer = 0; layer < 6; ++layer) {
        EXPECT_EQ(kv.caches[layer].toFloats(), gpuPrefilled.caches[layer].toFloats()) << layer;
        EXPECT_EQ(kv.positions[layer].toFloats(), gpuPrefilled.positions[layer].toFloats()) << layer;
      }
      // gpu-steps ends after the cache comparison; no speech is generated for it.
      continue;
    }
    const auto bos = PocketTtsSynthesizer::createBosEmbedding(bundle.bosEmbedding);
    // Each path starts from the same seed, so the noise, and with it the latents, can match.
    SeededRNG rng(seed);
    const auto spoken = speak([&](const std::optional<std::vector<float>>& previous) {
      // First frame: ane starts from the BOS embedding as a sequence and gpu from a NaN sequence;
      // later frames from the previous latent.
      const auto sequence = previous ? PocketTtsSynthesizer::createSequenceFromLatent(*previous)
                            : split  ? PocketTtsSynthesizer::createSequenceFromLatent(bundle.bosEmbedding)
                                     : PocketTtsSynthesizer::createNaNSequence();
      const auto r = PocketTtsSynthesizer::runFlowLMStep(sequence, bos, kv, *step, stepKeys);
      return std::pair(PocketTtsSynthesizer::flowDecode(r.transformerOut, 0.7f, *flow, rng), r.eosLogit);
    });
    EXPECT_EQ(words(spoken.audio, level), expected) << placement;
    // Six frames per token id plus three more.
    EXPECT_EQ(spoken.latents.size(), 6u * ids.size() + 3u) << placement;
    if (reference.empty()) reference = spoken.latents;
    // Every path must give exactly the latents of the first spoken path, gpu.
    EXPECT_EQ(spoken.latents, reference) << placement;
  }

  // The stateful engine: the voice converted, the text prefilled, frames
  // from the same seed's noise give the same latents.
  Engine engine({load("pocket_state", "prefill"), load("pocket_state", "generate")}, 6);
  // The voice's float cache, converted to half buffers, seeds the engine's state.
  engine.reset(Engine::fp16Snapshot(*voice.cacheSnapshot, 6));
  std::vector<float> flat;
  for (const auto& v : text) flat.insert(flat.end(), v.begin(), v.end());
  engine.prefill(flat, static_cast<int>(text.size()));
  // The position ends at 4 plus the number of text rows, so prefill adds one per row on top of the
  // position reset left.
  EXPECT_EQ(engine.position(), 4.0f + static_cast<float>(text.size()));
  SeededRNG rng(seed);
  const auto spoken = speak([&](const std::optional<std::vector<float>>& previous) {
    // The first frame uses the BOS embedding as the previous latent; makeNoise draws from a fresh
    // RNG on the same seed, so latents must equal the reference.
    const auto frame = engine.generateFrame(previous.value_or(bundle.bosEmbedding),
                                            PocketTtsSynthesizer::makeNoise(0.7f, rng));
    return std::pair(frame.latent, frame.eosLogit);
  });
  EXPECT_EQ(words(spoken.audio, level), expected);
  EXPECT_EQ(spoken.latents, reference);
}

// A prompt of three rows with levels 0.1, 0.3 and 0.2 in the level column conditions the speech of
// "no", expected at level 0.3.
TEST_F(PocketTtsFixturePackTest, AClonedVoiceSpeaksAtItsPromptLevel) {
  const auto bundle = PocketTtsConstantsLoader::load(*root_);
  PocketTtsVoiceData voice;
  voice.promptLength = 3;
  for (float level : {0.1f, 0.3f, 0.2f}) {
    std::vector<float> row(1024, 0.0f);
    row[fixtures::pockettts::levelColumn] = level;
    voice.audioPrompt.insert(voice.audioPrompt.end(), row.begin(), row.end());
  }
  const auto cond = load("cond_prefill");
  const auto step = load("flowlm_step");
  const auto flow = load("flow_decoder_fused");
  const auto condKeys = PocketTtsLayerKeys::discover(*cond, PocketTtsLayerKeys::ModelKind::cond, 6, "cond_prefill");
  const auto stepKeys = PocketTtsLayerKeys::discover(*step, PocketTtsLayerKeys::ModelKind::flowlm, 6, "flowlm_step");
  auto kv = PocketTtsSynthesizer::prefillKVCache(voice, PocketTtsSynthesizer::embedTokens(bundle.tokenizer.encode("no"), bundle),
                                                 bundle.bosBeforeVoice, *cond, condKeys, *cond, condKeys, true);
  const auto bos = PocketTtsSynthesizer::createBosEmbedding(bundle.bosEmbedding);
  SeededRNG rng(1);
  const auto spoken = speak([&](const std::optional<std::vector<float>>& previous) {
    const auto r = PocketTtsSynthesizer::runFlowLMStep(
        previous ? PocketTtsSynthesizer::createSequenceFromLatent(*previous) : PocketTtsSynthesizer::createNaNSequence(),
        bos, kv, *step, stepKeys);
    return std::pair(PocketTtsSynthesizer::flowDecode(r.transformerOut, 0.7f, *flow, rng), r.eosLogit);
  });
  // A single tone word at level 0.3.
  EXPECT_EQ(words(spoken.audio, 0.3f), std::vector<std::string>{"no"});
}

}  // namespace stateenginetest
}  // namespace
