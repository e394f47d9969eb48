// Parakeet Unified configuration, front end, model inputs and greedy
// decoder, the decoder on the tone-language fixture's decoder and joint.

#include "Sonavek/Unified/UnifiedConfig.hpp"
#include "Sonavek/Unified/UnifiedEncoderPrecision.hpp"
#include "Sonavek/Unified/UnifiedFeatureProviders.hpp"
#include "Sonavek/Unified/UnifiedMelExtractor.hpp"
#include "Sonavek/Unified/UnifiedRnntDecoder.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/UnifiedFixture.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/PredictionFailureHook.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

namespace sonavek {
namespace {

namespace uni = fixtures::unified;
namespace tonelang = fixtures::parakeet;
using platform::ml::ArrayDataType;
using platform::ml::Model;
using platform::ml::MultiArray;

// The same values as unifiedPreset. The first field comes first in contextSuffix, 16000 is the
// sample rate, 1280 the samples per encoder frame, then 128 mel bands, 2 layers of 640 for the
// decoder state, 1024 the blank id and 10 the symbol limit per frame.
UnifiedConfig preset(int64_t chunk, int64_t right) { return {70, chunk, right, 16000, 1280, 128, 2, 640, 1024, 10}; }

TEST(UnifiedConfig, DerivedValuesOfThePresets) {
  struct Row {
    int64_t chunk, right, latency, window;
    std::string suffix;
  };
  // Each row traces the derived values. For 13/13, latency is (13 + 13) × 1280 / 16000 s = 2080
  // ms, and the window is (70 + 13 + 13) × 1280 = 122880 samples. For 7/1, (7 + 1) × 80 = 640 ms.
  for (const Row& r : std::vector<Row>{{13, 13, 2080, 122880, "70_13_13"},
                                       {7, 7, 1120, 107520, "70_7_7"},
                                       {2, 2, 320, 94720, "70_2_2"},
                                       {7, 1, 640, 99840, "70_7_1"}}) {
    const UnifiedConfig c = preset(r.chunk, r.right);
    EXPECT_EQ(c.latencyMs(), r.latency);
    EXPECT_EQ(c.windowSamples(), r.window);
    EXPECT_EQ(c.contextSuffix(), r.suffix);
    EXPECT_EQ(c.chunkSamples(), r.chunk * 1280);
    EXPECT_EQ(c.rightSamples(), r.right * 1280);
    // Mel frames are window/160 + 1; for 122880 samples that is 768 + 1 = 769.
    EXPECT_EQ(UnifiedMelExtractor(128, c.windowSamples()).totalFrames(), r.window / 160 + 1);
  }
  // Truncating division.
  EXPECT_EQ((UnifiedConfig{0, 1, 0, 16000, 7, 128, 2, 640, 1024, 10}).latencyMs(), 0);
}

// Raw values are exact: case, surrounding spaces and unknown precisions all fail to parse. The
// list of all precisions puts int8 first.
TEST(UnifiedEncoderPrecision, RawValuesMatchExactly) {
  EXPECT_EQ(rawValue(UnifiedEncoderPrecision::int8), "int8");
  EXPECT_EQ(rawValue(UnifiedEncoderPrecision::fp16), "fp16");
  EXPECT_EQ(unifiedEncoderPrecisionFromRawValue("int8"), UnifiedEncoderPrecision::int8);
  EXPECT_EQ(unifiedEncoderPrecisionFromRawValue("fp16"), UnifiedEncoderPrecision::fp16);
  for (const char* other : {"INT8", "Fp16", "int8 ", "", "int4"}) {
    EXPECT_FALSE(unifiedEncoderPrecisionFromRawValue(other).has_value()) << other;
  }
  EXPECT_EQ(allUnifiedEncoderPrecisions()[0], UnifiedEncoderPrecision::int8);
  EXPECT_EQ(allUnifiedEncoderPrecisions()[1], UnifiedEncoderPrecision::fp16);
}

// A one-element float32 array carrying `v`, so a test can tell which input a provider returned.
MultiArray tagged(double v) {
  MultiArray a({1}, ArrayDataType::float32);
  a.setValue(int64_t{0}, v);
  return a;
}
// Reads the tag back; it assumes the provider returned a multi-array value.
double tagOf(const std::optional<platform::ml::FeatureValue>& f) { return f->multiArrayValue()->value(int64_t{0}); }

// Shows how the providers pick an input by name without full comparison. "abc", the same length as
// "mel", gets mel. For the decoder, unknown names fall back by first letter ("hxyz" gets h_in) or
// else to target_length. The joint returns the encoder step for a leading 'e' and the decoder step
// otherwise.
TEST(UnifiedFeatureProviders, NamesAreToldApartByLengthAndFirstLetter) {
  const UnifiedEncoderFeatureProvider enc(tagged(1), tagged(2));
  EXPECT_EQ(enc.featureNames(), (std::set<std::string>{"mel", "mel_length"}));
  EXPECT_EQ(tagOf(enc.featureValue("mel")), 1);
  EXPECT_EQ(tagOf(enc.featureValue("mel_length")), 2);
  EXPECT_EQ(tagOf(enc.featureValue("abc")), 1);
  const UnifiedDecoderFeatureProvider dec(tagged(1), tagged(2), tagged(3), tagged(4));
  EXPECT_EQ(dec.featureNames(), (std::set<std::string>{"targets", "target_length", "h_in", "c_in"}));
  const std::map<std::string, double> expected{{"targets", 1}, {"target_length", 2}, {"h_in", 3}, {"c_in", 4},
                                               {"xyz", 2},     {"hxyz", 3},          {"", 2}};
  for (const auto& [name, tag] : expected) EXPECT_EQ(tagOf(dec.featureValue(name)), tag) << name;
  const UnifiedJointDecisionFeatureProvider joint(tagged(1), tagged(2));
  EXPECT_EQ(tagOf(joint.featureValue("encoder_step")), 1);
  EXPECT_EQ(tagOf(joint.featureValue("decoder_step")), 2);
  EXPECT_EQ(tagOf(joint.featureValue("")), 2);
  EXPECT_EQ(tagOf(joint.featureValue("e")), 1);
}

// For 240000 samples, totalFrames is 240000/160 + 1 = 1501, and the valid frames are the valid
// samples divided by 160, rounded down, with zero for zero or negative counts: 239360 gives 1496
// and 159 gives 0.
TEST(UnifiedMelExtractor, ValidFramesAndNormalisationOverTheRealFrames) {
  const UnifiedMelExtractor extractor(128, 240000);
  EXPECT_EQ(extractor.totalFrames(), 1501);
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  std::vector<float> window(240000);
  for (auto& s : window) s = noise(rng);
  struct Case {
    int64_t validCount, validFrames;
  };
  for (const Case& c : std::vector<Case>{{240000, 1500}, {239360, 1496}, {159, 0}, {0, 0}, {-5, 0}, {160, 1}}) {
    std::vector<float> w = window;
    // Zeroes the samples past the valid count; the max stops a negative count from indexing before
    // the start.
    std::fill(w.begin() + std::max<int64_t>(c.validCount, 0), w.end(), 0.0f);
    const auto [mel, length] = extractor.features(w, c.validCount);
    EXPECT_EQ(mel.shape(), (platform::ml::Shape{1, 128, 1501}));
    EXPECT_EQ(length.dataType(), ArrayDataType::int32);
    EXPECT_EQ(length.value(int64_t{0}), c.validFrames) << c.validCount;
    for (int64_t m : {0, 37, 127}) {
      double sum = 0, squares = 0;
      for (int64_t t = 0; t < 1501; ++t) {
        const double v = mel.value(std::vector<int64_t>{0, m, t});
        // Frames past the valid ones must be exactly zero in the output, whatever the padding
        // would have produced.
        if (t >= c.validFrames) {
          ASSERT_EQ(v, 0.0) << c.validCount << " band " << m << " frame " << t;
        } else {
          sum += v;
          squares += v * v;
        }
      }
      // The checks need at least two frames, since the unbiased variance divides by validFrames −
      // 1.
      if (c.validFrames > 1) {
        EXPECT_NEAR(sum / c.validFrames, 0.0, 1e-3);
        EXPECT_NEAR(squares / (c.validFrames - 1), 1.0, 1e-2);
      }
    }
  }
}

TEST(UnifiedMelExtractor, ConstantBandsAndSingleFramesNormaliseToZero) {
  // frames × bands, time-major: band 0 constant, band 1 varying.
  std::vector<float> x{3, 1, 3, 2, 3, 3, 3, 9};
  // Two bands and four frames, of which only the first three are valid.
  UnifiedMelExtractor::normalizePerFeature(x, 2, 4, 3);
  // Band 0 is 3, 3, 3 over the valid frames; a constant band normalises to zero instead of
  // dividing by a zero deviation.
  EXPECT_EQ(x[0], 0.0f);
  EXPECT_EQ(x[2], 0.0f);
  EXPECT_EQ(x[4], 0.0f);
  // Band 1 over 1, 2, 3: mean 2, unbiased std 1.
  EXPECT_NEAR(x[1], -1.0f / (1.0f + 1e-5f), 1e-6);
  EXPECT_NEAR(x[3], 0.0f, 1e-6);
  EXPECT_NEAR(x[5], 1.0f / (1.0f + 1e-5f), 1e-6);
  // The fourth frame lies past the valid count and becomes zero, so the 9 never enters band 1's
  // statistics.
  EXPECT_EQ(x[6], 0.0f);
  EXPECT_EQ(x[7], 0.0f);
  std::vector<float> single{5, -7, 1, 1};
  // A single valid frame has no spread, so it becomes zero, as does the frame after it.
  UnifiedMelExtractor::normalizePerFeature(single, 2, 2, 1);
  EXPECT_EQ(single, (std::vector<float>{0, 0, 0, 0}));
}

// ---- decoder ---------------------------------------------------------------------

struct UnifiedModels {
  std::shared_ptr<Model> decoder, joint;
};

// Writes the fixture decoder and joint to a fresh uuid folder and loads both. The variant changes
// how the joint answers.
UnifiedModels unifiedModels(const uni::JointVariant& variant = {}) {
  const auto folder = platform::paths::temporaryDirectory() / ("unified-" + platform::uuidString());
  return {Model::load(uni::decoderModel().writeCompiled(folder)),
          Model::load(uni::jointModel(variant).writeCompiled(folder))};
}

/// [1, 1024, T]: each frame gives the run of each word by then (how many of
/// its bursts have begun since another word began).
MultiArray unifiedFrames(const std::vector<std::map<std::string, int>>& frames) {
  // A word's run goes into channel 1 + its index in the tone-word list at that frame; every other
  // channel stays zero.
  const int64_t t = static_cast<int64_t>(frames.size());
  MultiArray out({1, uni::encoderHidden, t}, ArrayDataType::float32);
  for (int64_t f = 0; f < t; ++f)
    for (const auto& [word, count] : frames[static_cast<size_t>(f)])
      out.setValue(std::vector<int64_t>{0, 1 + static_cast<int64_t>(*tonelang::wordIndex(word)), f}, count);
  return out;
}

int64_t uniToken(const std::string& word) { return uni::wordTokenId(*tonelang::wordIndex(word)); }

// The fixture joint emits a word when its run begins or grows. So "one" at frame 1 is emitted and
// frame 2 repeats it without a new emission, while the rise to 2 at frame 6 emits "one" again.
// Frame 9 repeats "no".
const std::vector<std::map<std::string, int>> kTenFrames{
    {}, {{"one", 1}}, {{"one", 1}}, {{"two", 1}}, {{"two", 1}},
    {{"one", 1}}, {{"one", 2}}, {{"yes", 1}}, {{"no", 1}}, {{"no", 1}}};

// Decodes ten frames with a frame offset of 100 and checks the emitted words, their frames and the
// first one's probability.
TEST(UnifiedRnntDecoder, EmitsDueWordsWithTheirFramesAndProbabilities) {
  const auto m = unifiedModels();
  UnifiedRnntDecoder decoder(m.decoder, m.joint, preset(13, 13));
  const auto out = decoder.decode(unifiedFrames(kTenFrames), 0, 10, 100);
  const std::vector<int64_t> tokens{uniToken("one"), uniToken("two"), uniToken("one"),
                                    uniToken("one"), uniToken("yes"), uniToken("no")};
  // Each frame is the offset plus the local index: "one" at local 1 becomes 101, then 103, 105,
  // 106, 107, 108.
  const std::vector<int64_t> frames{101, 103, 105, 106, 107, 108};
  ASSERT_EQ(out.size(), tokens.size());
  // Scores: a due word 20, the blank 10, every other word 0.
  const double p = std::exp(20.0) / (std::exp(20.0) + std::exp(10.0) + double(tonelang::toneWords().size() - 1));
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].token, tokens[i]);
    EXPECT_EQ(out[i].frame, frames[i]);
  }
  EXPECT_NEAR(out[0].prob, p, 1e-6);
  EXPECT_EQ(decoder.lastToken(), uniToken("no"));
}

// Decoding frames 0–5 and then 5–10 with one decoder must match one 0–10 call, in its output and
// in its h and c state, so state carries across calls.
TEST(UnifiedRnntDecoder, SplitDecodingEqualsOneCall) {
  const auto m = unifiedModels();
  const auto encoded = unifiedFrames(kTenFrames);
  UnifiedRnntDecoder whole(m.decoder, m.joint, preset(13, 13));
  UnifiedRnntDecoder split(m.decoder, m.joint, preset(13, 13));
  const auto all = whole.decode(encoded, 0, 10, 0);
  auto first = split.decode(encoded, 0, 5, 0);
  const auto second = split.decode(encoded, 5, 10, 0);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, all);
  EXPECT_EQ(split.hState().toFloats(), whole.hState().toFloats());
  EXPECT_EQ(split.cState().toFloats(), whole.cState().toFloats());
}

TEST(UnifiedRnntDecoder, AllBlankFramesAndEmptyRangesLeaveTheStateAlone) {
  const auto m = unifiedModels();
  UnifiedRnntDecoder decoder(m.decoder, m.joint, preset(13, 13));
  // The first "six" is emitted once and becomes the last token.
  ASSERT_EQ(decoder.decode(unifiedFrames({{{"six", 1}}}), 0, 1, 0).size(), 1u);
  const auto h = decoder.hState().toFloats();
  const auto c = decoder.cState().toFloats();
  // With "six" already the last token, a run of 1 is not new, so every frame is blank and nothing
  // is adopted.
  EXPECT_TRUE(decoder.decode(unifiedFrames({{{"six", 1}}, {{"six", 1}}}), 0, 2, 0).empty());
  // An empty range, start equal to end, emits nothing.
  EXPECT_TRUE(decoder.decode(unifiedFrames({{{"seven", 1}}}), 0, 0, 0).empty());
  EXPECT_EQ(decoder.hState().toFloats(), h);
  EXPECT_EQ(decoder.cState().toFloats(), c);
  EXPECT_EQ(decoder.lastToken(), uniToken("six"));
  // reset returns the last token to the blank id 1024 and rebuilds h in the configured shape of 2
  // layers by 640, so "six" is due again.
  decoder.reset();
  EXPECT_EQ(decoder.lastToken(), 1024);
  EXPECT_EQ(decoder.hState().shape(), (platform::ml::Shape{2, 1, 640}));
  EXPECT_EQ(decoder.decode(unifiedFrames({{{"six", 1}}}), 0, 1, 0).size(), 1u);
}

// A joint that never says blank is stopped by the limit of 10 symbols per frame.
TEST(UnifiedRnntDecoder, ANeverBlankJointFillsTheSymbolLimit) {
  uni::JointVariant variant;
  variant.neverBlank = true;
  const auto m = unifiedModels(variant);
  UnifiedRnntDecoder decoder(m.decoder, m.joint, preset(13, 13));
  // Only frame 1 is decoded, with offset 40, so all 10 emissions carry frame 41.
  const auto out = decoder.decode(unifiedFrames({{}, {}}), 1, 2, 40);
  ASSERT_EQ(out.size(), 10u);
  for (const auto& e : out) EXPECT_EQ(e.frame, 41);
  UnifiedConfig none = preset(13, 13);
  // With a limit of 0, not even a never-blank joint can emit anything.
  none.maxSymbolsPerFrame = 0;
  UnifiedRnntDecoder silent(m.decoder, m.joint, none);
  EXPECT_TRUE(silent.decode(unifiedFrames({{}, {}}), 0, 2, 0).empty());
}

// A joint without a token_prob output still decodes, with the probability set to 0. Without
// token_id, decode throws this exact message.
TEST(UnifiedRnntDecoder, AMissingProbabilityIsZeroAndAMissingTokenFails) {
  uni::JointVariant noProb;
  noProb.omitOutputs = {"token_prob"};
  const auto a = unifiedModels(noProb);
  UnifiedRnntDecoder decoder(a.decoder, a.joint, preset(13, 13));
  const auto out = decoder.decode(unifiedFrames({{{"two", 1}}}), 0, 1, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].prob, 0.0f);

  uni::JointVariant noToken;
  noToken.omitOutputs = {"token_id"};
  const auto b = unifiedModels(noToken);
  UnifiedRnntDecoder failing(b.decoder, b.joint, preset(13, 13));
  try {
    failing.decode(unifiedFrames({{{"two", 1}}}), 0, 1, 0);
    ADD_FAILURE() << "no error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.text(), "Unified joint decision missing token_id");
  }
  // The failed decode adopted nothing, so the last token is still the blank id.
  EXPECT_EQ(failing.lastToken(), 1024);
}

// A prediction failure midway through a decode must leave the decoder as it was before the call.
TEST(UnifiedRnntDecoder, AFailedDecodeAdoptsNothing) {
  const auto m = unifiedModels();
  UnifiedRnntDecoder decoder(m.decoder, m.joint, preset(13, 13));
  const auto encoded = unifiedFrames({{{"one", 1}}, {{"two", 1}}});
  {
    // Joint calls: "one" (1), blank (2), frame 1's first try fails (3).
    platform::ml::ScopedPredictionFailure failure("parakeet_unified_joint_decision_single_step",
                                                  [](int64_t n) { return n == 3; });
    EXPECT_ANY_THROW(decoder.decode(encoded, 0, 2, 0));
  }
  // "one" was decided before the failure but is not kept, since the last token is still the blank
  // id.
  EXPECT_EQ(decoder.lastToken(), 1024);
  // The retry emits both words, which shows the state was not advanced by the failed call.
  const auto out = decoder.decode(encoded, 0, 2, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].token, uniToken("one"));
  EXPECT_EQ(out[1].token, uniToken("two"));
}

}  // namespace
}  // namespace sonavek
