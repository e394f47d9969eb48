#include "Platform/DSP/Float16.hpp"
#include "Platform/DSP/Vector.hpp"
#include "Platform/DSP/WeightProduct.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace platform::dsp;

namespace {

/// A weight matrix in each stored form, with its values dequantised here
/// (independently of the class) for the reference products.
struct Stored {
  WeightMatrix::Storage storage;
  std::vector<float> f32;
  std::vector<uint16_t> f16;
  std::vector<int8_t> i8;
  std::vector<uint8_t> u8;
  std::vector<float> scale, zero;
  std::vector<double> values;  ///< W as the product must see it

  const void* data() const {
    switch (storage) {
      case WeightMatrix::Storage::float32: return f32.data();
      case WeightMatrix::Storage::float16: return f16.data();
      case WeightMatrix::Storage::int8: return i8.data();
      case WeightMatrix::Storage::uint8: return u8.data();
    }
    return nullptr;
  }
};

Stored makeStored(WeightMatrix::Storage storage, size_t n, size_t k, std::mt19937& rng) {
  Stored s{storage, {}, {}, {}, {}, {}, {}, {}};
  std::uniform_real_distribution<float> d(-1, 1);
  std::uniform_int_distribution<int> q8(-128, 127), u8(0, 255);
  s.values.resize(n * k);
  if (storage == WeightMatrix::Storage::int8) {
    // One scale and zero point per row.
    for (size_t r = 0; r < n; ++r) {
      s.scale.push_back(0.001f + 0.01f * std::fabs(d(rng)));
      s.zero.push_back(static_cast<float>(q8(rng) / 16));
    }
  } else if (storage == WeightMatrix::Storage::uint8) {
    s.scale = {0.007f};
    s.zero = {128.0f};
  }
  for (size_t i = 0; i < n * k; ++i) {
    const size_t r = i / k;
    switch (storage) {
      case WeightMatrix::Storage::float32: s.f32.push_back(d(rng)); s.values[i] = s.f32.back(); break;
      case WeightMatrix::Storage::float16:
        s.f16.push_back(floatToHalf(d(rng)));
        s.values[i] = halfToFloat(s.f16.back());
        break;
      case WeightMatrix::Storage::int8:
        s.i8.push_back(static_cast<int8_t>(q8(rng)));
        s.values[i] = (double(s.i8.back()) - s.zero[r]) * s.scale[r];
        break;
      case WeightMatrix::Storage::uint8:
        s.u8.push_back(static_cast<uint8_t>(u8(rng)));
        s.values[i] = (double(s.u8.back()) - s.zero[0]) * s.scale[0];
        break;
    }
  }
  return s;
}

const char* nameOf(WeightMatrix::Storage s) {
  switch (s) {
    case WeightMatrix::Storage::float32: return "float32";
    case WeightMatrix::Storage::float16: return "float16";
    case WeightMatrix::Storage::int8: return "int8";
    case WeightMatrix::Storage::uint8: return "uint8";
  }
  return "?";
}

}  // namespace

// Both products equal the product in double precision of the stored weights
// as dequantised, for every storage, for shapes whose rows, columns and
// terms are not multiples of the kernels' tiles (one activation row, a few,
// many), with and without a bias, on one thread and several. The tolerance
// is float32 rounding of sums of up to 529 terms.
TEST(WeightProductTest, ProductsEqualTheDequantisedWeightsProductForEveryStorageAndShape) {
  struct Case {
    size_t m, n, k;
  };
  const Case cases[] = {{1, 70, 300}, {5, 33, 17}, {7, 64, 512}, {13, 100, 529}, {40, 64, 256}, {130, 97, 260}, {8, 1, 1}};
  const WeightMatrix::Storage storages[] = {WeightMatrix::Storage::float32, WeightMatrix::Storage::float16,
                                            WeightMatrix::Storage::int8, WeightMatrix::Storage::uint8};
  std::mt19937 rng(83);
  std::uniform_real_distribution<float> d(-1, 1);
  for (const auto storage : storages)
    for (const Case& c : cases) {
      const Stored s = makeStored(storage, c.n, c.k, rng);
      const WeightMatrix w(storage, s.data(), c.n, c.k, nullptr, s.scale, s.zero);
      EXPECT_EQ(w.outputs(), c.n);
      EXPECT_EQ(w.depth(), c.k);
      std::vector<float> x(c.m * c.k), bias(c.n);
      for (auto& v : x) v = d(rng);
      for (auto& v : bias) v = d(rng);
      for (int threads : {1, 3}) {
        for (bool withBias : {false, true}) {
          const std::string label = std::string(nameOf(storage)) + " m=" + std::to_string(c.m) + " n=" + std::to_string(c.n) +
                                    " k=" + std::to_string(c.k) + " threads=" + std::to_string(threads) +
                                    (withBias ? " bias" : "");
          const MatrixThreads scope(threads);
          // Rows: y [m, n] = x [m, k] Wᵀ.
          std::vector<float> y(c.m * c.n, -99.0f);
          w.multiply(x.data(), c.m, withBias ? bias.data() : nullptr, y.data());
          // Columns: z [n, m] = W xᵀ, with xᵀ [k, m] channels first.
          std::vector<float> xt(c.k * c.m), z(c.n * c.m, -99.0f);
          for (size_t i = 0; i < c.m; ++i)
            for (size_t p = 0; p < c.k; ++p) xt[p * c.m + i] = x[i * c.k + p];
          w.multiplyColumns(xt.data(), c.m, withBias ? bias.data() : nullptr, z.data());
          for (size_t i = 0; i < c.m; ++i)
            for (size_t r = 0; r < c.n; ++r) {
              double want = withBias ? bias[r] : 0.0, size = 1.0;
              for (size_t p = 0; p < c.k; ++p) {
                want += double(x[i * c.k + p]) * s.values[r * c.k + p];
                size += std::fabs(double(x[i * c.k + p]) * s.values[r * c.k + p]);
              }
              ASSERT_NEAR(y[i * c.n + r], want, 2e-6 * size) << label << " rows at " << i << "," << r;
              ASSERT_NEAR(z[r * c.m + i], want, 2e-6 * size) << label << " columns at " << r << "," << i;
            }
        }
      }
    }
}

// The same matrix used from several threads at once, each product split
// over threads of its own, gives every caller its own right answer.
TEST(WeightProductTest, ConcurrentProductsOnOneMatrixDoNotMeet) {
  std::mt19937 rng(5);
  const size_t n = 96, k = 300;
  const Stored s = makeStored(WeightMatrix::Storage::int8, n, k, rng);
  const WeightMatrix w(s.storage, s.data(), n, k, nullptr, s.scale, s.zero);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      const MatrixThreads scope(t % 2 ? 1 : 3);
      const size_t m = 20 + static_cast<size_t>(t) * 7;
      std::vector<float> x(m * k), y(m * n);
      for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 7 + static_cast<size_t>(t)) % 13) / 13.0f - 0.5f;
      for (int round = 0; round < 20; ++round) {
        w.multiply(x.data(), m, nullptr, y.data());
        for (size_t i = 0; i < m; ++i)
          for (size_t r = 0; r < n; ++r) {
            double want = 0, size = 1;
            for (size_t p = 0; p < k; ++p) {
              want += double(x[i * k + p]) * s.values[r * k + p];
              size += std::fabs(double(x[i * k + p]) * s.values[r * k + p]);
            }
            if (std::fabs(y[i * n + r] - want) > 2e-6 * size) wrong++;
          }
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(WeightProductTest, QuantisationParametersThatDoNotFitAreRefused) {
  const std::vector<int8_t> q(12);
  EXPECT_THROW(WeightMatrix(WeightMatrix::Storage::int8, q.data(), 3, 4, nullptr, {}, {}), std::invalid_argument);
  EXPECT_THROW(WeightMatrix(WeightMatrix::Storage::int8, q.data(), 3, 4, nullptr, {1, 2}, {}), std::invalid_argument);
  EXPECT_THROW(WeightMatrix(WeightMatrix::Storage::int8, q.data(), 3, 4, nullptr, {1}, {1, 2}), std::invalid_argument);
  EXPECT_THROW(WeightMatrix(WeightMatrix::Storage::float16, nullptr, 3, 4, nullptr), std::invalid_argument);
  const WeightMatrix ok(WeightMatrix::Storage::int8, q.data(), 3, 4, nullptr, {1, 2, 3}, {});
  EXPECT_EQ(ok.at(2, 3), 0.0f);
}

// Items are claimed one by one by whichever thread is free: every index
// runs once, with one thread allowed, and the first failure comes back
// after every item has ended.
TEST(WeightProductTest, ParallelItemsRunOnceEachAndPassFailuresOn) {
  for (int threads : {1, 2, 8}) {
    const MatrixThreads scope(threads);
    std::vector<std::atomic<int>> seen(257);
    std::atomic<bool> splitAgain{false};
    parallelForEach(seen.size(), [&](size_t i) {
      if (MatrixThreads::current() != 1) splitAgain = true;
      seen[i]++;
    });
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << threads << " at " << i;
    EXPECT_FALSE(splitAgain.load());
    std::atomic<int> ran{0};
    EXPECT_THROW(parallelForEach(50,
                                 [&](size_t i) {
                                   ran++;
                                   if (i % 7 == 3) throw std::runtime_error("item failed");
                                 }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 50);
  }
}
