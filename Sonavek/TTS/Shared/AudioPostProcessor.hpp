#pragma once

// Small in-place filters for synthesised speech: rumble removal (one-pole
// high-pass), de-essing (high-shelf biquad) and smoothing (one-pole
// low-pass), and the chain the voices run. Every filter starts from zero
// state and computes in 32-bit floats. Pure; safe from any thread.

#include <span>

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

}  // namespace sonavek::AudioPostProcessor
