// The numeric glue of the StyleTTS2 stages: model arrays, duration
// rounding, alignment, expansion, the shift, the style blend, the noise
// schedule and the seeded noise, with their shape errors.
#include "Platform/DSP/Float16.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2DiffusionSchedule.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2GlueOps.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2MultiArray.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace sonavek;
namespace ml = platform::ml;
namespace glue = StyleTTS2GlueOps;
using Floats = std::vector<float>;

namespace {

/// The message of the `invalidTensorShape` that `f` throws.
std::string st2ShapeErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const StyleTTS2Error& e) {
    if (e.kind() == StyleTTS2Error::Kind::invalidTensorShape) return e.message();
    return "other StyleTTS2 error: " + e.message();
  }
  return "no error";
}

// Logits laid out as [1, tokens, classes], the shape roundDurations expects.
ml::MultiArray st2LogitsArray(int tokens, int classes, const Floats& values) {
  return StyleTTS2MultiArray::makeFloat32(values, {1, tokens, classes});
}

}  // namespace

TEST(StyleTTS2NoiseSourceTest, SeededStreams) {
  const std::vector<std::pair<uint64_t, Floats>> starts = {
      {0, {-0.53838f, 0.87157f, -0.17876f, -2.53005f}},
      {1, {-0.02825f, -0.22792f, 0.10309f, -0.50620f}},
  };
  // The first four draws for seeds 0 and 1 are fixed to 1e-5, so any change to the generator shows
  // up here.
  for (const auto& [seed, expected] : starts) {
    StyleTTS2NoiseSource source(seed);
    for (float e : expected) EXPECT_NEAR(source.nextGaussian(), e, 1e-5f) << "seed " << seed;
  }
  // Seed 0 stands for 0xDEADBEEFCAFEBABE.
  StyleTTS2NoiseSource zero(0), replacement(0xDEADBEEFCAFEBABEull);
  EXPECT_EQ(zero.state, 0xDEADBEEFCAFEBABEull);
  EXPECT_EQ(zero.nextGaussianArray(50), replacement.nextGaussianArray(50));
  // An array is the same draws in order, and leaves the state where they would.
  StyleTTS2NoiseSource a(42);
  // A copy made before drawing, so the array draws and the single draws start from the same state.
  StyleTTS2NoiseSource b = a;
  const Floats drawn = a.nextGaussianArray(3);
  const Floats one = {b.nextGaussian(), b.nextGaussian(), b.nextGaussian()};
  EXPECT_EQ(drawn, one);
  EXPECT_EQ(a, b);
  // Three draws moved the state by six steps of the constant, so each Gaussian uses two steps. The
  // uint64 arithmetic wraps.
  EXPECT_EQ(a.state, 42 + 6 * 0x9E3779B97F4A7C15ull);
  EXPECT_TRUE(a.nextGaussianArray(0).empty());
  EXPECT_EQ(a, b);
  // A negative count is refused as a shape error. A count of zero gives an empty array and leaves
  // the state unchanged.
  EXPECT_NE(st2ShapeErrorOf([&] { a.nextGaussianArray(-1); }), "no error");
  // Many draws look like a unit normal.
  StyleTTS2NoiseSource big(7);
  // 20000 draws from seed 7 must have a mean within 0.03 of 0 and a variance within 0.05 of 1.
  const auto values = big.nextGaussianArray(20000);
  double mean = 0, sq = 0;
  for (float v : values) mean += v, sq += static_cast<double>(v) * v;
  mean /= values.size();
  EXPECT_NEAR(mean, 0.0, 0.03);
  EXPECT_NEAR(sq / values.size() - mean * mean, 1.0, 0.05);
}

// Each token's duration is the sum of the sigmoids of its class logits, rounded half up and never
// below 1. Five zeros give 5 × 0.5 = 2.5, which rounds to 3. The logits 30, 30 and `half` give
// about 1 + 1 + 0.49 = 2.49, which rounds to 2.
TEST(StyleTTS2GlueOpsTest, DurationRounding) {
  const float half = std::log(0.49f / 0.51f);  // sigmoid 0.49
  struct Case {
    std::string name;
    int tokens, classes;
    Floats logits;
    std::vector<int> durations;
  };
  const Case cases[] = {
      {"sum 2.5 rounds up", 1, 5, {0, 0, 0, 0, 0}, {3}},
      {"sum 2.49 rounds down", 1, 3, {30, 30, half}, {2}},
      {"nearly zero gives one frame", 1, 4, {-1000, -1000, -80, -80}, {1}},
      {"per token", 3, 2, {30, 30, -30, -30, 30, -30}, {2, 1, 1}},
      {"no tokens", 0, 4, {}, {}},
      {"no classes", 2, 0, {}, {1, 1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glue::roundDurations(st2LogitsArray(c.tokens, c.classes, c.logits)), c.durations) << c.name;
  // Elements are read through the array's layout: a transposed view.
  ml::MultiArray stored({1, 2, 3}, ml::ArrayDataType::float32);
  stored.assign(Floats{30, 30, 30, -30, -30, 30});  // [token][class]
  const auto view = ml::MultiArray::view(stored, 0, {1, 3, 2}, {6, 1, 3});  // [class][token] as [1, T=3, C=2]
  EXPECT_EQ(glue::roundDurations(view), (std::vector<int>{1, 1, 2}));
  // Half-precision logits.
  ml::MultiArray halves({1, 1, 5}, ml::ArrayDataType::float16);
  halves.fill(0.0);
  EXPECT_EQ(glue::roundDurations(halves), std::vector<int>{3});
}

// Every message names the operation and the tensor it checked. Negative sizes are refused even
// when their product matches the count: -2 × -3 = 6 against 6 values, or -1 × 0 = 0 against none.
TEST(StyleTTS2GlueOpsTest, ShapeErrorsNameTheOperation) {
  struct Case {
    std::string name;
    std::function<void()> f;
    std::string message;
  };
  const Floats six(6, 1.0f);
  const Case cases[] = {
      {"logits of two dimensions",
       [] { glue::roundDurations(StyleTTS2MultiArray::makeFloat32(Floats(23), {1, 23})); },
       "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 23]"},
      {"logits of four dimensions",
       [] { glue::roundDurations(StyleTTS2MultiArray::makeFloat32(Floats(4), {1, 2, 2, 1})); },
       "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 2, 2, 1]"},
      {"logits without a batch row", [] { glue::roundDurations(ml::MultiArray({0, 2, 2}, ml::ArrayDataType::float32)); },
       "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [0, 2, 2]"},
      {"negative duration", [] { glue::buildAlignmentMatrix({2, -1}); },
       "StyleTTS2 buildAlignmentMatrix tensor shape mismatch: expected non-negative durations, got duration -1 at "
       "token 1"},
      {"features count", [&] { glue::matmulAligned(six, 2, 2, Floats(6), 3); },
       "StyleTTS2 matmulAligned features tensor shape mismatch: expected [2, 2], got 6 values"},
      {"alignment count", [&] { glue::matmulAligned(six, 2, 3, Floats(8), 3); },
       "StyleTTS2 matmulAligned alignment tensor shape mismatch: expected [3, 3], got 8 values"},
      {"negative channels", [&] { glue::matmulAligned(six, -2, -3, Floats(6), 3); },
       "StyleTTS2 matmulAligned features tensor shape mismatch: expected [-2, -3], got 6 values"},
      {"transpose count", [&] { glue::transposeLast2D(six, 4, 2); },
       "StyleTTS2 transposeLast2D tensor shape mismatch: expected [4, 2], got 6 values"},
      {"shift count", [&] { glue::hifiganShift(six, 2, 4); },
       "StyleTTS2 hifiganShift tensor shape mismatch: expected [2, 4], got 6 values"},
      {"shift without frames", [] { glue::hifiganShift({}, 3, 0); },
       "StyleTTS2 hifiganShift tensor shape mismatch: expected at least 1 frame a row, got 0 frames"},
      {"blend prediction", [] { glue::blendStyle(Floats(255), Floats(256), 0.3f, 0.7f); },
       "StyleTTS2 blendStyle sPred256 tensor shape mismatch: expected [256], got 255 values"},
      {"blend reference", [] { glue::blendStyle(Floats(256), Floats(512), 0.3f, 0.7f); },
       "StyleTTS2 blendStyle refS256 tensor shape mismatch: expected [256], got 512 values"},
      {"one schedule step", [] { StyleTTS2DiffusionSchedule::karrasSigmas(1, 0.0001, 3, 9); },
       "StyleTTS2 karrasSigmas tensor shape mismatch: expected at least 2 steps, got 1 steps"},
      {"float array count", [] { StyleTTS2MultiArray::makeFloat32(Floats(5), {2, 3}); },
       "StyleTTS2 makeFloat32 tensor shape mismatch: expected [2, 3], got 5 values"},
      {"int array count", [] { StyleTTS2MultiArray::makeInt32({1, 2}, {}); },
       "StyleTTS2 makeInt32 tensor shape mismatch: expected [], got 2 values"},
      {"negative dimension", [] { StyleTTS2MultiArray::makeFloat32({}, {-1, 0}); },
       "StyleTTS2 makeFloat32 tensor shape mismatch: expected [-1, 0], got 0 values"},
  };
  for (const auto& c : cases) EXPECT_EQ(st2ShapeErrorOf(c.f), c.message) << c.name;
}

TEST(StyleTTS2GlueOpsTest, AlignmentExpansionAndShift) {
  // The matrix is tokens × totalFrames, and row t has ones over the frames token t covers.
  // Durations 2, 1 and 3 cover frames 0–1, 2 and 3–5.
  const auto a = glue::buildAlignmentMatrix({2, 1, 3});
  EXPECT_EQ(a.totalFrames, 6);
  EXPECT_EQ(a.matrix, (Floats{1, 1, 0, 0, 0, 0, /**/ 0, 0, 1, 0, 0, 0, /**/ 0, 0, 0, 1, 1, 1}));
  const auto withZero = glue::buildAlignmentMatrix({1, 0, 2});
  EXPECT_EQ(withZero.totalFrames, 3);
  // A token with zero duration gets a row of zeros and takes no frame.
  EXPECT_EQ(withZero.matrix, (Floats{1, 0, 0, /**/ 0, 0, 0, /**/ 0, 1, 1}));
  const auto none = glue::buildAlignmentMatrix({});
  EXPECT_EQ(none.totalFrames, 0);
  EXPECT_TRUE(none.matrix.empty());

  // Each token's feature column copied to every frame it covers.
  const Floats features = {1, 2, 3, /**/ 10, 20, 30};  // [2 channels x 3 tokens]
  // Features [C × T] times the alignment [T × F] give [C × F], so each token's column is copied to
  // its frames.
  EXPECT_EQ(glue::matmulAligned(features, 2, 3, a.matrix, 6),
            (Floats{1, 1, 2, 3, 3, 3, /**/ 10, 10, 20, 30, 30, 30}));
  EXPECT_EQ(glue::matmulAligned({}, 0, 3, a.matrix, 6), Floats{});
  // With no tokens every frame receives nothing, so 2 channels × 4 frames come out as zeros.
  EXPECT_EQ(glue::matmulAligned({}, 2, 0, {}, 4), Floats(8, 0.0f));

  // Rows × cols become cols × rows: the 2 × 3 input is read out column by column.
  EXPECT_EQ(glue::transposeLast2D({1, 2, 3, 4, 5, 6}, 2, 3), (Floats{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(glue::transposeLast2D({}, 0, 5), Floats{});

  // Each row moves one frame later: its first value is repeated and its last dropped. A single
  // frame is unchanged.
  EXPECT_EQ(glue::hifiganShift({1, 2, 3, /**/ 4, 5, 6}, 2, 3), (Floats{1, 1, 2, /**/ 4, 4, 5}));
  EXPECT_EQ(glue::hifiganShift({7, 8}, 2, 1), (Floats{7, 8}));
  EXPECT_EQ(glue::hifiganShift({}, 0, 0), Floats{});
}

// ref128 blends the first 128 values of the prediction and the reference by alpha, and s128 blends
// the last 128 by beta. At the extremes one side is taken exactly.
TEST(StyleTTS2GlueOpsTest, StyleBlendAtItsExtremesAndBetween) {
  Floats pred(256), ref(256);
  for (int i = 0; i < 256; ++i) pred[i] = 0.01f * i, ref[i] = -1.0f - 0.1f * i;
  const Floats predFirst(pred.begin(), pred.begin() + 128), predSecond(pred.begin() + 128, pred.end());
  const Floats refFirst(ref.begin(), ref.begin() + 128), refSecond(ref.begin() + 128, ref.end());
  struct Case {
    float alpha, beta;
    Floats ref128, s128;
  };
  const Case cases[] = {
      {1, 1, predFirst, predSecond},
      {0, 0, refFirst, refSecond},
      {1, 0, predFirst, refSecond},
      {0, 1, refFirst, predSecond},
  };
  for (const auto& c : cases) {
    const auto out = glue::blendStyle(pred, ref, c.alpha, c.beta);
    EXPECT_EQ(out.ref128, c.ref128) << c.alpha << " " << c.beta;
    EXPECT_EQ(out.s128, c.s128) << c.alpha << " " << c.beta;
  }
  // Two single-precision products and their sum.
  const float alpha = StyleTTS2Constants::defaultAlpha, beta = StyleTTS2Constants::defaultBeta;
  const auto mixed = glue::blendStyle(pred, ref, alpha, beta);
  for (int i = 0; i < 128; ++i) {
    // volatile makes each product round to float before the sum, so the expected values match a
    // single-precision computation.
    volatile float p1 = alpha * pred[i], r1 = (1.0f - alpha) * ref[i];
    volatile float p2 = beta * pred[128 + i], r2 = (1.0f - beta) * ref[128 + i];
    EXPECT_EQ(mixed.ref128[i], p1 + r1) << i;
    EXPECT_EQ(mixed.s128[i], p2 + r2) << i;
  }
}

TEST(StyleTTS2DiffusionScheduleTest, KarrasSigmas) {
  using C = StyleTTS2Constants;
  // steps + 1 values, from sigmaMax down to sigmaMin with a final 0. Six expected values mean five
  // steps, and each is checked to a relative 1e-5.
  const auto sigmas = StyleTTS2DiffusionSchedule::karrasSigmas(C::diffusionSteps, C::sigmaMin, C::sigmaMax, C::rhoSchedule);
  const std::vector<double> expected = {3.0, 0.557915, 0.0703622, 0.00475782, 0.0001, 0.0};
  ASSERT_EQ(sigmas.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(sigmas[i], expected[i], expected[i] * 1e-5) << i;
  EXPECT_EQ(sigmas.back(), 0.0);
  // With two steps only the endpoints remain: sigmaMax, sigmaMin and the closing 0.
  const auto two = StyleTTS2DiffusionSchedule::karrasSigmas(2, 0.0001, 3.0, 9.0);
  ASSERT_EQ(two.size(), 3u);
  EXPECT_NEAR(two[0], 3.0, 1e-12);
  EXPECT_NEAR(two[1], 0.0001, 1e-15);
  EXPECT_EQ(two[2], 0.0);
}

TEST(StyleTTS2MultiArrayTest, MakingAndReadingArrays) {
  // The values are kept in row-major order under the given shape. An empty shape makes a one-value
  // scalar.
  const auto f = StyleTTS2MultiArray::makeFloat32({1.5f, -2, 3, 4, 5, 6}, {1, 2, 3});
  EXPECT_EQ(f.dataType(), ml::ArrayDataType::float32);
  EXPECT_EQ(StyleTTS2MultiArray::shape(f), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(f), (Floats{1.5f, -2, 3, 4, 5, 6}));
  const auto scalar = StyleTTS2MultiArray::makeFloat32({7}, {});
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(scalar), Floats{7});
  const auto ints = StyleTTS2MultiArray::makeInt32({0, 17, -3}, {1, 3});
  EXPECT_EQ(ints.dataType(), ml::ArrayDataType::int32);
  EXPECT_EQ(ints.toInt32s(), (std::vector<int32_t>{0, 17, -3}));
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(ints), (Floats{0, 17, -3}));

  // Half floats widen exactly; doubles round to the nearest float.
  ml::MultiArray halves({3}, ml::ArrayDataType::float16);
  // Half floats widen with no rounding: -65504 and the smallest subnormal, 0x0001 = 2^-24, come
  // back exactly.
  const uint16_t bits[] = {platform::dsp::floatToHalf(0.1f), platform::dsp::floatToHalf(-65504.0f), 0x0001};
  std::copy(std::begin(bits), std::end(bits), halves.data<uint16_t>());
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(halves),
            (Floats{platform::dsp::halfToFloat(bits[0]), -65504.0f, std::ldexp(1.0f, -24)}));
  ml::MultiArray doubles({2}, ml::ArrayDataType::float64);
  doubles.data<double>()[0] = 0.1;
  doubles.data<double>()[1] = 1e40;
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(doubles), (Floats{0.1f, static_cast<float>(1e40)}));
  // A strided output is read through its strides.
  ml::MultiArray wide({2, 2}, ml::ArrayDataType::float32, {4, 1});
  wide.assign(Floats{1, 2, 3, 4});
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(wide), (Floats{1, 2, 3, 4}));
}
