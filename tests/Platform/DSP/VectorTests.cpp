#include "Platform/DSP/Float16.hpp"
#include "Platform/DSP/Vector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace platform::dsp;

TEST(VectorTest, MaxWithIndexTakesLowestIndexOnTiesAndSkipsNaN) {
  const std::vector<float> v = {1, 5, 3, 5, 5, -2};
  EXPECT_EQ(maxWithIndex(v.data(), v.size()).index, 1u);
  EXPECT_EQ(maxWithIndex(v.data(), v.size()).value, 5.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> w = {nan, 2, nan, 2};
  EXPECT_EQ(maxWithIndex(w.data(), w.size()).index, 1u);
  // Strided: elements 0, 2, 4 of v are 1, 3, 5.
  EXPECT_EQ(maxWithIndex(v.data(), 2, 3).index, 2u);
  EXPECT_EQ(maxWithIndex(v.data(), 0).index, 0u);
}

TEST(VectorTest, ReductionsScaleAndExpLog) {
  const std::vector<float> a = {1, 2, 3}, b = {4, -5, 6};
  EXPECT_FLOAT_EQ(dot(a.data(), b.data(), 3), 12.0f);
  EXPECT_FLOAT_EQ(sumOfSquares(b.data(), 3), 77.0f);
  std::vector<float> out(3);
  scale(a.data(), -2.0f, out.data(), 3);
  EXPECT_EQ(out, (std::vector<float>{-2, -4, -6}));
  exp(a.data(), out.data(), 3);
  log(out.data(), out.data(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], a[i], 1e-6);
}

TEST(VectorTest, StridedCopyBothDirections) {
  const std::vector<float> src = {0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<float> dst(8, -1);
  stridedCopy(src.data(), 2, dst.data(), 1, 4);
  EXPECT_EQ(dst, (std::vector<float>{0, 2, 4, 6, -1, -1, -1, -1}));
  std::vector<float> back(4, 0);
  stridedCopy(src.data() + 7, -1, back.data(), 1, 4);  // walks backwards
  EXPECT_EQ(back, (std::vector<float>{7, 6, 5, 4}));
}

TEST(VectorTest, SgemmMatchesNaiveProductWithTransposes) {
  const size_t m = 5, n = 7, k = 3;
  std::vector<float> a(m * k), b(k * n);
  for (size_t i = 0; i < a.size(); ++i) a[i] = std::sin(float(i));
  for (size_t i = 0; i < b.size(); ++i) b[i] = std::cos(float(i));
  std::vector<float> c(m * n, 0), ref(m * n, 0);
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < n; ++j)
      for (size_t p = 0; p < k; ++p) ref[i * n + j] += a[i * k + p] * b[p * n + j];
  sgemm(false, false, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f, c.data(), n);
  for (size_t i = 0; i < c.size(); ++i) EXPECT_NEAR(c[i], ref[i], 1e-5);
  // Bᵀ stored as n x k.
  std::vector<float> bt(n * k);
  for (size_t p = 0; p < k; ++p)
    for (size_t j = 0; j < n; ++j) bt[j * k + p] = b[p * n + j];
  std::fill(c.begin(), c.end(), 1.0f);
  sgemm(false, true, m, n, k, 2.0f, a.data(), k, bt.data(), k, 1.0f, c.data(), n);
  for (size_t i = 0; i < c.size(); ++i) EXPECT_NEAR(c[i], 2 * ref[i] + 1, 1e-5);
}

TEST(Float16Test, RoundsToNearestEven) {
  struct Case {
    float in;
    uint16_t out;
  };
  const Case cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},                        // largest finite half
      {65519.0f, 0x7BFF},                        // below the half-way point to 65536
      {65520.0f, 0x7C00},                        // tie rounds to even: infinity
      {1.0f + std::ldexp(1.0f, -11), 0x3C00},    // tie between 1 and next: even (down)
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},  // tie: even (up)
      {std::ldexp(1.0f, -24), 0x0001},           // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},           // tie to even: zero
      {std::ldexp(1.5f, -25), 0x0001},
      {std::ldexp(3.0f, -25), 0x0002},           // 1.5 subnormal units: tie to even 2
      {std::ldexp(1.0f, -14), 0x0400},           // smallest normal
      {std::numeric_limits<float>::infinity(), 0x7C00},
  };
  for (const auto& c : cases) EXPECT_EQ(floatToHalf(c.in), c.out) << c.in;
  const uint16_t nan = floatToHalf(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(nan & 0x7C00, 0x7C00);
  EXPECT_NE(nan & 0x03FF, 0);
}

TEST(Float16Test, EveryHalfSurvivesARoundTrip) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float f = halfToFloat(static_cast<uint16_t>(h));
    if (std::isnan(f)) continue;
    ASSERT_EQ(floatToHalf(f), h) << std::hex << h;
  }
  EXPECT_EQ(halfToFloat(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(halfToFloat(0x3555), 0.333251953125f);
}

TEST(VectorTest, TransposeOfRowMajorMatrices) {
  // Sizes around the block edge, each element its own value.
  for (const auto& [rows, cols] : std::vector<std::pair<size_t, size_t>>{{1, 1}, {2, 3}, {33, 31}, {64, 70}, {1, 100}}) {
    std::vector<float> a(rows * cols);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i);
    std::vector<float> out(a.size(), -1.0f);
    platform::dsp::transpose(a.data(), rows, cols, out.data());
    for (size_t r = 0; r < rows; ++r)
      for (size_t c = 0; c < cols; ++c) ASSERT_EQ(out[c * rows + r], a[r * cols + c]) << rows << "x" << cols;
  }
  platform::dsp::transpose(nullptr, 0, 5, nullptr);
}
