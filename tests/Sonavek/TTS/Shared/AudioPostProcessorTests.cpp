/*
 * Checks the TTS audio post-processing. It covers the de-essing high-shelf coefficients at 24 kHz
 * and the order of the full chain: rumble removal, then the shelf, then optional smoothing. It
 * also covers each filter on one- and two-sample buffers and in its pass and stop bands. Finally
 * it checks that PostProcessingStream, fed in pieces, gives the same samples as the chain run on
 * the whole buffer. The helpers make seeded noise, compute an independent biquad to compare
 * against, and measure the RMS gain of a sine after a filter.
 */
#include "Sonavek/TTS/Shared/AudioPostProcessor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace post = sonavek::AudioPostProcessor;

namespace {
namespace postprocesstest {

// Values run from -0.8 up to 0.8 and come from a fixed seed, so the same count and seed give the
// same samples on every run.
std::vector<float> noise(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-0.8f, 0.8f);
  std::vector<float> samples(count);
  for (float& s : samples) s = value(random);
  return samples;
}

/// Transposed direct form II with the given coefficients, written out here.
std::vector<float> referenceBiquad(std::vector<float> x, float b0, float b1, float b2, float a1, float a2) {
  // s1 and s2 are the two state values carried between samples, and they start at zero so the
  // filter begins from rest.
  float s1 = 0, s2 = 0;
  for (float& v : x) {
    const float in = v;
    const float y = b0 * in + s1;
    // s1 must read the old s2 before s2 is overwritten, and both states are fed from the new
    // output y.
    s1 = s2 + b1 * in - a1 * y;
    s2 = b2 * in - a2 * y;
    v = y;
  }
  return x;
}

/// Root-mean-square level of a sine of `hz` after `filter`, past its settling.
template <class Filter>
double sineGainAfter(double hz, Filter filter) {
  // This is one second of audio at 24 kHz.
  std::vector<float> x(24000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(2 * M_PI * hz * i / 24000.0));
  filter(x);
  double in = 0, out = 0;
  // Only the second half, from sample 12000 on, is measured, so the filter's start-up transient
  // does not count.
  for (std::size_t i = 12000; i < x.size(); ++i) {
    in += std::sin(2 * M_PI * hz * i / 24000.0) * std::sin(2 * M_PI * hz * i / 24000.0);
    out += double(x[i]) * x[i];
  }
  // This is the square root of the output-to-input energy ratio over the same samples, so 1.0
  // means the amplitude is unchanged. A 6 dB cut expects 10^(-6/20), about 0.501.
  return std::sqrt(out / in);
}

}  // namespace postprocesstest
}  // namespace

using postprocesstest::noise;
using postprocesstest::referenceBiquad;
using postprocesstest::sineGainAfter;

// The normalized cutoff is deEssAngularCutoff divided by the sample rate. EXPECT_FLOAT_EQ allows a
// difference of 4 ULPs.
TEST(AudioPostProcessorTest, DeEssingCoefficientsAt24kHzAnd6kHzMinus3dB) {
  const post::BiquadCoefficients c = post::highShelfCoefficients(post::deEssAngularCutoff / 24000.0f, -3.0f);
  EXPECT_FLOAT_EQ(c.b0, 0.84139514f);
  EXPECT_FLOAT_EQ(c.b1, 0.085031606f);
  EXPECT_FLOAT_EQ(c.b2, 0.14581876f);
  EXPECT_FLOAT_EQ(c.a1, -0.10106043f);
  EXPECT_FLOAT_EQ(c.a2, 0.17330593f);
}

TEST(AudioPostProcessorTest, ChainIsRumbleThenTheShelfThenSmoothing) {
  const std::vector<float> input = noise(4800, 1);
  // Rumble removal, then the shelf with the coefficients above.
  std::vector<float> expected = input;
  post::removeRumble(expected, 24000.0f, 80.0f);
  // These are the literal coefficients checked in the previous test, so the chain's shelf is tied
  // to those exact values.
  expected = referenceBiquad(expected, 0.84139514f, 0.085031606f, 0.14581876f, -0.10106043f, 0.17330593f);
  std::vector<float> chained = input;
  post::applyTtsPostProcessing(chained, 24000.0f, -3.0f, false);
  // A tolerance is used because two separately written biquads need not round identically.
  for (std::size_t i = 0; i < input.size(); ++i) ASSERT_NEAR(chained[i], expected[i], 1e-5f) << i;

  // Amount 0 (and above) skips the shelf: only the rumble filter runs.
  std::vector<float> rumbleOnly = input;
  post::removeRumble(rumbleOnly, 24000.0f, 80.0f);
  for (const float amount : {0.0f, 3.0f}) {
    std::vector<float> out = input;
    post::applyTtsPostProcessing(out, 24000.0f, amount, false);
    // Exact equality requires the chain's rumble stage to be the same computation as removeRumble.
    EXPECT_EQ(out, rumbleOnly);
  }
  // With smoothing, the low-pass at 10 kHz runs last.
  std::vector<float> smoothed = rumbleOnly;
  post::smoothHighFrequencies(smoothed, 24000.0f, 10000.0f);
  std::vector<float> out = input;
  post::applyTtsPostProcessing(out, 24000.0f, 0.0f, true);
  EXPECT_EQ(out, smoothed);
  // This makes sure smoothing actually changes this noise, so the previous equality is not
  // trivial.
  EXPECT_NE(out, rumbleOnly);
}

// On a constant input, the first sample passes through and every later sample must be exactly 0.0,
// with no tolerance.
TEST(AudioPostProcessorTest, RumbleFilterTurnsAConstantIntoSilenceAfterTheFirstSample) {
  std::vector<float> constant(1000, 0.25f);
  post::removeRumble(constant, 24000.0f, 80.0f);
  EXPECT_EQ(constant[0], 0.25f);
  for (std::size_t i = 1; i < constant.size(); ++i) ASSERT_EQ(constant[i], 0.0f) << i;
}

TEST(AudioPostProcessorTest, ShortInputs) {
  // Two samples: the shelf leaves them, the one-pole filters do not.
  const std::vector<float> two = {0.5f, -0.5f};
  std::vector<float> x = two;
  // With only two samples, the shelf returns the input bit for bit, even at -6 dB.
  post::deEss(x, 24000.0f, 6000.0f, -6.0f);
  EXPECT_EQ(x, two);
  x = two;
  post::removeRumble(x, 24000.0f, 80.0f);
  EXPECT_EQ(x[0], 0.5f);
  // rc is the time constant 1/(2π·80). The expected second output is rc/(rc+dt) times the input
  // step from 0.5 to -0.5, which is -1.
  const float rc = 1.0f / (post::twoPi * 80.0f);
  const float dt = 1.0f / 24000.0f;
  EXPECT_FLOAT_EQ(x[1], rc / (rc + dt) * -1.0f);
  x = two;
  post::smoothHighFrequencies(x, 24000.0f, 10000.0f);
  const float rcLow = 1.0f / (post::twoPi * 10000.0f);
  // alpha is the one-pole low-pass weight. The second output moves alpha of the way from the
  // previous output 0.5 toward the new input -0.5.
  const float alpha = dt / (rcLow + dt);
  EXPECT_EQ(x[0], 0.5f);
  EXPECT_FLOAT_EQ(x[1], (1 - alpha) * 0.5f + alpha * -0.5f);
  // One sample and none pass every filter unchanged.
  for (std::vector<float> tiny : {std::vector<float>{0.7f}, std::vector<float>{}}) {
    const auto before = tiny;
    // Every stage is on here (shelf at -3 dB and smoothing), yet a buffer of one or zero samples
    // must come back unchanged.
    post::applyTtsPostProcessing(tiny, 24000.0f, -3.0f, true);
    EXPECT_EQ(tiny, before);
  }
}

TEST(AudioPostProcessorTest, FiltersShapeTheSpectrumAsNamed) {
  const auto deEssed = [](std::vector<float>& x) { post::deEss(x, 24000.0f, 6000.0f, -6.0f); };
  EXPECT_NEAR(sineGainAfter(300, deEssed), 1.0, 0.02);                     // below the shelf: untouched
  // 10^(-6/20) is about 0.501, and 10^(6/20) below is about 1.995.
  EXPECT_NEAR(sineGainAfter(11000, deEssed), std::pow(10.0, -6.0 / 20), 0.03);  // above: 6 dB down
  const auto raised = [](std::vector<float>& x) { post::deEss(x, 24000.0f, 6000.0f, 6.0f); };
  EXPECT_NEAR(sineGainAfter(11000, raised), std::pow(10.0, 6.0 / 20), 0.05);
  const auto rumble = [](std::vector<float>& x) { post::removeRumble(x, 24000.0f, 80.0f); };
  // A 20 Hz sine, a quarter of the 80 Hz cutoff, must lose over 70% of its level, while 1000 Hz
  // must lose under 3%.
  EXPECT_LT(sineGainAfter(20, rumble), 0.3);
  EXPECT_GT(sineGainAfter(1000, rumble), 0.97);
  const auto smooth = [](std::vector<float>& x) { post::smoothHighFrequencies(x, 24000.0f, 1000.0f); };
  EXPECT_GT(sineGainAfter(100, smooth), 0.98);
  // With a 1000 Hz cutoff, 100 Hz keeps over 98% of its level and 8000 Hz falls below 30%.
  EXPECT_LT(sineGainAfter(8000, smooth), 0.3);
}

// Audio handed over in pieces (a voice's frames as they come) must give the
// very samples the chain gives on the whole audio, whatever the piece sizes,
// including audio too short for the filters.
TEST(AudioPostProcessorTest, StreamGivesTheWholeBufferChainPieceByPiece) {
  struct Case {
    std::size_t total;
    std::vector<std::size_t> pieces;  // sizes, repeated until the audio ends
  };
  // The piece sizes include 1920-sample pieces, a mix of 1, 2, 1920 and 7, and single samples. The
  // totals go down to 3, 2, 1 and 0 samples.
  const std::vector<Case> cases = {
      {48000, {1920}}, {48000, {1, 2, 1920, 7}}, {5000, {1}}, {3, {1}}, {2, {1}}, {2, {2}}, {1, {1}}, {0, {1}},
  };
  for (const float deEssAmount : {-3.0f, 0.0f}) {
    for (const bool smoothing : {false, true}) {
      for (const auto& c : cases) {
        // The seed depends on the total and the length of the piece list, so different cases get
        // different noise.
        const auto input = postprocesstest::noise(c.total, static_cast<unsigned>(c.total + c.pieces.size()));
        auto whole = input;
        post::applyTtsPostProcessing(whole, 24000.0f, deEssAmount, smoothing);
        post::PostProcessingStream stream(24000.0f, deEssAmount, smoothing);
        std::vector<float> streamed;
        std::size_t at = 0;
        for (std::size_t k = 0; at < input.size(); ++k) {
          // Piece sizes cycle through the list, and the last piece is cut to what remains. For
          // example, a total of 5000 with pieces {1} pushes 5000 single samples.
          const std::size_t n = std::min(c.pieces[k % c.pieces.size()], input.size() - at);
          stream.push(std::span<const float>(input).subspan(at, n), streamed);
          at += n;
        }
        // finish runs after the last piece, so the comparison covers everything the stream emits
        // across push and finish.
        stream.finish(streamed);
        // Exact equality is required: streaming must give the very same floats as the whole-buffer
        // chain.
        EXPECT_EQ(streamed, whole) << "total " << c.total << ", first piece " << c.pieces.front() << ", de-ess "
                                   << deEssAmount << ", smoothing " << smoothing;
      }
    }
  }
}
