// The RNN-T decoder on the end-of-utterance fixture's prediction network,
// joint and fused model, fed scripted encoder frames (word w's burst count
// on dimension 1 + w, the end of utterance on its own dimension).

#include "Sonavek/Streaming/RnntDecoder.hpp"

#include "tests/Sonavek/Streaming/EouTestSupport.hpp"

#include "Platform/ML/Model.hpp"
#include "Platform/ML/PredictionFailureHook.hpp"

#include <gtest/gtest.h>

namespace sonavek {
namespace {

namespace eou = fixtures::eou;
namespace tone = fixtures::parakeet;

using eoutest::encoderFrames;
using eoutest::Frame;
using eoutest::tokenOf;
using eoutest::word;
using platform::ml::Model;
using platform::ml::MultiArray;

// The three networks from one fixture folder. The fused one is handed to the decoder only when
// makeDecoder asks for it.
struct Models {
  std::shared_ptr<Model> decoder, joint, fused;
};

// The tag names the folder of a variant. Each variant in these tests has its own tag, so variant
// sets are kept apart.
Models loadModels(const eou::Variant& variant = {}, const std::string& tag = "") {
  const auto folder = eoutest::fixtureFolder("160ms", variant, tag);
  return {Model::load(folder / "decoder.mlmodelc"), Model::load(folder / "joint_decision.mlmodelc"),
          Model::load(folder / "decoder_joint_decision_fused.mlmodelc")};
}

// Passing nullptr as the fused model selects the reference decoder-plus-joint path, and
// usesFusedModel reports which path was built.
RnntDecoder makeDecoder(bool fused, const eou::Variant& variant = {}, const std::string& tag = "") {
  const Models m = loadModels(variant, tag);
  return RnntDecoder(m.decoder, m.joint, fused ? m.fused : nullptr);
}

// The parameter is true for the fused path and false for the reference path. Every parameterised
// test must give the same tokens on both.
class RnntDecoderPaths : public ::testing::TestWithParam<bool> {};

// The counts are cumulative, and a word is emitted when its count exceeds what was already
// emitted. "one" reaches 1 at frame 1, stays 1 at frame 2 (nothing new), reaches 2 at frame 3, and
// "two" reaches 1 at frame 4. So the emissions fall at frames 1, 3 and 4.
TEST_P(RnntDecoderPaths, EmitsEachBurstOnceAndConditionsOnWhatWasEmitted) {
  RnntDecoder decoder = makeDecoder(GetParam());
  EXPECT_EQ(decoder.usesFusedModel(), GetParam());
  // "one" begins at frame 1, a second "one" at frame 3, "two" at frame 4.
  const auto out = encoderFrames({
      {},
      {{{word("one"), 1}}},
      {{{word("one"), 1}}},
      {{{word("one"), 2}}},
      {{{word("one"), 2}, {word("two"), 1}}},
  });
  // The third argument skips leading frames and the fourth limits how many frames are valid; the
  // range test traces both.
  const DecodeResult r = decoder.decodeWithEOU(out, 0, 0, std::nullopt);
  EXPECT_EQ(r.tokenIds, (std::vector<int64_t>{tokenOf("one"), tokenOf("one"), tokenOf("two")}));
  EXPECT_EQ(r.tokenFrames, (std::vector<int64_t>{1, 3, 4}));
  EXPECT_FALSE(r.eouDetected);
  // lastToken is the last symbol fed back to the prediction network. It persists between calls.
  EXPECT_EQ(decoder.lastToken(), tokenOf("two"));
  // The state carries into the next call: the same counts emit nothing more.
  const DecodeResult again = decoder.decodeWithEOU(encoderFrames({{{{word("one"), 2}, {word("two"), 1}}}}));
  EXPECT_TRUE(again.tokenIds.empty());
  // After resetState the emission history is gone, so a count of 1 for "two" is new again and
  // emits once.
  decoder.resetState();
  EXPECT_EQ(decoder.lastToken(), RnntDecoder::blankId);
  EXPECT_EQ(decoder.decodeWithEOU(encoderFrames({{{{word("two"), 1}}}})).tokenIds,
            std::vector<int64_t>{tokenOf("two")});
}

// Three words fall due in one frame, but at most two symbols are emitted per frame. "one" and
// "two" come out at frame 0, and "three" carries over to frame 1.
TEST_P(RnntDecoderPaths, AtMostTwoSymbolsAFrame) {
  RnntDecoder decoder = makeDecoder(GetParam());
  const Frame three{{{word("one"), 1}, {word("two"), 1}, {word("three"), 1}}};
  const DecodeResult r = decoder.decodeWithEOU(encoderFrames({three, three}));
  EXPECT_EQ(r.tokenIds, (std::vector<int64_t>{tokenOf("one"), tokenOf("two"), tokenOf("three")}));
  EXPECT_EQ(r.tokenFrames, (std::vector<int64_t>{0, 0, 1}));
}

// The first call emits "yes" and sets the state that the next calls start from.
TEST_P(RnntDecoderPaths, EndOfUtteranceStopsAtOnceAndLeavesTheStateAlone) {
  RnntDecoder decoder = makeDecoder(GetParam());
  ASSERT_EQ(decoder.decodeWithEOU(encoderFrames({{{{word("yes"), 1}}}})).tokenIds.size(), 1u);
  const auto h = decoder.hState().toFloats();
  const auto c = decoder.cState().toFloats();
  // End of utterance at frame 0; a word due at frame 1 is never looked at.
  const DecodeResult r = decoder.decodeWithEOU(
      encoderFrames({{{{word("yes"), 1}}, true}, {{{word("yes"), 1}, {word("no"), 1}}}}));
  // The end of utterance at frame 0 stops the call before frame 1 is read, so "no" at frame 1 is
  // never emitted. The h and c snapshots match, meaning no state was written.
  EXPECT_TRUE(r.eouDetected);
  EXPECT_TRUE(r.tokenIds.empty());
  EXPECT_TRUE(r.tokenFrames.empty());
  EXPECT_EQ(decoder.lastToken(), tokenOf("yes"));
  EXPECT_EQ(decoder.hState().toFloats(), h);
  EXPECT_EQ(decoder.cState().toFloats(), c);
  // Tokens before the end of utterance in the same call are returned.
  const DecodeResult before =
      decoder.decodeWithEOU(encoderFrames({{{{word("yes"), 1}, {word("no"), 1}}}, {{{word("no"), 1}}, true}}));
  // "no" is due at frame 0 and emitted there. The end of utterance at frame 1 then stops the call,
  // and the token emitted before it is still returned.
  EXPECT_EQ(before.tokenIds, std::vector<int64_t>{tokenOf("no")});
  EXPECT_TRUE(before.eouDetected);
}

TEST_P(RnntDecoderPaths, FrameRangeFollowsSkipAndValidLength) {
  const Frame due{{{word("one"), 1}}};
  struct Case {
    int64_t skip;
    std::optional<int64_t> valid;
    std::vector<int64_t> frames;
  };
  // "one" is due at frame 2 of three. Reported frames are absolute indices, and the valid length
  // counts from frame 0, not from the skip. Valid 2 stops before frame 2. Skip 3 or more starts
  // past it. Skip 2 with valid 3 reads frame 2 and reports it as 2. Valid 10 is simply capped at
  // the three frames.
  for (const Case& c : std::vector<Case>{
           {0, std::nullopt, {2}}, {0, 10, {2}}, {0, 2, {}}, {0, 0, {}}, {3, std::nullopt, {}}, {5, 2, {}}, {2, 3, {2}}}) {
    RnntDecoder decoder = makeDecoder(GetParam());
    const DecodeResult r = decoder.decodeWithEOU(encoderFrames({{}, {}, due}), 0, c.skip, c.valid);
    EXPECT_EQ(r.tokenFrames, c.frames) << "skip " << c.skip;
    EXPECT_FALSE(r.eouDetected);
  }
}

TEST_P(RnntDecoderPaths, FramesAreReadThroughTheStrides) {
  RnntDecoder decoder = makeDecoder(GetParam());
  // Time-major storage [T][512] seen as [1, 512, T].
  const int64_t t = 3;
  MultiArray storage({t, eou::encoderHidden}, platform::ml::ArrayDataType::float32);
  storage.setValue(std::vector<int64_t>{1, 1 + static_cast<int64_t>(word("five"))}, 1.0);
  storage.setValue(std::vector<int64_t>{2, 1 + static_cast<int64_t>(word("five"))}, 1.0);
  // Element (0, d, t) of the view lies at t·encoderHidden + d, which is where the time-major
  // storage keeps frame t, dimension d.
  const MultiArray view = MultiArray::view(storage, 0, {1, eou::encoderHidden, t}, {eou::encoderHidden * t, 1, eou::encoderHidden});
  const DecodeResult r = decoder.decodeWithEOU(view);
  // "five" is set at frames 1 and 2, a count of 1 in both, so it is emitted once, at frame 1.
  EXPECT_EQ(r.tokenIds, std::vector<int64_t>{tokenOf("five")});
  EXPECT_EQ(r.tokenFrames, std::vector<int64_t>{1});
}

// The parameter suffix in the test names is "fused" or "reference".
INSTANTIATE_TEST_SUITE_P(ReferenceAndFused, RnntDecoderPaths, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "fused" : "reference"; });

TEST(RnntDecoder, OnlyTheLastStepOfASeveralStepPredictionIsUsed) {
  // The first of two steps is zeros: reading it would make "one" due again.
  for (const auto& [variant, tag] : std::vector<std::pair<eou::Variant, std::string>>{
           {eou::Variant{2, false, {}}, "two-steps"}, {eou::Variant{1, true, {}}, "rank-2"}}) {
    // Only the reference path is built for these two variants.
    RnntDecoder decoder = makeDecoder(false, variant, tag);
    const Frame once{{{word("one"), 1}}};
    const DecodeResult r = decoder.decodeWithEOU(encoderFrames({once, once, once}));
    // Three frames, each with a count of 1, must give a single "one".
    EXPECT_EQ(r.tokenIds, std::vector<int64_t>{tokenOf("one")}) << tag;
  }
}

TEST(RnntDecoder, MissingOutputsAreNamedAndTheStateStays) {
  struct Case {
    std::string omitted;
    bool fused;
  };
  // "decoder" is omitted only on the reference path. The other three outputs are omitted from the
  // reference models and from the fused model in turn.
  for (const Case& c : std::vector<Case>{{"decoder", false}, {"token_id", false}, {"h_out", false},
                                         {"c_out", false}, {"token_id", true}, {"h_out", true}, {"c_out", true}}) {
    eou::Variant variant;
    variant.omitOutputs = {c.omitted};
    RnntDecoder decoder = makeDecoder(c.fused, variant, "without-" + c.omitted);
    try {
      decoder.decodeWithEOU(encoderFrames({{{{word("one"), 1}}}}));
      ADD_FAILURE() << "no error without " << c.omitted;
    } catch (const RnntDecoderError& e) {
      // The error names the missing output and gives both a readable message and a description of
      // the form missingOutput("name").
      EXPECT_EQ(e.outputName(), c.omitted);
      EXPECT_EQ(e.message(), "RNNT decoder missing expected output: " + c.omitted);
      EXPECT_EQ(e.description(), "missingOutput(\"" + c.omitted + "\")");
    }
    // A call that fails on a missing output leaves the decoder at the blank token, as if it had
    // never run.
    EXPECT_EQ(decoder.lastToken(), RnntDecoder::blankId);
  }
}

TEST(RnntDecoder, AFailedCallAdoptsNothingSoItsRetryEmitsEachTokenOnce) {
  RnntDecoder decoder = makeDecoder(false);
  const auto frames = encoderFrames({{{{word("one"), 1}}}, {{{word("one"), 1}, {word("two"), 1}}}});
  {
    // Joint predictions: frame 0 emits "one" (1), then blank (2); the third
    // (frame 1's first try) fails after "one" was already emitted.
    platform::ml::ScopedPredictionFailure failure("joint_decision", [](int64_t n) { return n == 3; });
    EXPECT_THROW(decoder.decodeWithEOU(frames), platform::Error);
  }
  EXPECT_EQ(decoder.lastToken(), RnntDecoder::blankId);
  // The cell state equals a fresh zero state of shape 1 × 640. Nothing from the steps that
  // succeeded inside the failed call was kept.
  EXPECT_EQ(decoder.cState().toFloats(), RnntDecoder::makeZeroState(1, 640).toFloats());
  const DecodeResult r = decoder.decodeWithEOU(frames);
  // Because the retry starts from the initial state, "one" is emitted once and "two" once, not
  // "one" twice.
  EXPECT_EQ(r.tokenIds, (std::vector<int64_t>{tokenOf("one"), tokenOf("two")}));
}

TEST(RnntDecoder, StartsFromZeroStatesAndTheBlank) {
  RnntDecoder decoder = makeDecoder(false);
  EXPECT_EQ(decoder.hState().shape(), (platform::ml::Shape{1, 1, 640}));
  EXPECT_EQ(decoder.cState().shape(), (platform::ml::Shape{1, 1, 640}));
  // The decoder starts from the blank, 1026. The end-of-utterance id is 1024 and the per-frame
  // symbol cap is 2, matching what AtMostTwoSymbolsAFrame traces.
  EXPECT_EQ(decoder.lastToken(), 1026);
  EXPECT_EQ(RnntDecoder::eouId, 1024);
  EXPECT_EQ(RnntDecoder::maxSymbolsPerStep, 2);
  for (float v : decoder.hState().toFloats()) ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace sonavek
