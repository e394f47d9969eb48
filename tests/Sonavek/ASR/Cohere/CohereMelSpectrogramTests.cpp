/*
 * Checks CohereMelSpectrogram against referenceMel, a slow double-precision rebuild of the same
 * front end. That rebuild applies pre-emphasis, centre padding, a Hann window centred in the FFT
 * frame, a naive DFT, Slaney mel filters, a guarded logarithm and per-row normalisation over the
 * valid frames only. The remaining tests pin the frame geometry, empty and very short input,
 * padOrTruncate and the failures raised by the constructor.
 */
#include "Sonavek/ASR/Cohere/CohereMelSpectrogram.hpp"

#include <gmock/gmock.h>

#include <cmath>
#include <complex>
#include <random>

namespace sonavek {
namespace {

// Starts from the default Config and changes only the window length. The expectations below assume
// the default hop gives samples / 160 valid frames.
CohereMelSpectrogram::Config cohereFrontEnd(int winLength = 400) {
  CohereMelSpectrogram::Config c;
  c.winLength = winLength;
  return c;
}

/// The whole front end in double precision with a naive DFT.
std::vector<std::vector<double>> referenceMel(const std::vector<float>& x, const CohereMelSpectrogram::Config& c,
                                              int nFFT) {
  const auto n = static_cast<int64_t>(x.size());
  std::vector<double> y(x.begin(), x.end());
  // Reads the unfiltered x, so each output uses the original previous sample. y[0] keeps x[0], and
  // input with fewer than two samples skips the filter.
  if (c.preemph != 0.0f && n >= 2) {
    for (int64_t i = n - 1; i >= 1; --i) y[i] = x[i] - static_cast<double>(c.preemph) * x[i - 1];
  }
  const int half = nFFT / 2;
  // Centre padding puts nFFT / 2 zeros on both sides, so frame t is centred on sample t *
  // hopLength.
  std::vector<double> padded(static_cast<size_t>(n + 2 * half), 0.0);
  std::copy(y.begin(), y.end(), padded.begin() + half);
  std::vector<double> window(static_cast<size_t>(nFFT), 0.0);
  // A symmetric Hann window of winLength points sits in the middle of the nFFT frame. For 400
  // points in 512 it starts at index 56, and both of its end values are 0.
  for (int i = 0; i < c.winLength; ++i)
    window[static_cast<size_t>((nFFT - c.winLength) / 2 + i)] = 0.5 * (1 - std::cos(2 * M_PI * i / (c.winLength - 1)));
  // Slaney filters.
  const auto mel = [](double f) { return f < 1000 ? f / (200.0 / 3.0) : 15 + std::log(f / 1000) / (std::log(6.4) / 27); };
  const auto hz = [](double m) { return m >= 15 ? 1000 * std::exp((m - 15) * (std::log(6.4) / 27)) : (200.0 / 3.0) * m; };
  const int bins = nFFT / 2 + 1;
  std::vector<double> points(static_cast<size_t>(c.nMels + 2));
  for (int j = 0; j < c.nMels + 2; ++j)
    points[static_cast<size_t>(j)] = hz(mel(c.fMin) + j * (mel(c.fMax) - mel(c.fMin)) / (c.nMels + 1));
  // For 16000 samples with nFFT 512 and hop 160, the padded length is 16512, giving (16512 - 512)
  // / 160 + 1 = 101 frames.
  const int64_t frames = (static_cast<int64_t>(padded.size()) - nFFT) / c.hopLength + 1;
  std::vector<std::vector<double>> out(static_cast<size_t>(c.nMels), std::vector<double>(static_cast<size_t>(frames)));
  for (int64_t t = 0; t < frames; ++t) {
    std::vector<double> power(static_cast<size_t>(bins));
    for (int k = 0; k < bins; ++k) {
      std::complex<double> s = 0;
      for (int i = 0; i < nFFT; ++i)
        s += padded[static_cast<size_t>(t * c.hopLength + i)] * window[static_cast<size_t>(i)] *
             std::polar(1.0, -2 * M_PI * k * i / nFFT);
      power[static_cast<size_t>(k)] = std::pow(std::abs(s), c.magPower);
    }
    for (int m = 0; m < c.nMels; ++m) {
      const double l = points[static_cast<size_t>(m)], ce = points[static_cast<size_t>(m) + 1],
                   r = points[static_cast<size_t>(m) + 2];
      double e = 0;
      for (int k = 0; k < bins; ++k) {
        const double f = static_cast<double>(c.sampleRate) * k / nFFT;
        if (f < l || f > r) continue;
        // The triangle weight is scaled by 2 / (r - l), the Slaney area normalisation, so wide
        // high filters gather no more energy than narrow low ones.
        e += (f <= ce ? (f - l) / (ce - l) : (r - f) / (r - ce)) * 2 / (r - l) * power[static_cast<size_t>(k)];
      }
      out[static_cast<size_t>(m)][static_cast<size_t>(t)] = std::log(c.logZeroGuard + e);
    }
  }
  // Only n / hop frames count as valid, which is 100 for 16000 samples. The trailing centred frame
  // is left out of the statistics and then set to 0.
  const int64_t valid = n / c.hopLength;
  for (auto& row : out) {
    // With fewer than two valid frames the sample deviation, which divides by valid - 1, cannot be
    // formed, so the logarithms are left unnormalised.
    if (valid >= 2) {
      double mean = 0;
      for (int64_t t = 0; t < valid; ++t) mean += row[static_cast<size_t>(t)];
      mean /= static_cast<double>(valid);
      double sq = 0;
      for (int64_t t = 0; t < valid; ++t) sq += (row[static_cast<size_t>(t)] - mean) * (row[static_cast<size_t>(t)] - mean);
      const double d = c.cmvnEpsilon + std::sqrt(sq / static_cast<double>(valid - 1));
      for (int64_t t = 0; t < valid; ++t) row[static_cast<size_t>(t)] = (row[static_cast<size_t>(t)] - mean) / d;
    }
    for (int64_t t = valid; t < frames; ++t) row[static_cast<size_t>(t)] = 0;
  }
  return out;
}

// A 523 Hz sine plus Gaussian noise, seeded so both implementations see identical samples on every
// run.
std::vector<float> cohereTestAudio(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> a(n);
  for (size_t i = 0; i < n; ++i)
    a[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 523.0 * static_cast<double>(i) / 16000.0)) + noise(rng);
  return a;
}

TEST(CohereMelSpectrogramTest, MatchesADoublePrecisionNaiveReference) {
  struct Row {
    int winLength;
    float preemph;
    float magPower;
    size_t samples;
  };
  // The rows vary the window length, switch pre-emphasis on and off, and use a non-integer
  // magnitude power. 2e-3 is the largest absolute difference allowed against the double-precision
  // reference.
  for (const Row& r : {Row{400, 0.97f, 2.0f, 4000}, Row{512, 0.0f, 1.0f, 3333}, Row{300, 0.97f, 1.5f, 2000}}) {
    auto config = cohereFrontEnd(r.winLength);
    config.preemph = r.preemph;
    config.magPower = r.magPower;
    const CohereMelSpectrogram front(config);
    const auto audio = cohereTestAudio(r.samples, static_cast<uint32_t>(r.winLength));
    const auto out = front.compute(audio);
    const auto ref = referenceMel(audio, config, front.nFFT());
    ASSERT_EQ(out.mel.size(), ref.size());
    double worst = 0;
    for (size_t m = 0; m < ref.size(); ++m) {
      ASSERT_EQ(out.mel[m].size(), ref[m].size());
      for (size_t t = 0; t < ref[m].size(); ++t) worst = std::max(worst, std::fabs(out.mel[m][t] - ref[m][t]));
    }
    EXPECT_LT(worst, 2e-3) << r.winLength;
    EXPECT_EQ(out.validFrames, static_cast<int>(r.samples / 160));
  }
}

TEST(CohereMelSpectrogramTest, Geometry) {
  const CohereMelSpectrogram front(cohereFrontEnd());
  EXPECT_EQ(front.nFFT(), 512);
  // 400 points in a 512-wide frame leave (512 - 400) / 2 = 56 zeros in front. Index 456 is the
  // first trailing pad.
  for (int i = 0; i < 56; ++i) EXPECT_EQ(front.paddedWindow()[static_cast<size_t>(i)], 0.0f) << i;
  EXPECT_EQ(front.paddedWindow()[56], 0.0f);  // the window's own first value
  EXPECT_GT(front.paddedWindow()[57], 0.0f);
  EXPECT_EQ(front.paddedWindow()[456], 0.0f);
  EXPECT_EQ(CohereMelSpectrogram(cohereFrontEnd(512)).nFFT(), 512);
  // The expected sizes are the smallest power of two not below winLength: 257 rounds up to 512,
  // while 1 stays 1.
  EXPECT_EQ(CohereMelSpectrogram(cohereFrontEnd(257)).nFFT(), 512);
  EXPECT_EQ(CohereMelSpectrogram(cohereFrontEnd(1)).nFFT(), 1);

  const auto second = front.compute(cohereTestAudio(16000, 1));
  ASSERT_EQ(second.mel.size(), 128u);
  EXPECT_EQ(second.mel[0].size(), 101u);
  EXPECT_EQ(second.validFrames, 100);
  for (const auto& row : second.mel) EXPECT_EQ(row[100], 0.0f);

  // Empty audio still yields one all-zero frame per row, because padding gives exactly nFFT
  // samples, hence one frame and zero valid frames.
  const auto empty = front.compute({});
  EXPECT_EQ(empty.validFrames, 0);
  for (const auto& row : empty.mel) EXPECT_EQ(row, std::vector<float>{0.0f});
  EXPECT_EQ(front.compute(cohereTestAudio(159, 2)).validFrames, 0);
  EXPECT_EQ(front.validFrameCount(-5), 0);
  // validFrameCount is samples / hop floored at zero: 320 gives 2, and a negative count gives 0.
  EXPECT_EQ(front.validFrameCount(320), 2);

  // One valid frame keeps its logarithm (no normalisation).
  const auto one = front.compute(cohereTestAudio(160, 3));
  EXPECT_EQ(one.validFrames, 1);
  EXPECT_NE(one.mel[10][0], 0.0f);
  const auto ref = referenceMel(cohereTestAudio(160, 3), cohereFrontEnd(), 512);
  EXPECT_NEAR(one.mel[10][0], ref[10][0], 1e-3);
}

TEST(CohereMelSpectrogramTest, PreemphasisOffAndSingleSample) {
  auto config = cohereFrontEnd();
  config.preemph = 0.0f;
  const auto audio = cohereTestAudio(1600, 4);
  const auto a = CohereMelSpectrogram(config).compute(audio);
  const auto ref = referenceMel(audio, config, 512);
  EXPECT_NEAR(a.mel[5][3], ref[5][3], 2e-3);
  // One sample is never pre-emphasised: the same features with and without.
  const std::vector<float> single{0.5f};
  // Only the pre-emphasis setting differs between the two front ends, so with a single sample
  // their features must be identical.
  EXPECT_EQ(CohereMelSpectrogram(cohereFrontEnd()).compute(single).mel, CohereMelSpectrogram(config).compute(single).mel);
}

TEST(CohereMelSpectrogramTest, PadOrTruncate) {
  std::vector<std::vector<float>> mel(3, std::vector<float>(101, 1.0f));
  // The length is clamped to the target width, but each row keeps its own columns. Column 100 of a
  // 101-column row therefore survives although length is 100, and the rest up to 3500 is zero.
  auto [padded, length] = CohereMelSpectrogram::padOrTruncate(mel, 100, 3500);
  EXPECT_EQ(length, 100);
  ASSERT_EQ(padded.size(), 3u);
  EXPECT_EQ(padded[2].size(), 3500u);
  EXPECT_EQ(padded[2][100], 1.0f);
  EXPECT_EQ(padded[2][101], 0.0f);
  EXPECT_EQ(padded[2][3499], 0.0f);
  std::vector<std::vector<float>> longer(2, std::vector<float>(3501, 2.0f));
  auto [cut, cutLength] = CohereMelSpectrogram::padOrTruncate(longer, 3500, 3500);
  EXPECT_EQ(cutLength, 3500);
  EXPECT_EQ(cut[1].size(), 3500u);
  // No rows at all gives no rows and length 0, whatever length was asked for. A requested length
  // above the target is capped at 3500.
  auto [none, noneLength] = CohereMelSpectrogram::padOrTruncate({}, 50, 3500);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(noneLength, 0);
  EXPECT_EQ(CohereMelSpectrogram::padOrTruncate(longer, 4000, 3500).second, 3500);
}

TEST(CohereMelSpectrogramTest, AFrontEndThatCannotBeSetUpThrows) {
  auto hopless = cohereFrontEnd();
  hopless.hopLength = 0;
  // A zero hop or a negative window cannot define frames, so construction refuses it with
  // invalid_argument.
  EXPECT_THROW(CohereMelSpectrogram{hopless}, std::invalid_argument);
  auto negative = cohereFrontEnd(-3);
  EXPECT_THROW(CohereMelSpectrogram{negative}, std::invalid_argument);
  try {
    // A window of 2^25 samples makes the FFT setup fail, which is reported as runtime_error with
    // this message prefix.
    CohereMelSpectrogram{cohereFrontEnd(1 << 25)};
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("vDSP.FFT setup failed for n="));
  }
}

}  // namespace
}  // namespace sonavek
