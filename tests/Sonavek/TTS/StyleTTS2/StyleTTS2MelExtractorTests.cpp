// The StyleTTS2 reference mel spectrogram: frame counts, layout, window,
// filterbank, padding, and values against a direct double-precision DFT.
#include "Sonavek/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

using namespace sonavek;

namespace {

// One extractor with the default parameters, built on first use and shared by every test, so the
// window and filterbank are computed once per run.
const StyleTTS2MelExtractor& st2VoiceExtractor() {
  static const StyleTTS2MelExtractor extractor;
  return extractor;
}

/// The spectrogram computed from the definitions in double precision: the
/// padded signal, the window, the full complex DFT's power and the
/// filterbank as the extractor holds it.
std::vector<double> st2DirectMel(const std::vector<float>& audio, int& frames) {
  // Reads the sizes back from the extractor instead of hard-coding them, so the reference follows
  // the same configuration as the code under test.
  const auto& ex = st2VoiceExtractor();
  const int n = ex.nFFT(), hop = ex.hopLength(), bins = ex.nFreqBins(), bands = ex.nMels();
  const auto padded = StyleTTS2MelExtractor::reflectPad(audio, static_cast<size_t>(n / 2));
  // Frames follow from the padded length: padding adds n/2 on each side, so 1000 samples give
  // (1000 + 2048 - 2048) / 300 + 1 = 4 frames.
  frames = static_cast<int>((padded.size() - static_cast<size_t>(n)) / static_cast<size_t>(hop)) + 1;
  std::vector<double> out(static_cast<size_t>(bands * frames));
  std::vector<double> cosTable(static_cast<size_t>(n)), sinTable(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    cosTable[static_cast<size_t>(k)] = std::cos(2.0 * M_PI * k / n);
    sinTable[static_cast<size_t>(k)] = std::sin(2.0 * M_PI * k / n);
  }
  for (int j = 0; j < frames; ++j) {
    std::vector<double> frame(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
      frame[static_cast<size_t>(i)] =
          static_cast<double>(padded[static_cast<size_t>(j * hop + i)]) * ex.window()[static_cast<size_t>(i)];
    std::vector<double> power(static_cast<size_t>(bins));
    for (int k = 0; k < bins; ++k) {
      double re = 0, im = 0;
      for (int i = 0; i < n; ++i) {
        // Samples outside the window are zero (849 of the 2048 taps), so skipping them only saves
        // time.
        if (frame[static_cast<size_t>(i)] == 0.0) continue;
        const size_t t = static_cast<size_t>((static_cast<long>(k) * i) % n);
        re += frame[static_cast<size_t>(i)] * cosTable[t];
        im -= frame[static_cast<size_t>(i)] * sinTable[t];
      }
      // Power is the squared magnitude of the full complex DFT, taken only for the one-sided bins
      // 0..n/2.
      power[static_cast<size_t>(k)] = re * re + im * im;
    }
    for (int m = 0; m < bands; ++m) {
      double e = 0;
      for (int k = 0; k < bins; ++k)
        e += ex.melFilterbankFlat()[static_cast<size_t>(m * bins + k)] * power[static_cast<size_t>(k)];
      // Band-major layout: band m's frames sit together at m·frames + j. Zero energy gives the
      // floor (ln 1e-5 + 4) / 4 ≈ -1.8782.
      out[static_cast<size_t>(m * frames + j)] = (std::log(0.00001 + e) + 4.0) / 4.0;
    }
  }
  return out;
}

}  // namespace

// 2048-point transform: 2048/2 + 1 = 1025 bins and 2^11 = 2048. Frames are samples / 300 + 1, so
// 299 gives 1, 300 gives 2 and 24000 gives 81.
TEST(StyleTTS2MelExtractorTest, FrameCountsAndEmptyAudio) {
  const auto& ex = st2VoiceExtractor();
  EXPECT_EQ(ex.nFreqBins(), 1025);
  EXPECT_EQ(ex.log2N(), 11u);
  const std::vector<std::pair<size_t, int>> counts = {{0, 1},   {1, 1},   {299, 1},  {300, 2},
                                                      {301, 2}, {599, 2}, {600, 3}, {24000, 81}};
  for (const auto& [samples, frames] : counts) {
    const auto r = ex.compute(std::vector<float>(samples, 0.25f));
    EXPECT_EQ(r.frames, frames) << samples;
    EXPECT_EQ(r.mel.size(), static_cast<size_t>(80 * frames)) << samples;
  }
  const auto silent = ex.compute({});
  const float floor = (std::log(0.00001f) + 4.0f) / 4.0f;
  EXPECT_NEAR(floor, -1.8782f, 1e-4f);
  // Exact equality holds because silence has zero power in every bin, so every value is the floor
  // itself.
  for (float v : silent.mel) EXPECT_EQ(v, floor);
}

// The 1200-sample window sits at offset (2048 - 1200) / 2 = 424. It is zero at 424, peaks at the
// centre 424 + 600 = 1024 and ends at 424 + 1199 = 1623, which leaves 1199 nonzero taps.
TEST(StyleTTS2MelExtractorTest, WindowIsPeriodicHannCentredInTheTransform) {
  const auto& w = st2VoiceExtractor().window();
  ASSERT_EQ(w.size(), 2048u);
  EXPECT_EQ(w[423], 0.0f);
  EXPECT_EQ(w[424], 0.0f);
  EXPECT_FLOAT_EQ(w[1024], 1.0f);
  EXPECT_GT(w[425], 0.0f);
  EXPECT_GT(w[1623], 0.0f);
  EXPECT_EQ(w[1624], 0.0f);
  // Periodic: the divisor is the window length, so w[424 + i] = w[424 + 1200 - i].
  for (int i = 1; i < 600; i += 37) EXPECT_NEAR(w[424 + i], w[424 + 1200 - i], 1e-6f) << i;
  EXPECT_NEAR(w[424 + 300], 0.5f, 1e-6f);
  EXPECT_EQ(std::count_if(w.begin(), w.end(), [](float v) { return v != 0.0f; }), 1199);
}

// Checks each band against a triangle recomputed from 82 points spaced evenly in mel from 0 to
// 8000 Hz. Band m rises from point m to its peak at m + 1 and falls to m + 2. Bin j stands for j ·
// 16000 / 2048 Hz.
TEST(StyleTTS2MelExtractorTest, FilterbankRowsAreUnscaledHtkTriangles) {
  const auto& fb = st2VoiceExtractor().melFilterbankFlat();
  ASSERT_EQ(fb.size(), 80u * 1025u);
  const auto toMel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  const auto toHz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  std::vector<double> sums;
  for (int m = 0; m < 80; ++m) {
    const float* row = fb.data() + m * 1025;
    const double left = toHz(toMel(8000.0) * m / 81.0), centre = toHz(toMel(8000.0) * (m + 1) / 81.0),
                 right = toHz(toMel(8000.0) * (m + 2) / 81.0);
    double sum = 0;
    for (int j = 0; j < 1025; ++j) {
      const double f = j * 16000.0 / 2048.0;
      double expected = 0;
      if (f >= left && f <= right) expected = f <= centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
      EXPECT_NEAR(row[j], expected, 2e-4) << "band " << m << " bin " << j;
      EXPECT_GE(row[j], 0.0f);
      EXPECT_LE(row[j], 1.0f);
      sum += row[j];
    }
    sums.push_back(sum);
  }
  // No area normalisation: wide high bands weigh far more than narrow low ones.
  EXPECT_GT(sums[79], 10 * sums[5]);
  // Bin 1024 stands for 8000 Hz, the top band's right edge.
  EXPECT_NEAR(fb[79 * 1025 + 1024], 0.0f, 1e-3f);
  EXPECT_GT(fb[79 * 1025 + 1000], 0.0f);
}

// Mirrors without repeating the edge sample. Indices past the far end clamp to the end value:
// padding 6 on five samples reaches index 6 and index 5, and both become 5.
TEST(StyleTTS2MelExtractorTest, ReflectionPaddingClampsBeyondTheSignal) {
  const std::vector<float> x = {1, 2, 3, 4, 5};  // a b c d e
  EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(x, 0), x);
  EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(x, 3), (std::vector<float>{4, 3, 2, 1, 2, 3, 4, 5, 4, 3, 2}));
  EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(x, 6),
            (std::vector<float>{5, 5, 5, 4, 3, 2, 1, 2, 3, 4, 5, 4, 3, 2, 1, 1, 1}));
  // One sample is repeated. Empty input gives 2 · pad zeros.
  EXPECT_EQ(StyleTTS2MelExtractor::reflectPad({7}, 2), (std::vector<float>{7, 7, 7, 7, 7}));
  EXPECT_EQ(StyleTTS2MelExtractor::reflectPad({}, 2), (std::vector<float>(4, 0.0f)));
}

// A fixed seed keeps the input the same on every run. 1000 samples give 4 frames, and each value
// must match the double-precision DFT within 2e-4.
TEST(StyleTTS2MelExtractorTest, ValuesMatchADirectDftBandByBand) {
  std::mt19937 rng(68);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  // Noise with a rising tone, so that frames and bands differ.
  std::vector<float> audio(1000);
  for (size_t i = 0; i < audio.size(); ++i)
    audio[i] = noise(rng) + 0.5f * std::sin(static_cast<float>(i) * (0.05f + 0.0002f * static_cast<float>(i)));
  const auto got = st2VoiceExtractor().compute(audio);
  int frames = 0;
  const auto expected = st2DirectMel(audio, frames);
  ASSERT_EQ(got.frames, frames);
  ASSERT_EQ(got.frames, 4);
  ASSERT_EQ(got.mel.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(got.mel[i], expected[i], 2e-4) << "at " << i;
  // Band-major: the frames of one band are neighbours.
  const auto shortRun = st2VoiceExtractor().compute(std::vector<float>(audio.begin(), audio.begin() + 300));
  ASSERT_EQ(shortRun.frames, 2);
  int f2 = 0;
  const auto direct2 = st2DirectMel(std::vector<float>(audio.begin(), audio.begin() + 300), f2);
  EXPECT_NEAR(shortRun.mel[1], direct2[1], 2e-4) << "band 0, frame 1";
  EXPECT_NEAR(shortRun.mel[2], direct2[2], 2e-4) << "band 1, frame 0";
  EXPECT_GT(std::abs(direct2[1] - direct2[2]), 0.01);
}

// Each call changes one argument from the defaults: an FFT size of 1000, a 1200-sample window with
// a 1024-point FFT, and a hop of 0.
TEST(StyleTTS2MelExtractorTest, InvalidArgumentsAreRefused) {
  EXPECT_THROW(StyleTTS2MelExtractor(1000, 800, 300, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
  EXPECT_THROW(StyleTTS2MelExtractor(1024, 1200, 300, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
  EXPECT_THROW(StyleTTS2MelExtractor(2048, 1200, 0, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
}
