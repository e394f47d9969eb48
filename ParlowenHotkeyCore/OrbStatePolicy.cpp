/*
 * Pure formulas that turn audio level, processing time, thermal state and a session seed into the
 * orb's scale, wave and hue values, together with its on/off switch read from the environment.
 */
#include "ParlowenHotkeyCore/OrbStatePolicy.hpp"

#include <algorithm>

namespace parlowen {

namespace {
double clampedUnit(double value) { return std::clamp(value, 0.0, 1.0); }
}  // namespace

double OrbStatePolicy::voiceInflationScale(double level) { return 1 + 0.12 * clampedUnit(level); }

double OrbStatePolicy::listeningWaveAmplitude(double level) { return 0.3 * clampedUnit(level); }

double OrbStatePolicy::processingHueRampDegrees(double processingSeconds) {
  // NaN also returns 0. Example: 3.75 s gives 45 × 2.25 ÷ 4.5 = 22.5 degrees.
  if (!(processingSeconds > 1.5)) return 0;
  return 45 * std::min((processingSeconds - 1.5) / 4.5, 1.0);
}

bool OrbStatePolicy::isEnabled(const Environment& environment) {
  const auto value = Settings::value(environment, "PARLOWEN_ORB_HUD");
  if (!value) return false;
  // The accepted words are ASCII, so ASCII lower-casing decides as Unicode would.
  const std::string word = Settings::asciiLowercased(*value);
  // The value must be exactly "1" or "true" after lower-casing: "TRUE" passes, but " true" does
  // not.
  return word == "1" || word == "true";
}

bool OrbStatePolicy::shouldShowUndoPill(bool structureReplaced, bool hindiRerouted, bool targetReadable) {
  return targetReadable && (structureReplaced || hindiRerouted);
}

double OrbStatePolicy::waveAmplitudeScale(const OrbState& state) {
  return state.kind() == OrbState::Kind::listening ? 1 : 0;
}

bool OrbStatePolicy::throbBeatsBetweenHues(const OrbState& state) {
  return state.kind() == OrbState::Kind::processing && state.dual();
}

double OrbStatePolicy::viscosity(ThermalState thermalState) {
  return viscosity(static_cast<int>(thermalState));
}

double OrbStatePolicy::viscosity(int thermalStateRawValue) {
  switch (thermalStateRawValue) {
    case 0:
      return 0;
    case 1:
      return 0.35;
    case 2:
      return 0.7;
    case 3:
      return 1.0;
    default:
      // 0.5 lies between fair (0.35) and serious (0.7).
      return 0.5;
  }
}

double OrbStatePolicy::hueShiftDegrees(double sessionSeed, double viscosity) {
  // Seed 0 with viscosity 0 gives −35, and seed 1 with viscosity 1 (critical) gives 90.
  return 55 * viscosity + 70 * (clampedUnit(sessionSeed) - 0.5);
}

}  // namespace parlowen
