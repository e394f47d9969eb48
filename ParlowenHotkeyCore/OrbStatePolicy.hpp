#pragma once


#include "ParlowenHotkeyCore/Settings.hpp"

namespace parlowen {

/// The orb HUD's state. `listening` and `processing` carry whether the run
/// is treated as dual-language.
class OrbState {
 public:
  enum class Kind { listening, processing, hidden, undoPill };

  static OrbState listening(bool dual) { return OrbState(Kind::listening, dual); }
  static OrbState processing(bool dual) { return OrbState(Kind::processing, dual); }
  static OrbState hidden() { return OrbState(Kind::hidden, false); }
  static OrbState undoPill() { return OrbState(Kind::undoPill, false); }

  Kind kind() const { return kind_; }
  /// Meaningful for `listening` and `processing` only; false otherwise.
  bool dual() const { return dual_; }

  friend bool operator==(const OrbState&, const OrbState&) = default;

 private:
  OrbState(Kind kind, bool dual) : kind_(kind), dual_(dual) {}
  Kind kind_;
  bool dual_;
};

/// The platform's process thermal state.
enum class ThermalState { nominal, fair, serious, critical };

struct OrbSize {
  double width;
  double height;
  friend bool operator==(const OrbSize&, const OrbSize&) = default;
};

/// Sizes, motion formulas and the switch of the orb-style HUD.
struct OrbStatePolicy {
  OrbStatePolicy() = delete;

  static constexpr double orbDiameter = 32;
  static constexpr double orbWindowSide = 64;
  static constexpr double activeOrbDiameter = 46;
  static constexpr OrbSize undoPillSize{150, 30};

  /// 1 + 0.12 × the level clamped to 0...1.
  static double voiceInflationScale(double level);
  /// 0.3 × the level clamped to 0...1.
  static double listeningWaveAmplitude(double level);
  /// 0 up to 1.5 s, then rising linearly to 45 degrees at 6 s.
  static double processingHueRampDegrees(double processingSeconds);
  /// `PARLOWEN_ORB_HUD` lower-cased is "1" or "true" (no trimming).
  static bool isEnabled(const Environment& environment);
  static bool shouldShowUndoPill(bool structureReplaced, bool hindiRerouted, bool targetReadable);
  /// 1 while listening, 0 otherwise.
  static double waveAmplitudeScale(const OrbState& state);
  /// Only a dual-language processing orb throbs between hues.
  static bool throbBeatsBetweenHues(const OrbState& state);
  static double viscosity(ThermalState thermalState);
  /// The thermal state as a raw value (0 nominal ... 3 critical); any other value gives 0.5.
  static double viscosity(int thermalStateRawValue);
  /// 55 × viscosity + 70 × (seed clamped to 0...1 − 0.5).
  static double hueShiftDegrees(double sessionSeed, double viscosity);
  /// Once shown as dual-language, a run stays so.
  static bool visualDual(bool previousDual, bool riskConfirmed) { return previousDual || riskConfirmed; }
  static bool allowsWaves(bool reduceMotion) { return !reduceMotion; }
};

}  // namespace parlowen
