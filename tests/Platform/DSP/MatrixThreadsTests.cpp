#include "Platform/DSP/PackedProduct.hpp"
#include "Platform/DSP/Vector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

extern "C" int openblas_get_num_threads(void);

using namespace platform::dsp;

namespace {

/// C = alpha·op(A)·op(B) + beta·C in double precision, the plain way.
std::vector<double> naiveProduct(bool ta, bool tb, size_t m, size_t n, size_t k, float alpha,
                                 const std::vector<float>& a, size_t lda, const std::vector<float>& b, size_t ldb,
                                 float beta, const std::vector<float>& c, size_t ldc) {
  std::vector<double> out(m * ldc);
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < n; ++j) {
      double acc = 0;
      for (size_t p = 0; p < k; ++p) acc += double(ta ? a[p * lda + i] : a[i * lda + p]) * (tb ? b[j * ldb + p] : b[p * ldb + j]);
      out[i * ldc + j] = alpha * acc + beta * double(c[i * ldc + j]);
    }
  return out;
}

std::vector<float> randomValues(size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

}  // namespace

TEST(MatrixThreadsTest, ScopesNestPerThreadAndTheLibraryKeepsOneThreadOfItsOwn) {
  EXPECT_EQ(MatrixThreads::current(), 1);
  {
    const MatrixThreads four(4);
    EXPECT_EQ(MatrixThreads::current(), 4);
    int elsewhere = 0;
    std::thread([&] { elsewhere = MatrixThreads::current(); }).join();
    EXPECT_EQ(elsewhere, 1);  // another thread's products are not affected
    {
      const MatrixThreads none(0);
      EXPECT_EQ(MatrixThreads::current(), 1);
    }
    EXPECT_EQ(MatrixThreads::current(), 4);
    std::vector<float> a(64 * 64, 1.0f), c(64 * 64);
    sgemm(false, false, 64, 64, 64, 1.0f, a.data(), 64, a.data(), 64, 0.0f, c.data(), 64);
  }
  EXPECT_EQ(MatrixThreads::current(), 1);
  // Set before the first product: parallel callers never hand work to the
  // library's own pool.
  EXPECT_EQ(openblas_get_num_threads(), 1);
}

TEST(MatrixThreadsTest, SplitProductsAreTheProductOnOneThreadUpToRounding) {
  struct Case {
    bool ta, tb;
    size_t m, n, k;
    float alpha, beta;
  };
  // Row counts that do and do not divide evenly, transposes, beta ≠ 0, and
  // products too small to be split.
  const Case cases[] = {{false, false, 257, 130, 300, 1.0f, 0.0f}, {true, false, 301, 64, 257, 0.5f, 0.0f},
                        {false, true, 190, 203, 256, 1.0f, 1.0f},  {true, true, 96, 80, 512, -2.0f, 0.25f},
                        {false, false, 9, 4, 3, 1.0f, 0.0f},       {false, true, 1, 1024, 1024, 1.0f, 0.0f}};
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    const size_t lda = (c.ta ? c.m : c.k) + 3, ldb = (c.tb ? c.k : c.n) + 1, ldc = c.n + 2;
    const auto a = randomValues((c.ta ? c.k : c.m) * lda, rng);
    const auto b = randomValues((c.tb ? c.n : c.k) * ldb, rng);
    const auto c0 = randomValues(c.m * ldc, rng);
    auto one = c0, split = c0, fromThreads = c0;
    sgemm(c.ta, c.tb, c.m, c.n, c.k, c.alpha, a.data(), lda, b.data(), ldb, c.beta, one.data(), ldc);
    {
      const MatrixThreads threads(6);
      sgemm(c.ta, c.tb, c.m, c.n, c.k, c.alpha, a.data(), lda, b.data(), ldb, c.beta, split.data(), ldc);
    }
    // Split products from several threads at once share the workers.
    std::vector<std::vector<float>> outs(3, c0);
    std::vector<std::thread> callers;
    for (auto& out : outs)
      callers.emplace_back([&, o = &out] {
        const MatrixThreads threads(3);
        sgemm(c.ta, c.tb, c.m, c.n, c.k, c.alpha, a.data(), lda, b.data(), ldb, c.beta, o->data(), ldc);
      });
    for (auto& t : callers) t.join();

    const auto want = naiveProduct(c.ta, c.tb, c.m, c.n, c.k, c.alpha, a, lda, b, ldb, c.beta, c0, ldc);
    const std::string label = std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k);
    for (size_t i = 0; i < c.m; ++i)
      for (size_t j = 0; j < ldc; ++j) {
        const size_t at = i * ldc + j;
        if (j >= c.n) {  // the gap between rows of C is never written
          ASSERT_EQ(split[at], c0[at]) << label;
          continue;
        }
        // A block's rows may take other kernels than the same rows of the
        // whole product: the sums agree to float rounding, not bit for bit.
        ASSERT_NEAR(one[at], want[at], 1e-3) << label << " at " << i << "," << j;
        ASSERT_NEAR(split[at], want[at], 1e-3) << label << " at " << i << "," << j;
        for (const auto& out : outs) ASSERT_NEAR(out[at], want[at], 1e-3) << label << " at " << i << "," << j;
      }
  }
}

// Blocks cover every index once, whatever the count, grain and threads, run
// with one thread each (a product inside a block is not split again), and
// the first failure of a block reaches the caller after every block ended.
TEST(MatrixThreadsTest, ParallelBlocksCoverEveryIndexOnceAndPassFailuresOn) {
  struct Case {
    size_t count, grain;
    int threads;
  };
  const Case cases[] = {{1, 1, 8}, {7, 1, 8}, {8, 1, 3}, {1000, 16, 8}, {1000, 16, 1}, {63, 64, 8}, {130, 1, 5}};
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> seen(c.count);
    std::atomic<bool> splitAgain{false};
    const MatrixThreads threads(c.threads);
    parallelFor(c.count, c.grain, [&](size_t b, size_t e) {
      if (MatrixThreads::current() != 1) splitAgain = true;
      for (size_t i = b; i < e; ++i) seen[i]++;
    });
    for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i].load(), 1) << c.count << "/" << c.grain << " at " << i;
    EXPECT_FALSE(splitAgain.load());
    EXPECT_EQ(MatrixThreads::current(), c.threads);
  }
  // Several callers at once, each with its own blocks.
  std::vector<std::thread> callers;
  std::vector<size_t> sums(4);
  for (size_t t = 0; t < sums.size(); ++t)
    callers.emplace_back([&, t] {
      const MatrixThreads threads(4);
      std::atomic<size_t> sum{0};
      for (int round = 0; round < 50; ++round)
        parallelFor(100, 1, [&](size_t b, size_t e) {
          for (size_t i = b; i < e; ++i) sum += i;
        });
      sums[t] = sum;
    });
  for (auto& t : callers) t.join();
  for (size_t s : sums) EXPECT_EQ(s, 50u * 4950u);

  const MatrixThreads threads(4);
  std::atomic<int> ran{0};
  EXPECT_THROW(parallelFor(64, 1,
                           [&](size_t b, size_t) {
                             ran++;
                             if (b >= 16) throw std::runtime_error("block failed");
                           }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 4);  // every block ran to its end before the throw came back
}

// Large products on the wide kernels equal the plain product, also when
// several threads run them at once (each with its own scratch space) and
// when B is read transposed; small ones are left to the plain product.
TEST(MatrixThreadsTest, WideProductsEqualThePlainProductFromSeveralThreads) {
  std::vector<float> small(4);
  EXPECT_FALSE(wideProduct(false, 2, 2, 1, small.data(), 1, small.data(), 2, small.data(), 2));
  if (!PackedProduct::available()) GTEST_SKIP() << "no wide kernels on this CPU";
  struct Case {
    bool tb;
    size_t m, n, k;
  };
  const Case cases[] = {{true, 300, 260, 128}, {false, 260, 128, 300}, {false, 64, 256, 576}, {true, 512, 200, 96}};
  std::mt19937 rng(11);
  struct Data {
    std::vector<float> a, b;
    std::vector<double> want;
  };
  std::vector<Data> data;
  for (const Case& c : cases) {
    Data d{randomValues(c.m * c.k, rng), randomValues(c.n * c.k, rng), {}};
    const std::vector<float> zero(c.m * c.n);
    d.want = naiveProduct(false, c.tb, c.m, c.n, c.k, 1.0f, d.a, c.k, d.b, c.tb ? c.k : c.n, 0.0f, zero, c.n);
    data.push_back(std::move(d));
  }
  std::atomic<int> wrong{0}, declined{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t)
    callers.emplace_back([&, t] {
      const MatrixThreads threads(t % 2 ? 1 : 3);
      for (int round = 0; round < 40; ++round) {
        const size_t i = static_cast<size_t>(t + round) % std::size(cases);
        const Case& c = cases[i];
        std::vector<float> out(c.m * c.n, -7.0f);
        if (!wideProduct(c.tb, c.m, c.n, c.k, data[i].a.data(), c.k, data[i].b.data(), c.tb ? c.k : c.n, out.data(), c.n)) {
          declined++;
          continue;
        }
        for (size_t e = 0; e < out.size(); ++e)
          if (std::fabs(out[e] - data[i].want[e]) > 1e-3) {
            wrong++;
            break;
          }
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(declined.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}
