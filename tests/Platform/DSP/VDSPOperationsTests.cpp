/*
 * Tests l2Normalize and logSumExp. l2Normalize divides by the Euclidean norm, with a floor of
 * 1e-12, so zero and empty vectors pass through unchanged and a NaN anywhere spreads to every
 * element. logSumExp is checked on empty, infinite and NaN inputs, and on large values where
 * summing exponentials directly would overflow.
 */
#include "Platform/DSP/VDSPOperations.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using platform::dsp::VDSPOperations;

namespace {
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
}  // namespace

TEST(VDSPOperations, L2NormalizeCases) {
  struct Case {
    std::vector<float> in;
    std::vector<float> out;
  };
  const Case cases[] = {
      {{3, 4}, {0.6f, 0.8f}},
      {{0, 0}, {0, 0}},
      {{}, {}},
      {{-2}, {-1}},
      // Below the 1e-12 floor the divisor is the floor itself.
      {{1e-13f, 0}, {1e-13f * (1.0f / 1e-12f), 0}},
  };
  for (const auto& c : cases) {
    const auto got = VDSPOperations::l2Normalize(c.in);
    ASSERT_EQ(got.size(), c.out.size());
    // EXPECT_FLOAT_EQ allows a few units in the last place, so the floor case need not be exact to
    // the bit.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.out[i]) << i;
  }
}

TEST(VDSPOperations, L2NormalizeOfNaNNormIsAllNaN) {
  const auto got = VDSPOperations::l2Normalize({1, kNaN, 2});
  ASSERT_EQ(got.size(), 3u);
  for (float x : got) EXPECT_TRUE(std::isnan(x));
}

TEST(VDSPOperations, L2NormalizeGivesUnitLengthForRandomEmbeddings) {
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0, 3);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<float> v(256);
    for (float& x : v) x = dist(rng);
    const auto n = VDSPOperations::l2Normalize(v);
    double s = 0;
    for (float x : n) s += double(x) * x;
    // Squares are summed in double so the check measures the normalization rather than float
    // summation error.
    EXPECT_NEAR(s, 1.0, 1e-5);
    // Direction is kept: every element keeps its sign.
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(std::signbit(v[i]), std::signbit(n[i]));
  }
}

TEST(VDSPOperations, LogSumExpCases) {
  struct Case {
    std::vector<float> in;
    float expected;  // NaN means "is NaN"
  };
  // {1000, 1000} expects 1000 + log 2, which a plain sum could not give since exp(1000) overflows
  // float. An empty list gives -inf, a list of only -inf gives NaN, and one -inf beside finite
  // values drops out.
  const Case cases[] = {
      {{0, 0}, std::log(2.0f)},
      {{1000, 1000}, 1000 + std::log(2.0f)},
      {{}, -kInf},
      {{-kInf, -kInf}, kNaN},
      {{kNaN, 1}, kNaN},
      {{5}, 5},
      {{-kInf, 0}, 0},
      {{1, 2, 3}, std::log(std::exp(1.0f) + std::exp(2.0f) + std::exp(3.0f))},
  };
  for (const auto& c : cases) {
    const float got = VDSPOperations::logSumExp(c.in);
    // NaN never compares equal, so NaN expectations are checked with isnan.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << c.in.size();
    } else {
      EXPECT_FLOAT_EQ(got, c.expected) << c.in.size();
    }
  }
}

TEST(VDSPOperations, LogSumExpLaterNaNNeverBecomesTheMaximum) {
  // A NaN later in the list does not replace m, but still poisons the sum.
  EXPECT_TRUE(std::isnan(VDSPOperations::logSumExp({1, kNaN})));
}
