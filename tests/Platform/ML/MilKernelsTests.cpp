// The interpreter's vector kernels equal the plain formulas, at every length
// (whole vectors and the padded last one) and on hostile values.
#include "Platform/ML/MilKernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace k = platform::ml::mil::kernels;

namespace {

// Returns normally distributed values with mean 0 and standard deviation scale, the same for a
// given seed.
std::vector<float> kernelTestFloats(size_t n, uint32_t seed, float scale = 4.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = normal(rng);
  return v;
}

// Lengths around the vector widths (4 and 16) and a real row.
const int64_t kKernelTestLengths[] = {0, 1, 3, 4, 5, 15, 16, 17, 31, 33, 125, 1024, 1031};

// The tolerance is relative once |want| exceeds 1 and absolute below that.
void expectKernelClose(float got, double want, double tolerance, const char* what, int64_t n, int64_t i) {
  EXPECT_LE(std::fabs(got - want), tolerance * std::max(1.0, std::fabs(want))) << what << " n=" << n << " i=" << i;
}

// Runs a test body on the baseline path and, where the CPU has it, the wide one.
class MilKernelsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A false parameter selects the baseline path. When the wide path is requested and
    // useWideVectors reports it unavailable, the test is skipped rather than run on the baseline
    // twice.
    if (!k::useWideVectors(GetParam()) && GetParam()) GTEST_SKIP() << "this CPU has no 512-bit vectors";
  }
  // Wide vectors are requested again after each test, so the next test does not inherit the
  // baseline choice.
  void TearDown() override { k::useWideVectors(true); }
};

}  // namespace

TEST_P(MilKernelsTest, ElementWiseKernelsEqualThePlainFormulas) {
  for (int64_t n : kKernelTestLengths) {
    // One element more than n gives the sentinel slot and lets multiplyAdd read n elements
    // starting at x + 1.
    auto x = kernelTestFloats(static_cast<size_t>(n) + 1, 1), y = kernelTestFloats(static_cast<size_t>(n) + 1, 2);
    // The first three inputs become NaN, -0 and +inf, so the special values land at the start of
    // each vector.
    if (n > 2) {
      x[0] = std::numeric_limits<float>::quiet_NaN();
      x[1] = -0.0f;
      x[2] = std::numeric_limits<float>::infinity();
    }
    const float sentinel = 12345.0f;
    std::vector<float> out(static_cast<size_t>(n) + 1, sentinel);
    k::relu(x.data(), out.data(), n);
    // NaN > 0 is false, so a NaN input must produce exactly 0. EXPECT_EQ accepts either sign of
    // zero for -0.
    for (int64_t i = 0; i < n; ++i) EXPECT_EQ(out[i], x[i] > 0 ? x[i] : 0.0f) << "relu n=" << n << " i=" << i;
    EXPECT_EQ(out[n], sentinel) << "relu wrote past the end, n=" << n;

    struct Case {
      k::BinaryOp op;
      float (*f)(float, float);
    };
    const Case cases[] = {{k::BinaryOp::add, [](float a, float b) { return a + b; }},
                          {k::BinaryOp::sub, [](float a, float b) { return a - b; }},
                          {k::BinaryOp::mul, [](float a, float b) { return a * b; }},
                          {k::BinaryOp::div, [](float a, float b) { return a / b; }}};
    for (const auto& c : cases) {
      k::binary(c.op, x.data(), y.data(), out.data(), n);
      // NaN is mapped to 0 on both sides, so a NaN result must match a NaN formula result. Every
      // other result must be bit-exact.
      for (int64_t i = 0; i < n; ++i) EXPECT_EQ(std::isnan(out[i]) ? 0 : out[i], std::isnan(c.f(x[i], y[i])) ? 0 : c.f(x[i], y[i]));
      // With first set, the scalar is the left operand, which changes the results of sub and div.
      for (bool first : {false, true}) {
        k::binaryScalar(c.op, x.data(), 0.75f, out.data(), n, first);
        for (int64_t i = 0; i < n; ++i) {
          const float want = first ? c.f(0.75f, x[i]) : c.f(x[i], 0.75f);
          if (std::isnan(want)) EXPECT_TRUE(std::isnan(out[i]));
          else EXPECT_EQ(out[i], want) << "n=" << n << " i=" << i;
        }
      }
      // The sentinel must survive all four operations and both scalar orders.
      EXPECT_EQ(out[n], sentinel);
    }

    std::vector<float> acc = y;
    k::multiplyAdd(acc.data(), x.data() + 1, -1.5f, n);  // unaligned source
    for (int64_t i = 0; i < n; ++i) {
      // The product may be fused with the sum (one rounding instead of two).
      const double want = y[i] + -1.5 * x[i + 1];
      if (std::isnan(want)) EXPECT_TRUE(std::isnan(acc[i]));
      else if (std::isinf(want)) EXPECT_EQ(acc[i], want);
      else EXPECT_LE(std::fabs(acc[i] - want), 1.2e-7 * (std::fabs(y[i]) + std::fabs(1.5 * x[i + 1]))) << "n=" << n << " i=" << i;
    }
    // The element past n must be untouched.
    EXPECT_EQ(acc[n], y[n]);
  }
}

TEST_P(MilKernelsTest, SigmoidAndSiluFollowExpAcrossTheFloatRange) {
  std::vector<float> x = kernelTestFloats(1031, 3, 20.0f);
  // These inputs push exp to overflow and underflow in both directions, along with zero, -inf and
  // NaN.
  x[0] = -1000.0f, x[1] = 1000.0f, x[2] = 88.0f, x[3] = -87.0f, x[4] = 0.0f, x[5] = -INFINITY;
  x[6] = std::numeric_limits<float>::quiet_NaN();
  for (int64_t n : kKernelTestLengths) {
    std::vector<float> s(static_cast<size_t>(n)), silu(static_cast<size_t>(n));
    k::sigmoid(x.data(), s.data(), n, false);
    // The last argument true makes the kernel produce x * sigmoid(x) instead of sigmoid(x).
    k::sigmoid(x.data(), silu.data(), n, true);
    for (int64_t i = 0; i < n; ++i) {
      if (std::isnan(x[i])) {
        EXPECT_TRUE(std::isnan(s[i]) && std::isnan(silu[i]));
        continue;
      }
      const double want = 1.0 / (1.0 + std::exp(-static_cast<double>(x[i])));
      expectKernelClose(s[i], want, 1e-6, "sigmoid", n, i);
      if (std::isinf(x[i])) EXPECT_EQ(silu[i], -INFINITY);
      else expectKernelClose(silu[i], want * x[i], 1e-6, "silu", n, i);
    }
  }
}

TEST_P(MilKernelsTest, LayerNormRowsEqualTheDoubleFormula) {
  for (int64_t n : kKernelTestLengths) {
    if (n == 0) continue;
    // A large common offset: the variance must not lose it.
    auto x = kernelTestFloats(static_cast<size_t>(n), 4);
    // An offset of 1000 with a standard deviation of 4 makes a float E[x^2] - E[x]^2 cancel badly.
    // The double two-pass reference below keeps the true variance.
    for (auto& v : x) v += 1000.0f;
    const auto g = kernelTestFloats(static_cast<size_t>(n), 5, 1.0f), b = kernelTestFloats(static_cast<size_t>(n), 6, 1.0f);
    for (bool affine : {false, true}) {
      std::vector<float> y(static_cast<size_t>(n));
      // Null gamma and beta ask for the plain normalisation without scale and shift.
      k::layerNormRow(x.data(), y.data(), n, 1e-5, affine ? g.data() : nullptr, affine ? b.data() : nullptr);
      double mean = 0, var = 0;
      for (float v : x) mean += v;
      mean /= static_cast<double>(n);
      for (float v : x) var += (v - mean) * (v - mean);
      var /= static_cast<double>(n);
      for (int64_t i = 0; i < n; ++i) {
        double want = (x[i] - mean) / std::sqrt(var + 1e-5);
        if (affine) want = want * g[i] + b[i];
        expectKernelClose(y[i], want, 2e-6, "layer norm", n, i);
      }
    }
  }
}

TEST_P(MilKernelsTest, SoftmaxRowsSumToOneAndMaskedEntriesGetNothing) {
  for (int64_t n : kKernelTestLengths) {
    auto row = kernelTestFloats(static_cast<size_t>(n), 7, 10.0f);
    // Entries 1 and 3 are masked with -inf. The reference scales by 0.125, subtracts the row
    // maximum and then exponentiates.
    if (n > 3) row[1] = row[3] = -INFINITY;
    const auto x = row;
    k::softmaxRow(row.data(), n, 0.125f);
    double mx = -INFINITY;
    for (float v : x) mx = std::max(mx, 0.125 * v);
    double sum = 0;
    for (float v : x) sum += std::exp(0.125 * v - mx);
    for (int64_t i = 0; i < n; ++i) {
      // Masked entries must be exactly zero, not just small.
      if (std::isinf(x[i])) EXPECT_EQ(row[i], 0.0f);
      else expectKernelClose(row[i], std::exp(0.125 * x[i] - mx) / sum, 1e-6, "softmax", n, i);
    }
  }
  // A row masked out entirely gives zeros, not NaN.
  std::vector<float> masked(37, -INFINITY);
  // Every input is -inf, so the maximum is -inf and x - max would be NaN. The kernel must give
  // zeros instead.
  k::softmaxRow(masked.data(), 37, 1.0f);
  for (float v : masked) EXPECT_EQ(v, 0.0f);
}

// The instances are named baseline and wide after the parameter.
INSTANTIATE_TEST_SUITE_P(Paths, MilKernelsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "wide" : "baseline"; });
