#include "Platform/DSP/DoubleVector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace platform::dsp;

TEST(DoubleVectorTest, ReductionsAndElementwise) {
  const std::vector<double> a = {1, 2, 3}, b = {4, -5, 6};
  EXPECT_EQ(dot(a.data(), b.data(), 3), 12.0);
  EXPECT_EQ(sumOfSquares(b.data(), 3), 77.0);
  EXPECT_EQ(squaredDistance(a.data(), b.data(), 3), 9.0 + 49.0 + 9.0);
  EXPECT_EQ(sum(b.data(), 3), 5.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> withNan = {nan, -2, 7, nan};
  EXPECT_EQ(maximum(withNan.data(), 4), 7.0);
  EXPECT_EQ(maximum(nullptr, 0), -std::numeric_limits<double>::infinity());
  std::vector<double> out(3);
  scale(a.data(), -2, out.data(), 3);
  EXPECT_EQ(out, (std::vector<double>{-2, -4, -6}));
  addScalar(out.data(), 1, out.data(), 3);
  EXPECT_EQ(out, (std::vector<double>{-1, -3, -5}));
  exp(a.data(), out.data(), 3);
  log(out.data(), out.data(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], a[i], 1e-15);
}

TEST(DoubleVectorTest, ProductsAgainstPlainLoops) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal;
  const size_t m = 7, n = 5, k = 11;
  std::vector<double> A(k * m), B(k * n);  // stored so that both transposes are needed below
  for (double& v : A) v = normal(rng);
  for (double& v : B) v = normal(rng);
  for (bool ta : {false, true})
    for (bool tb : {false, true}) {
      // op(A) is m x k: A stored m x k (lda k) or k x m (lda m).
      const size_t lda = ta ? m : k, ldb = tb ? k : n;
      std::vector<double> C(m * n, nan("")), expected(m * n, 0.0);
      for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j)
          for (size_t p = 0; p < k; ++p)
            expected[i * n + j] += (ta ? A[p * lda + i] : A[i * lda + p]) * (tb ? B[j * ldb + p] : B[p * ldb + j]);
      // beta 0 never reads C (it starts as NaN).
      dgemm(ta, tb, m, n, k, 1.0, A.data(), lda, B.data(), ldb, 0.0, C.data(), n);
      for (size_t i = 0; i < m * n; ++i) EXPECT_NEAR(C[i], expected[i], 1e-12) << ta << tb;
    }
  // y = Aᵀ x with A stored k x m.
  std::vector<double> x(k, 1.0), y(m, 0.0);
  dgemv(true, k, m, 1.0, A.data(), m, x.data(), 0.0, y.data());
  for (size_t i = 0; i < m; ++i) {
    double s = 0;
    for (size_t p = 0; p < k; ++p) s += A[p * m + i];
    EXPECT_NEAR(y[i], s, 1e-12);
  }
  std::vector<double> z(k, 0.0), ones(m, 1.0);
  dgemv(false, k, m, 2.0, A.data(), m, ones.data(), 0.0, z.data());
  for (size_t p = 0; p < k; ++p) {
    double s = 0;
    for (size_t i = 0; i < m; ++i) s += A[p * m + i];
    EXPECT_NEAR(z[p], 2 * s, 1e-12);
  }
  // An empty inner dimension scales C by beta.
  std::vector<double> c = {1, 2};
  dgemm(false, false, 1, 2, 0, 1.0, nullptr, 1, nullptr, 2, 3.0, c.data(), 2);
  EXPECT_EQ(c, (std::vector<double>{3, 6}));
}
