// The runtime's log-mel operation against the filter bank's definition: every
// band the weighted sum over all nFFT / 2 + 1 power bins. The operation adds
// up only the bins a band can weigh; the results must be the same bits.
#include "Platform/Core/Environment.hpp"
#include "Platform/DSP/FFT.hpp"
#include "Platform/DSP/Vector.hpp"
#include "Platform/ML/Model.hpp"
#include "tools/FixtureModels/RuntimeFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>

using namespace platform::ml;
namespace fs = std::filesystem;

namespace {

// One parameter set for the log_mel operation; runLogMel passes every field as an attribute. Any
// power other than 2 gives the magnitude instead of its square. center adds nFFT / 2 zeros of left
// padding, and takeLog applies the offset log.
struct MelCase {
  std::string label;
  int64_t sampleRate, nFFT, winLength, hop, nMels;
  double fMin, fMax, preemphasis, power;
  bool center, takeLog;
};

/// The operation's output written out the long way: all bins of every band.
std::vector<float> referenceLogMel(const MelCase& c, const std::vector<float>& audio, int64_t valid) {
  const int64_t n = static_cast<int64_t>(audio.size());
  const int64_t bins = c.nFFT / 2 + 1;
  std::vector<float> window(static_cast<size_t>(c.nFFT), 0.0f);
  // The Hann window sits in the middle of the nFFT frame. For example, nFFT 512 and winLength 400
  // give offset 56, so the taps fill 56..455 and the rest of the frame stays zero.
  const int64_t offset = (c.nFFT - c.winLength) / 2;
  for (int64_t i = 0; i < c.winLength; ++i) {
    // The window is the symmetric form with winLength - 1 in the denominator; a one-sample window
    // uses 1 instead so the division is never by zero.
    const double denom = c.winLength > 1 ? double(c.winLength - 1) : 1.0;
    window[offset + i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / denom));
  }
  auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  // There are nMels + 2 edge frequencies, evenly spaced in mel from fMin to fMax, and band m uses
  // points m, m + 1 and m + 2; 128 bands need 130 points.
  std::vector<double> pts(static_cast<size_t>(c.nMels + 2));
  for (int64_t i = 0; i < c.nMels + 2; ++i)
    pts[i] = hz(mel(c.fMin) + (mel(c.fMax) - mel(c.fMin)) * i / double(c.nMels + 1));
  std::vector<float> filters(static_cast<size_t>(c.nMels * bins), 0.0f);
  for (int64_t m = 0; m < c.nMels; ++m)
    for (int64_t k = 0; k < bins; ++k) {
      // The centre frequency of bin k is k * sampleRate / nFFT; at 16000 Hz and nFFT 512 the bins
      // are 31.25 Hz apart.
      const double f = double(k) * c.sampleRate / double(c.nFFT);
      const double lo = pts[m], mid = pts[m + 1], hi = pts[m + 2];
      double v = 0;
      // The weight is triangular, with bins exactly at lo or hi getting 0. A band narrower than
      // the bin spacing may hold no bin strictly inside it, so its whole row stays zero.
      if (f > lo && f < mid) v = (f - lo) / (mid - lo);
      else if (f >= mid && f < hi) v = (hi - f) / (hi - mid);
      filters[m * bins + k] = static_cast<float>(v);
    }

  // Only the first valid samples are kept; padding to n below sets the rest to zero.
  std::vector<float> x(audio.begin(), audio.begin() + valid);
  // Pre-emphasis runs from the end backwards so that each x[i - 1] is still the unfiltered sample.
  // x[0] is left unchanged.
  if (c.preemphasis != 0)
    for (int64_t i = valid - 1; i > 0; --i) x[i] -= static_cast<float>(c.preemphasis) * x[i - 1];
  x.resize(static_cast<size_t>(n), 0.0f);
  const int64_t padL = c.center ? c.nFFT / 2 : 0;
  // For example, centred with n = 4000 and hop = 160 gives 26 frames. Uncentred input shorter than
  // nFFT gives no frames at all.
  const int64_t frames = c.center ? n / c.hop + 1 : (n >= c.nFFT ? (n - c.nFFT) / c.hop + 1 : 0);
  // Frames past the valid length are never computed, so they stay 0 in out rather than holding the
  // log of the offset.
  const int64_t validFrames =
      std::min(frames, c.center ? valid / c.hop + 1 : (valid >= c.nFFT ? (valid - c.nFFT) / c.hop + 1 : 0));
  // The output is band-major: band m, frame t is at m * frames + t.
  std::vector<float> out(static_cast<size_t>(c.nMels * frames), 0.0f);
  const platform::dsp::RealFFT fft(static_cast<size_t>(c.nFFT));
  std::vector<float> frame(static_cast<size_t>(c.nFFT)), power(static_cast<size_t>(bins));
  std::vector<std::complex<float>> spec(static_cast<size_t>(bins));
  for (int64_t t = 0; t < validFrames; ++t) {
    for (int64_t i = 0; i < c.nFFT; ++i) {
      // Positions outside the signal read as zero, which pads both ends with zeros.
      const int64_t pos = t * c.hop + i - padL;
      frame[i] = (pos >= 0 && pos < n ? x[pos] : 0.0f) * window[i];
    }
    fft.forward(frame.data(), spec.data());
    for (int64_t k = 0; k < bins; ++k) {
      const float p = std::norm(spec[k]);
      power[k] = c.power == 2.0 ? p : std::sqrt(p);
    }
    for (int64_t m = 0; m < c.nMels; ++m) {
      // The dot product spans every bin, zero weights included, so an infinite or NaN power
      // reaches every band (0 * inf is NaN).
      float v = platform::dsp::dot(filters.data() + m * bins, power.data(), static_cast<size_t>(bins));
      // The 2^-24 offset is added in double before the log, and the result is rounded to float; an
      // all-zero band gives a finite value.
      if (c.takeLog) v = static_cast<float>(std::log(double(v) + std::ldexp(1.0, -24)));
      out[m * frames + t] = v;
    }
  }
  return out;
}

// This builds a one-op model with inputs audio [1, n] and length [1]. It writes the compiled model
// to a uniquely named temporary directory, loads it and runs one prediction, returning mel as a
// flat float vector.
std::vector<float> runLogMel(const MelCase& c, const std::vector<float>& audio, int64_t valid) {
  const auto n = static_cast<int64_t>(audio.size());
  fixtures::ModelBuilder b("LogMel");
  b.input("audio", ArrayDataType::float32, {1, n}).input("length", ArrayDataType::int32, {1});
  b.op("log_mel", {"audio", "length"}, {"mel"},
       fixtures::Attributes{{"sampleRate", c.sampleRate}, {"nFFT", c.nFFT},       {"winLength", c.winLength},
                            {"hopLength", c.hop},         {"nMels", c.nMels},     {"fMin", c.fMin},
                            {"fMax", c.fMax},             {"preemphasis", c.preemphasis},
                            {"power", c.power},           {"center", c.center},   {"log", c.takeLog}});
  b.output("mel", ArrayDataType::float32, {});
  auto model = Model::load(b.writeCompiled(platform::paths::temporaryDirectory() / ("mel-" + platform::uuidString())));
  MultiArray a({1, n}, ArrayDataType::float32), len({1}, ArrayDataType::int32);
  a.assign(audio);
  // length tells the operation how many leading samples are real, matching the reference's valid.
  len.setValue(0, static_cast<double>(valid));
  const auto result = model->prediction(DictionaryFeatureProvider::fromArrays({{"audio", a}, {"length", len}}));
  return result.multiArray("mel")->toFloats();
}

/// Same bits, element by element (NaNs from the same operations included).
void expectSameBits(const std::vector<float>& got, const std::vector<float>& want, const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  size_t differing = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    // Elements are compared by their bits, so +0 and -0 differ, but any two NaNs count as equal
    // whatever their payload.
    if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0 && !(std::isnan(got[i]) && std::isnan(want[i]))) {
      // Every mismatch is counted, but only the first three are reported.
      if (differing++ < 3) ADD_FAILURE() << label << ": element " << i << " is " << got[i] << ", want " << want[i];
    }
  }
  EXPECT_EQ(differing, 0u) << label;
}

}  // namespace

// Each of the five cases runs three trials. Trial 0 uses very quiet noise, trial 1 louder noise,
// and trial 2 the louder noise with up to 999 trailing samples cut from valid. n is drawn from
// 4000..9999.
TEST(LogMelTest, SumsOverEachBandsBinsAreTheFullFilterBankSumsBitForBit) {
  const MelCase cases[] = {
      {"parakeet front end", 16000, 512, 400, 160, 128, 0, 8000, 0.97, 2, true, true},
      {"80 bands, no pre-emphasis", 16000, 512, 400, 160, 80, 0, 8000, 0, 2, true, true},
      {"narrow band, magnitude", 16000, 512, 512, 128, 40, 300, 3400, 0, 1, true, true},
      {"no log, not centred", 16000, 400, 400, 160, 64, 20, 7600, 0.5, 2, false, false},
      // Bands narrower than a bin: some hold no non-zero weight at all.
      {"more bands than bins", 8000, 64, 64, 32, 60, 0, 4000, 0, 2, true, true},
  };
  // A fixed seed makes the lengths and the noise the same on every run.
  std::mt19937 rng(99);
  for (const MelCase& c : cases) {
    for (int trial = 0; trial < 3; ++trial) {
      const auto n = static_cast<int64_t>(4000 + rng() % 6000);
      std::vector<float> audio(static_cast<size_t>(n));
      std::normal_distribution<float> noise(0.0f, trial == 0 ? 1e-4f : 0.3f);
      for (auto& v : audio) v = noise(rng);
      const int64_t valid = trial == 2 ? n - static_cast<int64_t>(rng() % 1000) : n;
      expectSameBits(runLogMel(c, audio, valid), referenceLogMel(c, audio, valid),
                     c.label + " trial " + std::to_string(trial));
    }
  }
}

TEST(LogMelTest, FramesWithInfiniteOrNaNPowerSumEveryBinAsTheFilterBankDoes) {
  // A zero weight times an infinite power is NaN: bands far from a tone too
  // loud for float power become NaN, as with the full sum.
  const MelCase c{"parakeet front end", 16000, 512, 400, 160, 128, 0, 8000, 0.97, 2, true, true};
  const size_t n = 3200;
  std::vector<float> loud(n), withNaN(n, 0.01f);
  // The 1000 Hz tone is loud enough that the power can overflow float near the tone bins; the
  // assertion below checks that NaN bands are actually reached.
  for (size_t i = 0; i < n; ++i) loud[i] = static_cast<float>(3e18 * std::sin(2 * M_PI * 1000.0 * i / 16000));
  // The single NaN sample reaches every frame whose window covers position 1600.
  withNaN[1600] = std::nanf("");
  for (const auto& [label, audio] : {std::pair{"infinite power", loud}, std::pair{"NaN sample", withNaN}}) {
    const auto want = referenceLogMel(c, audio, static_cast<int64_t>(n));
    size_t nans = 0;
    for (float v : want) nans += std::isnan(v);
    // Without NaNs in the reference, this case would not exercise the non-finite path at all.
    ASSERT_GT(nans, 0u) << label << ": the case must reach NaN bands";
    expectSameBits(runLogMel(c, audio, static_cast<int64_t>(n)), want, label);
  }
}
