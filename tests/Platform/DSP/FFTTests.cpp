/*
 * Compares RealFFT::forward on a 400-sample real signal with a direct double-precision DFT at
 * every 17th bin. It then runs fresh transforms of the same size on four threads at once and
 * requires every result to be bit-identical to the first.
 */
#include "Platform/DSP/FFT.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using platform::dsp::RealFFT;

TEST(RealFFTTest, MatchesDirectDFTAndIsThreadSafe) {
  const size_t n = 400;  // not a power of two, as mel front ends use
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = std::sin(0.1f * i) + 0.25f * std::cos(0.37f * i * i);
  const RealFFT fft(n);
  const auto got = fft.forward(x);
  // A real input of n samples yields n/2 + 1 bins, 201 here.
  ASSERT_EQ(got.size(), n / 2 + 1);
  for (size_t k = 0; k < got.size(); k += 17) {
    std::complex<double> ref;
    for (size_t i = 0; i < n; ++i) ref += double(x[i]) * std::polar(1.0, -2 * M_PI * double(k * i) / n);
    EXPECT_NEAR(got[k].real(), ref.real(), 1e-2);
    EXPECT_NEAR(got[k].imag(), ref.imag(), 1e-2);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < 50; ++r) {
        const auto again = RealFFT(n).forward(x);
        // Exact equality is required, so concurrent construction and transforms must not change a
        // single bit.
        for (size_t k = 0; k < again.size(); ++k) ASSERT_EQ(again[k], got[k]);
      }
    });
  }
  for (auto& t : threads) t.join();
}
