/*
 * Carries out the speech filters in place, each from zero state: a one-pole high-pass for rumble,
 * a cookbook high-shelf biquad for de-essing and a one-pole low-pass for smoothing, which the
 * chain runs in that order. PostProcessingStream computes the same coefficients once in its
 * constructor. It then passes each sample through the three stages in turn, keeping their state
 * from piece to piece. It holds back the first two samples until a third arrives; when fewer than
 * three come in all, finish runs the whole-buffer chain on them.
 */
#include "Sonavek/TTS/Shared/AudioPostProcessor.hpp"

#include <cmath>

namespace sonavek::AudioPostProcessor {

namespace {

/// Transposed direct form II from zero state.
void runBiquad(std::span<float> samples, const BiquadCoefficients& c) {
  // s1 and s2 are the two delay states of the transposed form; each line reads them before they
  // are overwritten, so y uses the old s1 and the new s1 uses the old s2.
  float s1 = 0.0f;
  float s2 = 0.0f;
  for (float& sample : samples) {
    const float x = sample;
    const float y = c.b0 * x + s1;
    s1 = s2 + c.b1 * x - c.a1 * y;
    s2 = c.b2 * x - c.a2 * y;
    sample = y;
  }
}

void highShelf(std::span<float> samples, float w0, float gainDb) {
  if (samples.size() < 3) return;
  runBiquad(samples, highShelfCoefficients(w0, gainDb));
}

}  // namespace

BiquadCoefficients highShelfCoefficients(float w0, float gainDb) {
  // a is the cookbook's A, the square root of the linear gain: gainDb −6 gives 10^(−0.15) ≈ 0.708;
  // k is 2·√A·alpha, shared by the numerator terms and a0.
  const float a = std::pow(10.0f, gainDb / 40.0f);
  const float c = std::cos(w0);
  const float s = std::sin(w0);
  const float alpha = s / shelfSlopeDivisor;
  const float k = 2.0f * std::sqrt(a) * alpha;
  const float a0 = (a + 1.0f) - (a - 1.0f) * c + k;
  return BiquadCoefficients{
      a * ((a + 1.0f) + (a - 1.0f) * c + k) / a0,
      -2.0f * a * ((a - 1.0f) + (a + 1.0f) * c) / a0,
      a * ((a + 1.0f) + (a - 1.0f) * c - k) / a0,
      2.0f * ((a - 1.0f) - (a + 1.0f) * c) / a0,
      ((a + 1.0f) - (a - 1.0f) * c - k) / a0,
  };
}

void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing) {
  removeRumble(samples, sampleRate, rumbleCutoffHz);
  // Only a negative amount turns the shelf on; 0 or a boost skips it. At 24000 Hz the corner is
  // 37699.11 / 24000 ≈ 1.571 rad, a quarter of the sample rate.
  if (deEssAmount < 0.0f) highShelf(samples, deEssAngularCutoff / sampleRate, deEssAmount);
  if (smoothing) smoothHighFrequencies(samples, sampleRate, smoothingCutoffHz);
}

void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb) {
  highShelf(samples, twoPi * cutoffHz / sampleRate, reductionDb);
}

void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz) {
  if (samples.size() < 2) return;
  const float dt = 1.0f / sampleRate;
  const float rc = 1.0f / (twoPi * cutoffHz);
  // At 24000 Hz and 10 kHz, rc ≈ 1.59e-5 s and dt ≈ 4.17e-5 s, so alpha ≈ 0.72: each output moves
  // about 72% of the way toward the new input.
  const float alpha = dt / (rc + dt);
  float previous = samples[0];
  for (std::size_t i = 1; i < samples.size(); ++i) {
    previous = (1.0f - alpha) * previous + alpha * samples[i];
    samples[i] = previous;
  }
}

void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz) {
  if (samples.size() < 2) return;
  const float dt = 1.0f / sampleRate;
  const float rc = 1.0f / (twoPi * cutoffHz);
  // At 24000 Hz and 80 Hz alpha is about 0.9795; previousOutput starts at 0, so the second
  // sample's output is alpha times its difference from samples[0].
  const float alpha = rc / (rc + dt);
  float previousOutput = 0.0f;
  float previousInput = samples[0];
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const float x = samples[i];
    previousOutput = alpha * (previousOutput + x - previousInput);
    previousInput = x;
    samples[i] = previousOutput;
  }
}

PostProcessingStream::PostProcessingStream(float sampleRate, float deEssAmount, bool smoothing)
    : sampleRate_(sampleRate), deEssAmount_(deEssAmount), deEss_(deEssAmount < 0.0f), smoothing_(smoothing) {
  const float dt = 1.0f / sampleRate;
  const float rumbleRc = 1.0f / (twoPi * rumbleCutoffHz);
  rumbleAlpha_ = rumbleRc / (rumbleRc + dt);
  const float smoothingRc = 1.0f / (twoPi * smoothingCutoffHz);
  smoothingAlpha_ = dt / (smoothingRc + dt);
  if (deEss_) shelf_ = highShelfCoefficients(deEssAngularCutoff / sampleRate, deEssAmount);
}

// One sample through the three filters, with the same arithmetic as the
// whole-buffer functions (the first sample passes the one-pole filters
// unchanged and starts their state).
void PostProcessingStream::run(float x, std::vector<float>& out) {
  const bool first = seen_ == 0;
  ++seen_;
  float y = x;
  if (first) {
    rumbleIn_ = x;
  } else {
    rumbleOut_ = rumbleAlpha_ * (rumbleOut_ + x - rumbleIn_);
    rumbleIn_ = x;
    y = rumbleOut_;
  }
  // The shelf runs on every sample, the first included, just as runBiquad starts from zero state
  // over the whole buffer.
  if (deEss_) {
    const float in = y;
    y = shelf_.b0 * in + shelf1_;
    shelf1_ = shelf2_ + shelf_.b1 * in - shelf_.a1 * y;
    shelf2_ = shelf_.b2 * in - shelf_.a2 * y;
  }
  if (smoothing_) {
    if (first) {
      smoothed_ = y;
    } else {
      smoothed_ = (1.0f - smoothingAlpha_) * smoothed_ + smoothingAlpha_ * y;
      y = smoothed_;
    }
  }
  out.push_back(y);
}

void PostProcessingStream::push(std::span<const float> samples, std::vector<float>& out) {
  for (const float x : samples) {
    // The first two samples wait for a third: the chain treats audio
    // shorter than that apart.
    if (seen_ == 0 && heldCount_ < 2) {
      held_[heldCount_++] = x;
      continue;
    }
    for (std::size_t k = 0; k < heldCount_; ++k) run(held_[k], out);
    heldCount_ = 0;
    run(x, out);
  }
}

void PostProcessingStream::finish(std::vector<float>& out) {
  // Samples are held here only when fewer than three arrived in all, since the third flushes them
  // in push; with none held the span is empty and nothing is appended.
  applyTtsPostProcessing(std::span<float>(held_, heldCount_), sampleRate_, deEssAmount_, smoothing_);
  out.insert(out.end(), held_, held_ + heldCount_);
  heldCount_ = 0;
}

}  // namespace sonavek::AudioPostProcessor
