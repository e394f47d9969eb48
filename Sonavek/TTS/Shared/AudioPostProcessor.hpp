#pragma once

// Small in-place filters for synthesised speech: rumble removal (one-pole
// high-pass), de-essing (high-shelf biquad) and smoothing (one-pole
// low-pass), and the chain the voices run. Every filter starts from zero
// state and computes in 32-bit floats. Pure; safe from any thread.

#include <cstddef>
#include <span>
#include <vector>

namespace sonavek::AudioPostProcessor {

/// Corner of the chain's rumble filter, Hz.
inline constexpr float rumbleCutoffHz = 80.0f;
/// Corner of the chain's de-essing shelf, Hz, and its angular frequency 2π × 6000
/// as the chain writes it (divided by the sample rate it gives w0).
inline constexpr float deEssCutoffHz = 6000.0f;
inline constexpr float deEssAngularCutoff = 37699.11f;
/// Corner of the chain's smoothing filter, Hz.
inline constexpr float smoothingCutoffHz = 10000.0f;
/// 2π as a 32-bit float.
inline constexpr float twoPi = 6.2831855f;
/// The shelf parameter's divisor: alpha = sin(w0) / 1.414.
inline constexpr float shelfSlopeDivisor = 1.414f;

/// Normalised biquad coefficients (a0 = 1).
struct BiquadCoefficients {
  float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

/// The high-shelf coefficients for angular corner `w0` (radians per sample)
/// and gain `gainDb`, after the Audio EQ Cookbook.
BiquadCoefficients highShelfCoefficients(float w0, float gainDb);

/// The chain: rumble removal at 80 Hz; when `deEssAmount` is below 0, the
/// 6 kHz shelf at that gain in dB; when `smoothing` is on, smoothing at 10 kHz.
void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing);

/// High shelf at `cutoffHz` by `reductionDb` (negative lowers the band
/// above the corner). Fewer than 3 samples are left unchanged.
void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb);

/// One-pole low-pass; the first sample keeps its value. Fewer than 2 samples
/// are left unchanged.
void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz);

/// One-pole high-pass; the first sample keeps its value. Fewer than 2
/// samples are left unchanged.
void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz);

/// The chain of `applyTtsPostProcessing` over audio that arrives in pieces:
/// the filters carry their state from piece to piece, so the samples it
/// gives are those the chain gives on the whole audio at once, without
/// holding the whole audio. Until 3 samples have arrived it holds them back,
/// since the chain leaves audio that short unchanged. Not thread-safe.
class PostProcessingStream {
 public:
  PostProcessingStream(float sampleRate, float deEssAmount, bool smoothing);

  /// Filters `samples` and appends what is ready to `out`.
  void push(std::span<const float> samples, std::vector<float>& out);
  /// Appends what was held back (only when fewer than 3 samples came in
  /// all). The stream is then spent.
  void finish(std::vector<float>& out);

 private:
  void run(float x, std::vector<float>& out);

  float sampleRate_;
  float deEssAmount_;
  float rumbleAlpha_;
  float smoothingAlpha_;
  bool deEss_;
  bool smoothing_;
  BiquadCoefficients shelf_;
  std::size_t seen_ = 0;
  float held_[2] = {0, 0};
  std::size_t heldCount_ = 0;
  float rumbleIn_ = 0, rumbleOut_ = 0;
  float shelf1_ = 0, shelf2_ = 0;
  float smoothed_ = 0;
};

}  // namespace sonavek::AudioPostProcessor
