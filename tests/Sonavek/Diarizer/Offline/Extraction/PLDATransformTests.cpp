/*
 * Tests PLDATransform against small compiled models built per test, whose rho output is each
 * embedding's first columns plus the size of the batch that row ran in. Every output value
 * therefore shows both the row it came from and how the rows were split into batches. Prediction
 * hooks count or fail model runs by their number. This checks the warm-up, batching, length checks
 * made before any run, and the error and cancellation paths. Separate cases cover the static score
 * and the WeightInterpolation coefficients.
 */
#include "Sonavek/Diarizer/Offline/Extraction/PLDATransform.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/UUID.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/PredictionFailureHook.hpp"
#include "Sonavek/Diarizer/Offline/Extraction/WeightInterpolation.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizationError.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tools/FixtureModels/ModelBuilder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
using platform::ml::ArrayDataType;
using platform::system::LogType;
using ::testing::Contains;
using ::testing::HasSubstr;

// Each test compiles its fixture models into its own UUID-named temporary directory, and TearDown
// removes it through the error_code overload so a failed removal does not throw.
class PLDATransformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = platform::paths::temporaryDirectory() / ("plda-" + platform::uuidString());
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // rho[i][j] = e[i][j] + the sum of column 255 over the batch: with a 1 in
  // every row's last value each row carries its batch's size.
  // `rhoColumns` below 128 gives a short output, `storeAs` float16 a half
  // output, `outputName` another name.
  std::shared_ptr<platform::ml::Model> rhoModel(const std::string& name, int64_t rhoColumns = 128,
                                                ArrayDataType storeAs = ArrayDataType::float32,
                                                const std::string& outputName = "rho") {
    fixtures::ModelBuilder b(name);
    platform::ml::ShapeConstraint range;
    range.kind = platform::ml::ShapeConstraint::Kind::range;
    // The batch dimension may range from 1 to 32 rows while the width stays fixed at 256, which is
    // why 70 rows have to be split by the transform.
    range.sizeRanges = {{1, 32}, {256, 256}};
    b.input("embeddings", ArrayDataType::float32, {1, 256}, range);
    b.op("slice", {"embeddings"}, {"head"},
         fixtures::Attributes({{"axis", int64_t{1}}, {"begin", int64_t{0}}, {"end", rhoColumns}}));
    b.op("slice", {"embeddings"}, {"marker"},
         fixtures::Attributes({{"axis", int64_t{1}}, {"begin", int64_t{255}}, {"end", int64_t{256}}}));
    // Summing the all-ones marker column over axis 0 with kept dims gives a 1×1 count of rows,
    // which add broadcasts onto every head value; in a batch of 6, each value gains 6.
    b.op("reduce_sum", {"marker"}, {"batch"}, fixtures::Attributes({{"axis", int64_t{0}}, {"keepDims", true}}));
    b.op("add", {"head", "batch"}, {outputName});
    // The runtime hands outputs out in their declared element type.
    b.output(outputName, storeAs, {1, rhoColumns});
    return platform::ml::Model::load(b.writeCompiled(dir));
  }

  // Row i: values i × 1000 + j, and 1 as its last value.
  static std::vector<std::vector<float>> rows(size_t n) {
    // Column 255 is left out of the 0..254 loop and set to 1 so the model's batch sum counts rows,
    // while i × 1000 + j keeps rows apart: row 65, column 0 holds 65000.
    std::vector<std::vector<float>> out(n, std::vector<float>(256, 0.0f));
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < 255; ++j) out[i][j] = static_cast<float>(i * 1000 + j);
      out[i][255] = 1.0f;
    }
    return out;
  }

  fs::path dir;
  testkit::LogCapture logs;
};

TEST_F(PLDATransformTest, SeventyEmbeddingsRunInThreeBatchesInOrder) {
  const auto model = rhoModel("PldaBatches");
  const PLDATransform plda(model, {1.0, 2.0});
  EXPECT_EQ(plda.phiParameters(), (std::vector<double>{1.0, 2.0}));
  platform::ml::ScopedPredictionFailure counter("PldaBatches", [](int64_t) { return false; });
  // 70 rows against a batch limit of 32 split as 32, 32 and 6; this hook never fails and only
  // counts runs.
  const auto out = plda.transform(rows(70));
  // One warm-up and three batches: 32, 32 and 6 rows.
  EXPECT_EQ(counter.predictionsSeen(), 4);
  ASSERT_EQ(out.size(), 70u);
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i].size(), 128u);
    // Rows 0 to 63 ran in full batches of 32 and rows 64 to 69 in the last batch of 6, so row 65,
    // column 0 comes out as 65000 + 6 = 65006.
    const double batch = i < 64 ? 32.0 : 6.0;
    EXPECT_EQ(out[i][0], static_cast<double>(i * 1000) + batch) << i;
    EXPECT_EQ(out[i][127], static_cast<double>(i * 1000 + 127) + batch) << i;
  }
  // The warm-up array is pooled and reused.
  EXPECT_EQ(plda.memoryOptimizer().pooledBufferCount(), 1u);
  // A second call takes the pooled warm-up array again rather than adding another.
  plda.transform(rows(1));
  EXPECT_EQ(plda.memoryOptimizer().pooledBufferCount(), 1u);
  // One embedding alone.
  EXPECT_EQ(plda.transform(rows(3)[2]).at(5), 2005.0 + 1.0);
  // Nothing to do: no prediction at all.
  EXPECT_TRUE(plda.transform(std::vector<std::vector<float>>{}).empty());
  // Each non-empty call costs a warm-up plus its batches: 4 for 70 rows, 2 for one row, 2 for the
  // single embedding and 0 for the empty list, so 8 in all.
  EXPECT_EQ(counter.predictionsSeen(), 8);
}

TEST_F(PLDATransformTest, WrongLengthsFailBeforeAnyPrediction) {
  const auto model = rhoModel("PldaLengths");
  const PLDATransform plda(model, {});
  platform::ml::ScopedPredictionFailure counter("PldaLengths", [](int64_t) { return false; });
  auto list = rows(5);
  // Only row 2 is short, so the batch call has to check every row, and its message reports the
  // length it found, 255.
  list[2].pop_back();
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { plda.transform(list); }, "Invalid configuration: Expected 256-dim embeddings, got 255"},
      {[&] { plda.transform(std::vector<float>(512, 1.0f)); }, "Invalid configuration: Expected 256-dim embedding, got 512"},
      {[&] { plda.transform(std::vector<float>{}); }, "Invalid configuration: Expected 256-dim embedding, got 0"},
  };
  // A call that returns records a failure; an exception of another type escapes the loop and fails
  // the test.
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::invalidConfiguration);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // Zero runs shows that lengths are checked before the warm-up as well as before the batches.
  EXPECT_EQ(counter.predictionsSeen(), 0);
}

TEST_F(PLDATransformTest, OutputsItCannotReadFail) {
  struct Case {
    const char* what;
    std::shared_ptr<platform::ml::Model> model;
    std::string message;
  };
  // The first model names its output "features", so rho is missing. The second slices only 64
  // columns, so 3 rows give 192 values against the 3 × 128 = 384 the transform reads.
  const std::vector<Case> cases = {
      {"no rho", rhoModel("PldaNoRho", 128, ArrayDataType::float32, "features"),
       "Processing failed: PldaRho model did not produce rho output"},
      // Fewer values than rows × 128 would be read past the output's end.
      {"short", rhoModel("PldaShort", 64), "Processing failed: PldaRho rho output holds 192 values, expected 384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The transform is built from each case's own model inside the loop.
    const PLDATransform plda(c.model, {});
    try {
      plda.transform(rows(3));
      ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::processingFailed);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST_F(PLDATransformTest, HalfPrecisionOutputIsWidened) {
  // With float16 storage the runtime hands back half values, which the transform must widen to
  // double.
  const PLDATransform plda(rhoModel("PldaHalf", 128, ArrayDataType::float16), {});
  auto list = rows(2);
  list[1][3] = 0.1f;
  const auto out = plda.transform(list);
  ASSERT_EQ(out.size(), 2u);
  // Row 0, column 7 is 7 plus the batch of 2, which is 9 and exact in half precision.
  EXPECT_EQ(out[0][7], 9.0);
  // 0.1 + the batch of 2, as a half float.
  EXPECT_EQ(out[1][3], static_cast<double>(static_cast<float>(static_cast<_Float16>(2.1f))));
  // The result differs from the float 2.1, showing the value passed through half rounding.
  EXPECT_NE(out[1][3], static_cast<double>(2.1f));
}

TEST_F(PLDATransformTest, AFailedWarmUpIsOnlyLogged) {
  const PLDATransform plda(rhoModel("PldaWarmup"), {});
  // Prediction 1 is the warm-up. Failing it only leaves a debug log under OfflinePLDA, and both
  // rows still come back.
  platform::ml::ScopedPredictionFailure failFirst("PldaWarmup", [](int64_t n) { return n == 1; });
  const auto out = plda.transform(rows(2));
  EXPECT_EQ(out.size(), 2u);
  EXPECT_THAT(logs.messages("OfflinePLDA", LogType::debug), Contains(HasSubstr("PLDA warmup skipped due to error: ")));
  // A batch's failure is the call's.
  platform::ml::ScopedPredictionFailure failBatch("PldaWarmup", [](int64_t n) { return n == 2; });
  // Under this hook prediction 2 is this call's first batch after its warm-up, and its ModelError
  // reaches the caller unchanged.
  EXPECT_THROW(plda.transform(rows(2)), platform::ml::ModelError);
}

TEST_F(PLDATransformTest, CancellationStopsBeforeTheNextBatch) {
  const PLDATransform plda(rhoModel("PldaCancel"), {});
  std::stop_source stop;
  // The first batch (prediction 2, after the warm-up) asks to stop.
  platform::ml::ScopedPredictionFailure counter("PldaCancel", [&](int64_t n) {
    // The stop is requested during the batch of rows 0 to 31. The check before the second batch
    // then throws, so 2 of the 4 possible runs happen.
    if (n == 2) stop.request_stop();
    return false;
  });
  EXPECT_THROW(plda.transform(rows(70), stop.get_token()), platform::CancellationError);
  EXPECT_EQ(counter.predictionsSeen(), 2);
}

TEST(PLDATransformScore, Cases) {
  std::vector<double> a(128, 0.0);
  // i % 7 − 3 cycles through −3 to 3, giving a nonzero vector of length 128.
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<double>(i % 7) - 3.0;
  std::vector<double> opposite = a;
  // Scaling by −2 flips direction, so a score of −1 shows that vector length cancels out.
  for (auto& v : opposite) v = -2.0 * v;
  std::vector<double> orthogonal(128, 0.0);
  orthogonal[0] = 1.0;
  orthogonal[1] = 1.0;  // a[0] = -3, a[1] = -2: dot -5
  struct Case {
    const char* what;
    std::vector<double> x;
    std::vector<double> y;
    double expected;
  };
  const double normA = std::sqrt([&] {
    double s = 0;
    for (double v : a) s += v * v;
    return s;
  }());
  // Expected values are the cosine of the two vectors. A vector that is not 128 long, a zero
  // vector on either side, or empty input scores 0 instead of dividing by zero.
  const std::vector<Case> cases = {
      {"equal", a, a, 1.0},
      {"opposite", a, opposite, -1.0},
      {"partial", a, orthogonal, -5.0 / (normA * std::sqrt(2.0))},
      {"127 values", a, std::vector<double>(a.begin(), a.end() - 1), 0.0},
      {"both 127", std::vector<double>(127, 1.0), std::vector<double>(127, 1.0), 0.0},
      {"zero first", std::vector<double>(128, 0.0), a, 0.0},
      {"zero second", a, std::vector<double>(128, 0.0), 0.0},
      {"empty", {}, {}, 0.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(PLDATransform::score(c.x, c.y), c.expected, 1e-12) << c.what;
}

TEST(WeightInterpolationTest, Cases) {
  using WeightInterpolation::InterpolationCoefficients;
  struct Case {
    const char* what;
    int64_t outputLength;
    std::vector<float> input;
    std::vector<float> expected;
  };
  const float x0 = 0.3f;
  const float x1 = 1.7f;
  // The expected values fit a source position of (i + 0.5) × in / out − 0.5, clamped to the ends.
  // Two to four puts output 1 at 0.25, giving 0.75 × x0 + 0.25 × x1. Four to two puts its outputs
  // at 0.5 and 2.5, giving (1 + 3) / 2 = 2 and (5 + 11) / 2 = 8.
  const std::vector<Case> cases = {
      {"two to four", 4, {x0, x1}, {x0, 0.75f * x0 + 0.25f * x1, 0.25f * x0 + 0.75f * x1, x1}},
      {"four to two", 2, {1.0f, 3.0f, 5.0f, 11.0f}, {2.0f, 8.0f}},
      {"one value", 5, {2.5f}, {2.5f, 2.5f, 2.5f, 2.5f, 2.5f}},
      {"equal lengths", 3, {4.0f, -1.0f, 0.5f}, {4.0f, -1.0f, 0.5f}},
      {"empty", 4, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The empty case still builds 2-to-4 coefficients, so its empty result comes from the input
    // being too short, not from a zero length.
    const InterpolationCoefficients k(c.input.empty() ? 2 : static_cast<int64_t>(c.input.size()), c.outputLength);
    EXPECT_EQ(k.outputLength, c.outputLength);
    const auto out = k.interpolate(c.input);
    ASSERT_EQ(out.size(), c.expected.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.expected[i]) << i;
  }
  // Equal lengths: weights 1 and 0 everywhere, the input comes back as it was.
  const InterpolationCoefficients same(589, 589);
  for (int64_t i = 0; i < 589; ++i) {
    EXPECT_EQ(same.lowerIndices[static_cast<size_t>(i)], i);
    EXPECT_EQ(same.lowerWeights[static_cast<size_t>(i)], 1.0f);
    EXPECT_EQ(same.upperWeights[static_cast<size_t>(i)], 0.0f);
  }
  // 593 segmentation frames to 589 embedding frames: weights add up to 1,
  // indices stay in range and move forward.
  const InterpolationCoefficients down(593, 589);
  // maxSourceIndex is the last valid input index, 593 − 1.
  EXPECT_EQ(down.maxSourceIndex, 592);
  for (size_t i = 0; i < 589; ++i) {
    EXPECT_FLOAT_EQ(down.lowerWeights[i] + down.upperWeights[i], 1.0f);
    EXPECT_LE(down.lowerIndices[i], down.upperIndices[i]);
    // The upper index is the lower one or the next, so each output blends at most two neighbouring
    // inputs.
    EXPECT_LE(down.upperIndices[i], down.lowerIndices[i] + 1);
    if (i > 0) {
      EXPECT_GE(down.lowerIndices[i], down.lowerIndices[i - 1]);
    }
  }
  // Lengths below 1 and inputs too short for the coefficients give nothing.
  EXPECT_TRUE(InterpolationCoefficients(0, 4).interpolate({1.0f}).empty());
  // Zero output length.
  EXPECT_TRUE(InterpolationCoefficients(3, 0).interpolate({1.0f, 2.0f, 3.0f}).empty());
  // Coefficients expect 3 inputs but only 2 values are given.
  EXPECT_TRUE(InterpolationCoefficients(3, 6).interpolate({1.0f, 2.0f}).empty());
}

}  // namespace
}  // namespace sonavek
