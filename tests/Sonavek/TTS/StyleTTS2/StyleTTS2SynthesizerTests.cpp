// The StyleTTS2 synthesizer on the fixture set: tones per symbol, padding
// and buckets, the noise seed, the style blend, the alignment line, the
// tail trim and the errors of odd stage outputs.
#include "Platform/Core/Files.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tests/support/ToneDetector.hpp"
#include "tools/FixtureModels/StyleTTS2Fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace sonavek;
namespace fs = std::filesystem;
namespace fst = fixtures::styletts2;
using Ids = std::vector<int32_t>;
using fixtures::ArrayDataType;
using fixtures::Attributes;
using fixtures::ModelBuilder;
using fixtures::ShapeConstraint;

namespace {

// The fixture set is written to a temporary folder once, on first use, and shared by every test.
const fs::path& st2SynthFixture() {
  static const fs::path folder = [] {
    const auto dir = platform::paths::temporaryDirectory() / ("styletts2-synth-" + platform::uuidString());
    fst::writeModelSet(dir);
    return dir;
  }();
  return folder;
}

/// A loaded store over `folder` (the fixture set unless given).
std::shared_ptr<StyleTTS2ModelStore> st2Store(const fs::path& folder = st2SynthFixture()) {
  // CPU only. The folder provider is replaced before loadIfNeeded, so the stages load from the
  // given folder rather than the store's usual location.
  auto store = std::make_shared<StyleTTS2ModelStore>(std::nullopt, platform::ml::ComputeUnits::cpuOnly);
  store->setModelFolderProviderForTesting([folder] { return folder; });
  store->loadIfNeeded();
  return store;
}

/// The fixture set with one bundle replaced.
fs::path st2SetWith(const ModelBuilder& model, const std::string& file) {
  const auto dir = platform::paths::temporaryDirectory() / ("styletts2-odd-" + platform::uuidString());
  fs::copy(st2SynthFixture(), dir, fs::copy_options::recursive);
  fs::remove_all(dir / file);
  const auto written = model.writeCompiled(dir);
  if (written.filename() != file) fs::rename(written, dir / file);
  return dir;
}

/// The mel of one second of silence (81 frames).
const StyleTTS2MelExtractor::Result& st2SilentMel() {
  static const StyleTTS2MelExtractor extractor;
  static const auto mel = extractor.compute(std::vector<float>(24000, 0.0f));
  return mel;
}

// Defaults of alpha 0.3, beta 0.7 and seed 1, always with the silent reference mel.
std::vector<float> st2Run(const StyleTTS2Synthesizer& s, const Ids& ids, float alpha = 0.3f, float beta = 0.7f,
                          uint64_t seed = 1) {
  const auto& mel = st2SilentMel();
  return s.synthesize(ids, mel.mel, mel.frames, alpha, beta, seed);
}

// Any std::exception is turned into its message, so tests compare errors as text. "no error" means
// nothing was thrown.
std::string st2SynthError(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return platform::messageOf(e);
  }
  return "no error";
}

float st2Peak(const std::vector<float>& audio) {
  float peak = 0;
  for (float v : audio) peak = std::max(peak, std::abs(v));
  return peak;
}

// Tones for ids 0..176 that have one, in id order. detectTones reports positions in this list.
std::vector<double> st2Tones() {
  std::vector<double> out;
  for (int32_t id = 0; id < 177; ++id)
    if (fst::toneOf(id) > 0) out.push_back(fst::toneOf(id));
  return out;
}

// Each token lasts framesPerToken · samplesPerFrame samples, and the last 50 samples of the output
// are trimmed away.
constexpr int st2PieceSamples(int tokens) { return tokens * fst::framesPerToken * fst::samplesPerFrame - 50; }

}  // namespace

TEST(StyleTTS2SynthesizerTest, SymbolsComeOutAsTonesWithTheBlankAsAGap) {
  testkit::LogCapture logs;
  const StyleTTS2Synthesizer synth(st2Store());
  // pad, "ɐ" (one), blank, "ɒ" (two), blank, "æ" (three)
  const Ids ids = {0, 70, 16, 71, 16, 72};
  const auto audio = st2Run(synth, ids);
  // Token 1 starts at 0.25 s, so a one-frame delay of 0.025 s puts its tone at 0.275 s. Tones sit
  // two tokens apart, so each starts 0.5 s after the last. The last tone loses 0.025 s and lasts
  // 0.225 s.
  ASSERT_EQ(audio.size(), static_cast<size_t>(st2PieceSamples(6)));
  const auto tones = testsupport::detectTones(audio, 24000, st2Tones());
  ASSERT_EQ(tones.size(), 3u);
  const auto all = st2Tones();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(all[tones[i].index], fst::toneOf(70 + static_cast<int32_t>(i))) << i;
    // The last loses the frame the delay pushes past the end.
    EXPECT_NEAR(tones[i].length, i < 2 ? 0.25 : 0.225, 0.03) << i;
    // One frame later than the token: the features are delayed by a frame.
    EXPECT_NEAR(tones[i].start, 0.275 + 0.5 * static_cast<double>(i), 0.03) << i;
  }
  EXPECT_EQ(logs.infos("StyleTTS2Synthesizer"), std::vector<std::string>{"StyleTTS2 alignment: 6 tokens \u2192 60 frames"});
}

// The token count picks the BERT bucket: 57 fit the default one, while 58 and 200 take buckets 64
// and 256. The peak must match a single-token run, so padding does not change the output level.
TEST(StyleTTS2SynthesizerTest, TokenAxisBucketsAndLimits) {
  auto store = st2Store();
  const StyleTTS2Synthesizer synth(store);
  // 57 ids fit the default BERT; 58 take bucket 64, 200 bucket 256: the
  // same tones either way.
  for (int n : {1, 57, 58, 200}) {
    Ids ids(static_cast<size_t>(n), 70);
    const auto audio = st2Run(synth, ids);
    EXPECT_EQ(audio.size(), static_cast<size_t>(st2PieceSamples(n))) << n;
    EXPECT_NEAR(st2Peak(audio), st2Peak(st2Run(synth, {70})), 0.01f) << n;
  }
  EXPECT_EQ(store->bertModel(58)->name(), "bert_fp16_t64");
  EXPECT_EQ(st2SynthError([&] { st2Run(synth, Ids(257, 70)); }),
            "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
  // No ids at all give a [1, 0] tensor, which the first stage refuses.
  EXPECT_EQ(st2SynthError([&] { st2Run(synth, {}); }),
            "StyleTTS2 text_encoder tensor shape mismatch: expected [1, N] with N >= 1, got [1, 0]");
  const auto& mel = st2SilentMel();
  // Declares 82 frames but passes 80 × 81 = 6480 values, so the reference encoder input is
  // refused.
  EXPECT_EQ(st2SynthError([&] { synth.synthesize({70}, mel.mel, mel.frames + 1, 0.3f, 0.7f, 1); }),
            "StyleTTS2 ref_encoder tensor shape mismatch: expected [1, 1, 80, 82], got 6480 values");
}

TEST(StyleTTS2SynthesizerTest, PaddedAxisCarriesTheMask) {
  // A sampler whose style is a thousandth of the number of embedding rows
  // BERT marked real: N, not the padded T, when the mask holds N ones.
  ModelBuilder b("fused_diffusion_sampler_fp16_t64");
  // Sums the embedding over the token axis, keeps column 3 and scales it by 0.001, then broadcasts
  // it to all 256 style values through a product with a row of ones.
  b.input("noise_init", ArrayDataType::float32, {1, 1, 256});
  b.input("noises_aux", ArrayDataType::float32, {4, 1, 1, 256});
  b.input("embedding", ArrayDataType::float32, {1, 64, 4});
  b.input("features", ArrayDataType::float32, {1, 256});
  b.op("reduce_sum", {"embedding"}, {"column_sums"}, Attributes({{"axis", int64_t{1}}, {"keepDims", false}}));
  b.op("slice", {"column_sums"}, {"real_rows"}, Attributes({{"axis", int64_t{1}}, {"begin", int64_t{3}}, {"end", int64_t{4}}}));
  b.op("scale", {"real_rows"}, {"level"}, Attributes({{"scale", 0.001}, {"bias", 0.0}}));
  b.weight("ones", {1, 256}, std::vector<float>(256, 1.0f));
  b.op("matmul", {"level", "ones"}, {"s_pred"});
  b.output("s_pred", ArrayDataType::float32, {1, 256});
  const StyleTTS2Synthesizer synth(st2Store(st2SetWith(b, "fused_diffusion_sampler_fp16_t64.mlmodelc")));
  // With alpha = beta = 1 both style halves come from the prediction, so the peak is the level
  // squared: 58 real rows in a 64 bucket give 0.058².
  EXPECT_NEAR(st2Peak(st2Run(synth, Ids(58, 70), 1, 1)), 0.058f * 0.058f, 1e-4f);
  EXPECT_NEAR(st2Peak(st2Run(synth, Ids(63, 70), 1, 1)), 0.063f * 0.063f, 1e-4f);
}

// Equal seeds give identical audio and different seeds change it. Seed 0 produces the same audio
// as the constant it is replaced by.
TEST(StyleTTS2SynthesizerTest, SeedsAndTheStyleBlend) {
  const StyleTTS2Synthesizer synth(st2Store());
  const Ids ids = {0, 70, 16, 75};
  EXPECT_EQ(st2Run(synth, ids, 0.3f, 0.7f, 5), st2Run(synth, ids, 0.3f, 0.7f, 5));
  EXPECT_NE(st2Run(synth, ids, 0.3f, 0.7f, 5), st2Run(synth, ids, 0.3f, 0.7f, 6));
  EXPECT_EQ(st2Run(synth, ids, 0.3f, 0.7f, 0), st2Run(synth, ids, 0.3f, 0.7f, 0xDEADBEEFCAFEBABEull));
  // The level is ref128[0] x s128[0]: the prediction (about 0.8) alone at
  // alpha = beta = 1, the silent reference's (0.5 + 0.25 x -1.878) alone at 0.
  const float reference = 0.5f + 0.25f * ((std::log(0.00001f) + 4.0f) / 4.0f);
  EXPECT_NEAR(st2Peak(st2Run(synth, ids, 1, 1)), 0.64f, 0.05f);
  EXPECT_NEAR(st2Peak(st2Run(synth, ids, 0, 0)), reference * reference, 1e-4f);
  EXPECT_NEAR(st2Peak(st2Run(synth, ids, 1, 0)), 0.8f * reference, 0.02f);
}

TEST(StyleTTS2SynthesizerTest, TailTrim) {
  // The decoder is replaced by one that returns the first `samples` values of har_source. Its
  // range constraints let the inputs take any length on their last axis.
  const auto trimmedTo = [](int samples) {
    ModelBuilder b("decoder_upsample_fp16");
    ShapeConstraint any;
    any.kind = ShapeConstraint::Kind::range;
    any.sizeRanges = {{1, 1}, {512, 512}, {1, 100000}};
    ShapeConstraint anySource;
    anySource.kind = ShapeConstraint::Kind::range;
    anySource.sizeRanges = {{1, 1}, {1, 1}, {1, 60000000}};
    b.input("x_pre", ArrayDataType::float32, {1, 512, 16}, any);
    b.input("ref", ArrayDataType::float32, {1, 128});
    b.input("har_source", ArrayDataType::float32, {1, 1, 4800}, anySource);
    b.op("slice", {"har_source"}, {"head"},
         Attributes({{"axis", int64_t{2}}, {"begin", int64_t{0}}, {"end", static_cast<int64_t>(samples)}}));
    b.op("reshape", {"head"}, {"audio"}, Attributes({{"shape", std::vector<int64_t>{1, -1}}}));
    b.output("audio", ArrayDataType::float32, {1, samples});
    const StyleTTS2Synthesizer synth(st2Store(st2SetWith(b, "decoder_upsample_fp16.mlmodelc")));
    return st2Run(synth, {70}).size();
  };
  // The trim takes 50 samples and stops at zero: 51 leave 1, while 50 and 10 leave nothing.
  EXPECT_EQ(trimmedTo(51), 1u);
  EXPECT_EQ(trimmedTo(50), 0u);
  EXPECT_EQ(trimmedTo(10), 0u);
}

// Each block replaces one stage with a model whose output has the wrong shape or count, and
// expects an error naming that stage.
TEST(StyleTTS2SynthesizerTest, OddStageOutputsAreRefused) {
  // BERT duration features on the wrong axis.
  {
    ModelBuilder b("bert_fp16_t64");
    b.input("tokens", ArrayDataType::int32, {1, 64});
    b.input("attention_mask", ArrayDataType::int32, {1, 64});
    b.weight("features", {1, 512, 128}, std::vector<float>(512 * 128, 0.0f));
    b.weight("embedding", {1, 64, 4}, std::vector<float>(64 * 4, 0.0f));
    b.op("identity", {"features"}, {"d_en"});
    b.op("identity", {"embedding"}, {"bert_dur"});
    b.output("bert_dur", ArrayDataType::float32, {1, 64, 4});
    b.output("d_en", ArrayDataType::float32, {1, 512, 128});
    const StyleTTS2Synthesizer synth(st2Store(st2SetWith(b, "bert_fp16_t64.mlmodelc")));
    // Sixty tokens take bucket 64, so d_en must end in 64, but this model returns 128.
    EXPECT_EQ(st2SynthError([&] { st2Run(synth, Ids(60, 70)); }),
              "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 64], got [1, 512, 128]");
  }
  // A style of 255 values.
  {
    ModelBuilder b("ref_encoder_fp16");
    ShapeConstraint any;
    any.kind = ShapeConstraint::Kind::range;
    any.sizeRanges = {{1, 1}, {1, 1}, {80, 80}, {1, 100000}};
    b.input("mel", ArrayDataType::float32, {1, 1, 80, 8}, any);
    b.weight("style", {1, 255}, std::vector<float>(255, 0.5f));
    b.op("identity", {"style"}, {"ref_s"});
    b.output("ref_s", ArrayDataType::float32, {1, 255});
    const StyleTTS2Synthesizer synth(st2Store(st2SetWith(b, "ref_encoder_fp16.mlmodelc")));
    EXPECT_EQ(st2SynthError([&] { st2Run(synth, {70}); }),
              "StyleTTS2 ref_encoder tensor shape mismatch: expected [1, 256], got 255 values");
  }
  // A duration predictor with one output.
  {
    ModelBuilder b("duration_predictor_fp16");
    ShapeConstraint any;
    any.kind = ShapeConstraint::Kind::range;
    any.sizeRanges = {{1, 1}, {4, 4}, {1, 512}};
    ShapeConstraint mask;
    mask.kind = ShapeConstraint::Kind::range;
    mask.sizeRanges = {{1, 1}, {1, 512}};
    b.input("d_en", ArrayDataType::float32, {1, 4, 8}, any);
    b.input("s", ArrayDataType::float32, {1, 128});
    b.input("text_mask", ArrayDataType::float32, {1, 8}, mask);
    b.op("identity", {"d_en"}, {"d"});
    b.output("d", ArrayDataType::float32, {1, 4, 8});
    const StyleTTS2Synthesizer synth(st2Store(st2SetWith(b, "duration_predictor_fp16.mlmodelc")));
    EXPECT_EQ(st2SynthError([&] { st2Run(synth, {70}); }),
              "StyleTTS2 duration_predictor inference failed: expected 2 outputs, got 1");
  }
  // A decoder pre output that is not 512 x 2F.
  {
    ModelBuilder b("decoder_pre_fp16");
    ShapeConstraint any;
    any.kind = ShapeConstraint::Kind::range;
    any.sizeRanges = {{1, 1}, {4, 4}, {1, 100000}};
    ShapeConstraint row;
    row.kind = ShapeConstraint::Kind::range;
    row.sizeRanges = {{1, 1}, {1, 100000}};
    b.input("asr", ArrayDataType::float32, {1, 4, 8}, any);
    b.input("f0_pred", ArrayDataType::float32, {1, 8}, row);
    b.input("n_pred", ArrayDataType::float32, {1, 8}, row);
    b.input("ref", ArrayDataType::float32, {1, 128});
    b.op("identity", {"asr"}, {"x_pre"});
    b.output("x_pre", ArrayDataType::float32, {1, 4, 8});
    const StyleTTS2Synthesizer synth(st2Store(st2SetWith(b, "decoder_pre_fp16.mlmodelc")));
    // One token gives 10 frames, so decoder_pre must give 512 × 20. Passing asr through unchanged
    // gives 4 × 10 = 40 values.
    EXPECT_EQ(st2SynthError([&] { st2Run(synth, {70}); }),
              "StyleTTS2 decoder_pre tensor shape mismatch: expected [1, 512, 20], got 40 values");
  }
  // A stage that is not loaded.
  auto store = st2Store();
  const StyleTTS2Synthesizer synth(store);
  // The store is unloaded after the synthesizer is built. The synthesizer looks up its stages when
  // it runs, so it reports notInitialized.
  store->unload();
  EXPECT_EQ(st2SynthError([&] { st2Run(synth, {70}); }), StyleTTS2Error::notInitialized().message());
}
