/*
 * Tests the pieces beneath the TDT decoder loop. EncoderFrameView checks an encoder output's rank,
 * batch, hidden size, type and strides, and copies single frames out of either a [1, H, T] or a
 * [1, T, H] layout. TdtModelInference's static helpers reshape the decoder projection and pull
 * top-K arrays out of model outputs, and runJointPrepared turns joint outputs into a
 * TdtJointDecision. Failures are compared by message text, collected through processingMessage.
 * The joint tests build small compiled models whose outputs are constants, so each test decides
 * which outputs exist and their shapes.
 */
#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/EncoderFrameView.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtModelInference.hpp"
#include "tools/FixtureModels/ModelBuilder.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelError.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

using namespace sonavek;
using platform::ml::ArrayDataType;
using platform::ml::MultiArray;
using platform::ml::Shape;

namespace {

// Runs body and returns the text of any ASRError it throws, also requiring the processingFailed
// kind. It returns "(no error)" if nothing throws; other exception types pass straight through.
std::string processingMessage(const std::function<void()>& body) {
  try {
    body();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
    return e.text();
  }
  return "(no error)";
}

// Fills the array with 0, 1, 2, … in storage order, so each value shows its own flat index.
MultiArray counting(Shape shape) {
  MultiArray a(shape, ArrayDataType::float32);
  std::vector<float> v(static_cast<size_t>(a.count()));
  std::iota(v.begin(), v.end(), 0.0f);
  a.assign(v);
  return a;
}

}  // namespace

TEST(EncoderFrameViewTest, LayoutsAndCounts) {
  // The time axis is the one that is not the hidden size. The count is the valid frame count
  // clamped to the 188 frames present, so 200 gives 188.
  const EncoderFrameView hT(MultiArray({1, 1024, 188}, ArrayDataType::float32), 200, 1024);
  EXPECT_EQ(hT.count, 188);
  EXPECT_EQ(hT.timeAxis, 2);
  EXPECT_EQ(hT.hiddenAxis, 1);
  // Here the time axis is 1, and the valid count of 100 is below the 188 present, so it is used as
  // is.
  const EncoderFrameView tH(MultiArray({1, 188, 1024}, ArrayDataType::float32), 100, 1024);
  EXPECT_EQ(tH.count, 100);
  EXPECT_EQ(tH.timeAxis, 1);
  EXPECT_EQ(tH.hiddenAxis, 2);
  // When both axes equal the hidden size, axis 1 is taken as hidden.
  const EncoderFrameView square(MultiArray({1, 1024, 1024}, ArrayDataType::float32), 5, 1024);
  EXPECT_EQ(square.hiddenAxis, 1);
}

TEST(EncoderFrameViewTest, RejectsBadOutputs) {
  struct Case {
    MultiArray array;
    int valid;
    std::string message;
  };
  // One row per check: rank below 3, batch other than 1, hidden size matching neither axis, zero
  // valid frames, and a non-float32 type.
  const Case cases[] = {
      {MultiArray({1, 4}, ArrayDataType::float32), 4, "Invalid encoder output shape: [1, 4]"},
      {MultiArray({2, 4, 3}, ArrayDataType::float32), 4, "Unsupported batch dimension: 2"},
      {MultiArray({1, 5, 3}, ArrayDataType::float32), 4, "Encoder hidden size mismatch: [1, 5, 3], expected 4"},
      {MultiArray({1, 4, 3}, ArrayDataType::float32), 0, "Encoder output has no frames"},
      {MultiArray({1, 4, 3}, ArrayDataType::float16), 3, "Unsupported encoder output type: float16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(processingMessage([&] { EncoderFrameView(c.array, c.valid, 4); }), c.message);
  }
}

TEST(EncoderFrameViewTest, RefusesArraysWhoseFramesLieOutsideTheirStorage) {
  // The frames are read through raw pointers: an array whose strides reach
  // past its storage, or before its data pointer, is refused up front
  // instead of being read out of bounds.
  auto storage = std::make_shared<std::vector<float>>(64, 0.0f);
  // Wraps the shared storage at a float offset, with a claimed byte size and explicit strides, so
  // the tests can describe arrays whose strides disagree with their storage.
  const auto over = [&](size_t bytes, Shape shape, platform::ml::Strides strides, int64_t offset = 0) {
    return MultiArray::withStorage(storage->data() + offset, bytes, std::move(shape), ArrayDataType::float32,
                                   std::move(strides), {});
  };
  const std::string refused = "Encoder output strides reach outside its storage";
  // [1, 4, 3] needs 12 floats; the storage claims 8.
  EXPECT_EQ(processingMessage([&] { EncoderFrameView(over(8 * 4, {1, 4, 3}, {12, 3, 1}), 3, 4); }), refused);
  // A negative time stride addresses memory before the data pointer.
  EXPECT_EQ(processingMessage([&] { EncoderFrameView(over(40 * 4, {1, 4, 3}, {12, 1, -4}, 24), 3, 4); }),
            refused);
  // Exactly enough storage is fine.
  EXPECT_EQ(EncoderFrameView(over(12 * 4, {1, 4, 3}, {12, 3, 1}), 3, 4).count, 3);
}

TEST(TdtModelInferenceTest, RefusesADecoderProjectionOutsideItsStorage) {
  std::vector<float> storage(640, 1.0f);
  // The shape [1, 1, 640] needs 640 floats, but the storage claims only 320.
  const MultiArray shortStorage = MultiArray::withStorage(storage.data(), 320 * sizeof(float), {1, 1, 640},
                                                          ArrayDataType::float32, {640, 640, 1}, {});
  EXPECT_EQ(processingMessage([&] { TdtModelInference::normalizeDecoderProjection(shortStorage, std::nullopt); }),
            "Decoder projection strides reach outside its storage");
}

TEST(EncoderFrameViewTest, CopiesFramesThroughStrides) {
  // [1, H=4, T=3]: value at (h, t) = h * 3 + t; frame t is hidden-strided by 3.
  const EncoderFrameView view(counting({1, 4, 3}), 3, 4);
  // The -1 values mark the slots that copyFrame leaves untouched.
  std::vector<float> dest(8, -1.0f);
  // With a destination stride of 2, hidden element h of frame 2 (value h * 3 + 2) goes to dest[h *
  // 2], so 2, 5, 8 and 11 land at 0, 2, 4 and 6.
  view.copyFrame(2, dest.data(), 2);
  EXPECT_EQ(dest, (std::vector<float>{2, -1, 5, -1, 8, -1, 11, -1}));
  // [1, T=3, H=4]: contiguous frames.
  const EncoderFrameView contiguous(counting({1, 3, 4}), 3, 4);
  std::vector<float> d2(4);
  contiguous.copyFrame(1, d2.data(), 1);
  EXPECT_EQ(d2, (std::vector<float>{4, 5, 6, 7}));
  // Frames 3 and -1 fall outside 0..2 and are refused before any copy.
  EXPECT_EQ(processingMessage([&] { view.copyFrame(3, dest.data(), 1); }),
            "Encoder frame index out of range: 3");
  EXPECT_EQ(processingMessage([&] { view.copyFrame(-1, dest.data(), 1); }),
            "Encoder frame index out of range: -1");
  // A destination stride of 2^40 is refused up front, before it can be used for any write.
  EXPECT_EQ(processingMessage([&] { view.copyFrame(0, dest.data(), int64_t{1} << 40); }),
            "Destination stride exceeds supported range");
}

TEST(TdtModelInferenceTest, DecoderProjectionLayouts) {
  // The same 640 values, once as [1, 1, 640] and once as [1, 640, 1].
  MultiArray timeMajor = counting({1, 1, 640});
  MultiArray hiddenMajor({1, 640, 1}, ArrayDataType::float32);
  hiddenMajor.assign(timeMajor.toFloats());
  // Both layouts normalise to [1, 640, 1] with the same element order.
  const auto a = TdtModelInference::normalizeDecoderProjection(timeMajor, std::nullopt);
  const auto b = TdtModelInference::normalizeDecoderProjection(hiddenMajor, std::nullopt);
  EXPECT_EQ(a.shape(), (Shape{1, 640, 1}));
  EXPECT_EQ(a.toFloats(), b.toFloats());
  EXPECT_EQ(a.toFloats(), timeMajor.toFloats());
  // Into a given (padded) destination.
  MultiArray dest({1, 640, 1}, ArrayDataType::float32, {640 * 16, 16, 1});
  const auto c = TdtModelInference::normalizeDecoderProjection(timeMajor, dest);
  EXPECT_TRUE(c.isSameArray(dest));
  EXPECT_EQ(dest.toFloats(), timeMajor.toFloats());

  // Each error case breaks one rule: time axis not 1, rank not 3, no axis equal to 640, or a given
  // destination that is not 1x640x1.
  EXPECT_EQ(processingMessage([] {
              TdtModelInference::normalizeDecoderProjection(MultiArray({1, 2, 640}, ArrayDataType::float32),
                                                            std::nullopt);
            }),
            "Decoder projection time axis must be 1: [1, 2, 640]");
  EXPECT_EQ(processingMessage([] {
              TdtModelInference::normalizeDecoderProjection(MultiArray({640}, ArrayDataType::float32),
                                                            std::nullopt);
            }),
            "Invalid decoder projection rank: [640]");
  EXPECT_EQ(processingMessage([] {
              TdtModelInference::normalizeDecoderProjection(MultiArray({1, 3, 7}, ArrayDataType::float32),
                                                            std::nullopt);
            }),
            "Decoder projection hidden size mismatch: [1, 3, 7]");
  EXPECT_EQ(processingMessage([&] {
              TdtModelInference::normalizeDecoderProjection(timeMajor,
                                                            MultiArray({1, 640, 2}, ArrayDataType::float32));
            }),
            "Prepared decoder step shape mismatch: 1x640x2");
}

TEST(TdtModelInferenceTest, ExtractsTopKArrays) {
  MultiArray ids({1, 3}, ArrayDataType::int32);
  ids.assignInt32({4, 5, 6});
  // A provider with an int32 array, a float32 array and a scalar.
  platform::ml::DictionaryFeatureProvider p({{"ids", platform::ml::FeatureValue(ids)},
                                             {"logits", platform::ml::FeatureValue(counting({3}))},
                                             {"scalar", platform::ml::FeatureValue::int64(1)}});
  EXPECT_EQ(*TdtModelInference::extractInt32Array(p, "ids"), (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(*TdtModelInference::extractFloat32Array(p, "logits"), (std::vector<float>{0, 1, 2}));
  // A missing name or a non-array value gives nullopt. An array of the wrong type fails with the
  // enum's integer value in the message.
  EXPECT_FALSE(TdtModelInference::extractInt32Array(p, "missing").has_value());
  EXPECT_FALSE(TdtModelInference::extractInt32Array(p, "scalar").has_value());
  EXPECT_EQ(processingMessage([&] { TdtModelInference::extractInt32Array(p, "logits"); }),
            "Expected Int32 for logits, got " + std::to_string(static_cast<int>(ArrayDataType::float32)));
  EXPECT_EQ(processingMessage([&] { TdtModelInference::extractFloat32Array(p, "ids"); }),
            "Expected Float32 for ids, got " + std::to_string(static_cast<int>(ArrayDataType::int32)));
}

namespace {

/// A joint-shaped model whose outputs are chosen by the test.
std::shared_ptr<platform::ml::Model> jointWith(const std::string& name, Shape tokenShape, bool topKIds,
                                               bool topKLogits, int topKLength = 3) {
  // Every output is a constant passed through an identity op: token 7, probability 0.5 and
  // duration bin 2. The top-K ids always have three entries while the logits have topKLength, so
  // any other length produces a mismatch.
  fixtures::ModelBuilder b(name);
  b.input("encoder_step", ArrayDataType::float32, {1, 4, 1});
  b.input("decoder_step", ArrayDataType::float32, {1, 640, 1});
  const auto count = platform::ml::elementCount(tokenShape);
  b.constant("tok", tokenShape, std::vector<double>(static_cast<size_t>(count), 7.0), true);
  b.constant("prob", {1, 1, 1}, {0.5});
  b.constant("dur", {1, 1, 1}, {2.0}, true);
  b.op("identity", {"tok"}, {"token_id"});
  b.op("identity", {"prob"}, {"token_prob"});
  b.op("identity", {"dur"}, {"duration"});
  b.output("token_id", ArrayDataType::int32, tokenShape);
  b.output("token_prob", ArrayDataType::float32, {1, 1, 1});
  b.output("duration", ArrayDataType::int32, {1, 1, 1});
  if (topKIds) {
    b.constant("ids", {1, 3}, {1.0, 2.0, 3.0}, true);
    b.op("identity", {"ids"}, {"top_k_ids"});
    b.output("top_k_ids", ArrayDataType::int32, {1, 3});
  }
  if (topKLogits) {
    b.constant("logits", {1, topKLength}, std::vector<double>(static_cast<size_t>(topKLength), 0.5));
    b.op("identity", {"logits"}, {"top_k_logits"});
    b.output("top_k_logits", ArrayDataType::float32, {1, topKLength});
  }
  // Compiled into a temporary directory and loaded back as a runnable model.
  const auto dir = platform::paths::temporaryDirectory() / "joints";
  return platform::ml::Model::load(b.writeCompiled(dir));
}

// Runs one prepared joint call on frame 1 of a zero-filled two-frame view, with one-element output
// backings. On success it stores the decision in out and throws "ok", so that success and failure
// both come back as text through processingMessage.
std::string runJoint(const platform::ml::Model& joint, bool needsTopK, TdtJointDecision* out = nullptr) {
  return processingMessage([&] {
    TdtModelInference inference;
    const EncoderFrameView view(MultiArray({1, 4, 2}, ArrayDataType::float32), 2, 4);
    MultiArray encoderStep({1, 4, 1}, ArrayDataType::float32);
    MultiArray decoderStep({1, 640, 1}, ArrayDataType::float32);
    ReusableJointInputProvider provider(encoderStep, decoderStep);
    const auto d = inference.runJointPrepared(
        view, 1, decoderStep, joint, encoderStep, encoderStep.data<float>(), encoderStep.strides()[1], provider,
        MultiArray({1, 1, 1}, ArrayDataType::int32), MultiArray({1, 1, 1}, ArrayDataType::float32),
        MultiArray({1, 1, 1}, ArrayDataType::int32), needsTopK);
    if (out) *out = d;
    throw ASRError::processingFailed("ok");
  });
}

}  // namespace

TEST(TdtModelInferenceTest, JointDecisionChecks) {
  TdtJointDecision d;
  const auto good = jointWith("Good", {1, 1, 1}, true, true);
  EXPECT_EQ(runJoint(*good, true, &d), "ok");
  EXPECT_EQ(d.token, 7);
  EXPECT_FLOAT_EQ(d.probability, 0.5f);
  EXPECT_EQ(d.durationBin, 2);
  EXPECT_EQ(*d.topKIds, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(d.topKLogits->size(), 3u);
  // Without needsTopK, the top-K outputs are not read even when the model has them.
  EXPECT_EQ(runJoint(*good, false, &d), "ok");
  EXPECT_FALSE(d.topKIds.has_value());

  // A token output of two elements cannot take its one-element backing: the
  // runtime refuses the prediction and its error passes through unchanged.
  EXPECT_THROW(runJoint(*jointWith("TwoTokens", {1, 2}, false, false), false), platform::ml::ModelError);
  // Ids without logits are refused when top-K is needed, but ignored when it is not.
  EXPECT_EQ(runJoint(*jointWith("IdsOnly", {1, 1, 1}, true, false), true),
            "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
  EXPECT_EQ(runJoint(*jointWith("IdsOnly2", {1, 1, 1}, true, false), false), "ok");
  // Three ids against two logits fail the length check.
  EXPECT_EQ(runJoint(*jointWith("Mismatch", {1, 1, 1}, true, true, 2), true),
            "Joint decision top-K length mismatch: 3 vs 2");
  // A model with no top-K outputs at all is accepted even when top-K is needed; the decision then
  // just has none.
  EXPECT_EQ(runJoint(*jointWith("NoTopK", {1, 1, 1}, false, false), true, &d), "ok");
  EXPECT_FALSE(d.topKIds.has_value());
}

TEST(TdtModelInferenceTest, ReusableProviderHandsOutItsTwoArrays) {
  MultiArray e({1, 4, 1}, ArrayDataType::float32);
  MultiArray dec({1, 640, 1}, ArrayDataType::float32);
  const ReusableJointInputProvider p(e, dec);
  EXPECT_EQ(p.featureNames(), (std::set<std::string>{"encoder_step", "decoder_step"}));
  // The provider hands out the very arrays it was built with, so writing into them changes the
  // next joint input without building a new provider.
  EXPECT_TRUE(p.featureValue("encoder_step")->multiArrayValue()->isSameArray(e));
  EXPECT_TRUE(p.featureValue("decoder_step")->multiArrayValue()->isSameArray(dec));
  EXPECT_FALSE(p.featureValue("other").has_value());
}
