/*
 * Compares AudioMelSpectrogram against double-precision reference code written here. That
 * reference is a Slaney mel filterbank, a symmetric Hann window and a plain DFT, combined in
 * naiveFrame, and the library's log-mel frames must match it within 2e-3. The other tests fix the
 * frame counts of each layout: computeFlat is band-major and computeFlatTransposed is frame-major.
 * They also cover padTo rounding with zero columns, the single zero column returned for empty or
 * oversized input, the two window shapes and the log floor in both modes. Every case runs at 16
 * kHz with a 512-point FFT and a hop of 160.
 */
#include "Sonavek/Shared/Audio/AudioMelSpectrogram.hpp"
#include "tests/support/ZeroSamples.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>

using namespace sonavek;
using Mode = AudioMelSpectrogram::LogFloorMode;
using Padding = AudioMelSpectrogram::PaddingMode;

namespace {

// Builds the 16 kHz, 80-band, 512-point, hop-160, window-400 analyser that naiveFrame reproduces;
// only the padding multiple, pre-emphasis, floor, floor mode and window periodicity vary between
// tests.
AudioMelSpectrogram makeMel(int padTo = 1, float preemph = 0.97f, Mode mode = Mode::additive, float floor = 1e-5f,
                            bool periodic = false) {
  return AudioMelSpectrogram(16000, 80, 512, 160, 400, preemph, padTo, floor, mode, periodic);
}

// A deterministic signal of 440 Hz at 0.4 and 3100 Hz at 0.2 plus noise from a linear congruential
// step, so peaks stay under 0.625 and each seed always gives the same samples.
std::vector<float> testSignal(size_t n, unsigned seed = 1) {
  std::vector<float> x(n);
  uint32_t s = seed;
  for (size_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    // The top 24 bits of the state scaled to [0, 1) and centred give noise in [-0.5, 0.5) before
    // its 0.05 weight.
    const double noise = (s >> 8) / double(1 << 24) - 0.5;
    x[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 440 * i / 16000.0) +
                              0.2 * std::sin(2 * M_PI * 3100 * i / 16000.0) + 0.05 * noise);
  }
  return x;
}

// The Slaney mel scale in double precision, written from its definition.
double melOf(double f) { return f < 1000 ? f * 3 / 200 : 15 + std::log(f / 1000) * 27 / std::log(6.4); }
// Inverse of melOf: linear up to mel 15 (1000 Hz), then each 27 mels multiplies the frequency by
// 6.4, so mel 42 maps to 6400 Hz.
double hzOf(double m) { return m < 15 ? m * 200 / 3 : 1000 * std::exp((m - 15) * std::log(6.4) / 27); }

// Places nMels + 2 edge frequencies evenly on the mel scale from 0 Hz to Nyquist; band b is a
// triangle rising from edge b, peaking at edge b + 1 and falling to zero at edge b + 2, sampled at
// the nFFT / 2 + 1 bin frequencies rate * j / nFFT.
std::vector<std::vector<double>> naiveFilterbank(int nFFT, int nMels, double rate) {
  std::vector<double> pts(nMels + 2);
  for (int i = 0; i < nMels + 2; ++i) pts[i] = hzOf(melOf(rate / 2) * i / (nMels + 1));
  std::vector<std::vector<double>> bank(nMels, std::vector<double>(nFFT / 2 + 1, 0.0));
  for (int b = 0; b < nMels; ++b)
    for (int j = 0; j <= nFFT / 2; ++j) {
      const double f = rate * j / nFFT, lo = pts[b], c = pts[b + 1], hi = pts[b + 2];
      const double up = (f - lo) / (c - lo), down = (hi - f) / (hi - c);
      // Values outside the triangle are cut to zero, and the 2 / (hi - lo) factor gives each
      // triangle unit area over frequency, so wide high bands do not gather more energy.
      bank[b][j] = std::max(0.0, std::min(up, down)) * 2 / (hi - lo);
    }
  return bank;
}

/// One log-mel frame computed directly: the window centred in an nFFT
/// frame, a plain DFT, the filterbank and the log, all in double precision.
std::vector<double> naiveFrame(const std::vector<double>& padded, int frame, int nFFT, int hop, int win, int nMels,
                               double floor, bool additive) {
  std::vector<double> x(nFFT, 0.0);
  // For nFFT 512 and win 400 the window starts 56 samples into the frame, so frame f reads from
  // padded[160 f + 56]; samples past the end count as zero.
  const int offset = (nFFT - win) / 2;
  for (int j = 0; j < win; ++j) {
    const size_t at = size_t(frame) * hop + offset + j;
    // Symmetric Hann: dividing by win - 1 puts zeros at both ends of the window.
    const double w = 0.5 * (1 - std::cos(2 * M_PI * j / (win - 1)));
    x[offset + j] = (at < padded.size() ? padded[at] : 0.0) * w;
  }
  const auto bank = naiveFilterbank(nFFT, nMels, 16000);
  std::vector<double> power(nFFT / 2 + 1);
  for (int k = 0; k <= nFFT / 2; ++k) {
    std::complex<double> sum;
    // Direct O(nFFT²) DFT; bins 0 to nFFT / 2 cover the spectrum of a real input.
    for (int n = 0; n < nFFT; ++n) sum += x[n] * std::polar(1.0, -2 * M_PI * k * n / nFFT);
    power[k] = std::norm(sum);
  }
  std::vector<double> out(nMels);
  for (int b = 0; b < nMels; ++b) {
    double e = 0;
    for (int k = 0; k <= nFFT / 2; ++k) e += bank[b][k] * power[k];
    // Additive mode adds the floor to every energy, while clamped mode only raises energies below
    // it; for silence both give log(floor).
    out[b] = additive ? std::log(e + floor) : std::log(std::max(e, floor));
  }
  return out;
}

}  // namespace

TEST(AudioMelSpectrogramTest, FrameCountsOfTheLayouts) {
  const auto audio = testSignal(16000);
  auto mel = makeMel();
  const auto flat = mel.computeFlat(audio, 0);
  // Centre padding gives 16000 / 160 + 1 = 101 frames for one second.
  EXPECT_EQ(flat.melLength, 101);
  EXPECT_EQ(flat.numFrames, 101);
  EXPECT_EQ(flat.mel.size(), 80u * 101);
  EXPECT_EQ(mel.computeFlatTransposed(audio, 0).melLength, 101);
  const auto pre = mel.computeFlatTransposed(audio, 0, Padding::prePadded);
  // Pre-padded input gives (16000 - 512) / 160 + 1 = 96 + 1 = 97 frames, the count of full
  // 512-sample frames.
  EXPECT_EQ(pre.melLength, 97);
  EXPECT_EQ(pre.numFrames, 97);

  auto padded = makeMel(16);
  const auto p = padded.computeFlat(audio, 0);
  EXPECT_EQ(p.melLength, 101);
  // padTo 16 rounds the stored frame count up to the next multiple, from 101 to 112, while
  // melLength keeps the real 101; the 11 extra columns must be zero.
  EXPECT_EQ(p.numFrames, 112);
  for (int b = 0; b < 80; ++b)
    for (int i = 101; i < 112; ++i) ASSERT_EQ(p.mel[b * 112 + i], 0.0f);
  const auto pt = padded.computeFlatTransposed(audio, 0, Padding::prePadded);
  EXPECT_EQ(pt.numFrames, 112);
  // computeFlatTransposed is frame-major, so the padding is one zero block after the 97 × 80 real
  // values.
  for (size_t k = 97 * 80; k < pt.mel.size(); ++k) ASSERT_EQ(pt.mel[k], 0.0f);

  for (int padTo : {0, -3, 1}) {
    auto m = makeMel(padTo);
    // A padTo of zero or below behaves as 1 and adds no columns.
    EXPECT_EQ(m.padTo(), 1);
    EXPECT_EQ(m.computeFlat(audio, 0).numFrames, 101);
  }

  // compute(audio:): the truncating division gives one frame for 300
  // samples and none for 200.
  EXPECT_EQ(mel.compute(testSignal(300)).melLength, 1);
  EXPECT_EQ(mel.compute(testSignal(200)).melLength, 0);
  EXPECT_TRUE(mel.compute(testSignal(200)).mel.empty());
  const auto nested = mel.compute(audio);
  // The nested form has no padding, giving (16000 - 400) / 160 + 1 = 98 frames, stored as one
  // outer entry of 80 band rows of 98 frames each.
  EXPECT_EQ(nested.melLength, 98);
  ASSERT_EQ(nested.mel.size(), 1u);
  ASSERT_EQ(nested.mel[0].size(), 80u);
  EXPECT_EQ(nested.mel[0][0].size(), 98u);
}

TEST(AudioMelSpectrogramTest, EmptyInputGivesOneColumnOfZeros) {
  auto mel = makeMel(16);
  for (const auto& r : {mel.computeFlat({}, 0), mel.computeFlatTransposed({}, 0),
                        mel.computeFlatTransposed({}, 0, Padding::prePadded, 10),
                        mel.computeFlatTransposed(testSignal(100), 0, Padding::prePadded)}) {
    // Even with padTo 16 the result is one column of 80 zeros with melLength 0 and numFrames 1,
    // for either layout, for a requested count of 10, and for 100 pre-padded samples that fill no
    // 512-sample frame.
    EXPECT_EQ(r.mel, std::vector<float>(80, 0.0f));
    EXPECT_EQ(r.melLength, 0);
    EXPECT_EQ(r.numFrames, 1);
  }
}

TEST(AudioMelSpectrogramTest, InputLongerThanTheLayoutsCountGivesNoFrames) {
  // The layouts count samples and frames in int: 2^32 + 1000 samples would
  // wrap to 1000 and write the rest past the padded copy.
  const testaudio::ZeroSamples zeros((size_t{1} << 32) + 1000);
  // Skipped when the 2^32 + 1000-sample zero mapping cannot be reserved.
  if (!zeros.mapped()) GTEST_SKIP() << "no address space for 2^32 samples";
  auto mel = AudioMelSpectrogram(16000, 80, 512, 160, 400, 0.0f, 1, 1e-5f, Mode::additive, false);
  EXPECT_EQ(mel.compute(zeros.span()).melLength, 0);
  for (const auto& r : {mel.computeFlat(zeros.span(), 0), mel.computeFlatTransposed(zeros.span(), 0),
                        mel.computeFlatTransposed(zeros.span(), 0, Padding::prePadded)}) {
    // Every flat path must return the same single zero column as for empty input.
    EXPECT_EQ(r.mel, std::vector<float>(80, 0.0f));
    EXPECT_EQ(r.melLength, 0);
    EXPECT_EQ(r.numFrames, 1);
  }
}

TEST(AudioMelSpectrogramTest, FramesMatchADirectComputation) {
  const auto audio = testSignal(4000, 7);
  // last is the sample taken as preceding audio[0], so pre-emphasised sample 0 is audio[0] - 0.97
  // * 0.3.
  const float last = 0.3f, preemph = 0.97f;
  // The centre-padded, pre-emphasised signal, in double.
  std::vector<double> padded(256, 0.0);
  // Pre-emphasis y[k] = x[k] - 0.97 x[k - 1], followed by 256 = nFFT / 2 zeros on each side,
  // reproduces centre padding with zeros.
  for (size_t k = 0; k < audio.size(); ++k) padded.push_back(double(audio[k]) - preemph * (k ? audio[k - 1] : last));
  padded.insert(padded.end(), 256, 0.0);

  auto mel = makeMel(1, preemph);
  const auto flat = mel.computeFlat(audio, last);
  const auto transposed = mel.computeFlatTransposed(audio, last);
  ASSERT_EQ(flat.melLength, transposed.melLength);
  // Covers the first, early, middle and last frames; the last frame exercises the zero padding at
  // the end.
  for (int frame : {0, 1, 12, flat.melLength - 1}) {
    SCOPED_TRACE(frame);
    const auto want = naiveFrame(padded, frame, 512, 160, 400, 80, 1e-5, true);
    for (int b = 0; b < 80; ++b) {
      // A margin of 2e-3 in the log domain allows for the library's float output against this
      // double reference.
      ASSERT_NEAR(flat.mel[b * flat.numFrames + frame], want[b], 2e-3) << "band " << b;
      // Both layouts hold bit-identical values and differ only in their order.
      ASSERT_EQ(transposed.mel[frame * 80 + b], flat.mel[b * flat.numFrames + frame]);
    }
  }

  // compute(audio:): no padding, no pre-emphasis, window at the frame's start.
  const auto nested = mel.compute(audio);
  std::vector<double> raw(audio.begin(), audio.end());
  for (int frame : {0, 5, nested.melLength - 1}) {
    // Shift so the naive routine's centring offset lands the window at the frame start.
    std::vector<double> shifted(56, 0.0);
    shifted.insert(shifted.end(), raw.begin(), raw.end());
    const auto want = naiveFrame(shifted, frame, 512, 160, 400, 80, 1e-5, true);
    // Nested results are indexed as [0][band][frame].
    for (int b = 0; b < 80; ++b) ASSERT_NEAR(nested.mel[0][b][frame], want[b], 2e-3) << frame << "/" << b;
  }
}

TEST(AudioMelSpectrogramTest, FilterbankFollowsTheSlaneyScale) {
  // 128 bands over 0 to 8000 Hz at 16 kHz, so the edges match naiveFilterbank, which always spans
  // 0 Hz to Nyquist.
  const auto bank = AudioMelSpectrogram::createMelFilterbank(512, 128, 16000, 0, 8000);
  ASSERT_EQ(bank.size(), 128u);
  for (const auto& row : bank) ASSERT_EQ(row.size(), 257u);
  const auto want = naiveFilterbank(512, 128, 16000);
  for (int b = 0; b < 128; ++b)
    for (int j = 0; j < 257; ++j) ASSERT_NEAR(bank[b][j], want[b][j], 2e-6 + 1e-3 * want[b][j]) << b << "/" << j;
  auto mel = AudioMelSpectrogram(16000, 128, 512, 160, 400, 0, 1, 1e-10f, Mode::clamped, false);
  // The constructor builds the same bank exactly and reports 0 Hz to Nyquist as its range.
  EXPECT_EQ(mel.getFilterbank(), bank);
  EXPECT_EQ(mel.fMax(), 8000.0f);
  EXPECT_EQ(mel.fMin(), 0.0f);
}

TEST(AudioMelSpectrogramTest, HannWindows) {
  const auto symmetric = AudioMelSpectrogram::createHannWindow(400, false);
  ASSERT_EQ(symmetric.size(), 400u);
  EXPECT_NEAR(symmetric.front(), 0.0f, 1e-7);
  EXPECT_NEAR(symmetric.back(), 0.0f, 1e-6);
  // A symmetric 400-point window peaks between indices 199 and 200, so index 200 is just under 1.
  EXPECT_NEAR(symmetric[200], 1.0f, 1e-4);
  const auto periodic = AudioMelSpectrogram::createHannWindow(400, true);
  // The periodic window divides by N instead of N - 1: it starts at exactly 0, stays above 0 at
  // its last point and reaches 1 at index N / 2 = 200.
  EXPECT_EQ(periodic.front(), 0.0f);
  EXPECT_GT(periodic.back(), 1e-5f);
  EXPECT_NEAR(periodic[200], 1.0f, 1e-6);
  EXPECT_TRUE(AudioMelSpectrogram::createHannWindow(0, true).empty());
  // A single symmetric point is {1}, a case where N - 1 would be zero.
  EXPECT_EQ(AudioMelSpectrogram::createHannWindow(1, false), std::vector<float>{1.0f});
  // Analysers built with periodic false use the symmetric window.
  EXPECT_EQ(makeMel().getHannWindow(), symmetric);
}

TEST(AudioMelSpectrogramTest, SilenceAndFramesPastTheEndGiveTheLogOfTheFloor) {
  const std::vector<float> silence(16000, 0.0f);
  for (Mode mode : {Mode::clamped, Mode::additive}) {
    auto mel = makeMel(1, 0.97f, mode, 1e-10f);
    const auto r = mel.computeFlatTransposed(silence, 0);
    ASSERT_EQ(r.melLength, 101);
    // All-zero input has zero energy even after pre-emphasis, so both modes give log(1e-10) in
    // every cell.
    for (float v : r.mel) ASSERT_FLOAT_EQ(v, std::log(1e-10f));

    // Ten frames asked of audio that holds one: the rest come from zeros and count.
    const auto audio = testSignal(600);
    // 600 pre-padded samples hold (600 - 512) / 160 + 1 = 1 frame; asking for 10 still reports a
    // melLength of 10.
    const auto longer = mel.computeFlatTransposed(audio, 0, Padding::prePadded, 10);
    EXPECT_EQ(longer.melLength, 10);
    // Frame 0 covers the tones and must sit more than one nat above the floor.
    EXPECT_GT(longer.mel[0], std::log(1e-10f) + 1);
    for (int i = 4; i < 10; ++i)  // frame 4 starts past the last sample
      for (int b = 0; b < 80; ++b) ASSERT_FLOAT_EQ(longer.mel[i * 80 + b], std::log(1e-10f));
  }
}
