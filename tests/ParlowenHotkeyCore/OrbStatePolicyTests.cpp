/*
 * Checks the orb's motion formulas, its environment switch and its state flags against fixed
 * expected values. Each table row calls the policy once when the table is built, and the loop
 * compares afterwards, using the row's name as the failure message.
 */
#include "ParlowenHotkeyCore/OrbStatePolicy.hpp"

#include <gtest/gtest.h>

using namespace parlowen;

namespace {

TEST(OrbStatePolicyTests, MotionFormulasTable) {
  struct Case {
    const char* name;
    double actual, expected;
  };
  // The rows pin clamps and ramps. Inflation clamps its input to 0..1 before scaling, so -1 gives
  // 1 and 3 gives 1.12. The hue ramp is flat up to 1.5, reaches 22.5 at 3.75 (halfway to 6) and
  // stays at 45 from 6 on. A thermal value of 7, outside the named states, falls back to 0.5.
  const std::vector<Case> cases = {
      {"inflation at -1", OrbStatePolicy::voiceInflationScale(-1), 1},
      {"inflation at 3", OrbStatePolicy::voiceInflationScale(3), 1.12},
      {"inflation at 0.5", OrbStatePolicy::voiceInflationScale(0.5), 1.06},
      {"wave at 0.5", OrbStatePolicy::listeningWaveAmplitude(0.5), 0.15},
      {"wave at 2", OrbStatePolicy::listeningWaveAmplitude(2), 0.3},
      {"hue at 0", OrbStatePolicy::processingHueRampDegrees(0), 0},
      {"hue at 1.5", OrbStatePolicy::processingHueRampDegrees(1.5), 0},
      {"hue at 3.75", OrbStatePolicy::processingHueRampDegrees(3.75), 22.5},
      {"hue at 6", OrbStatePolicy::processingHueRampDegrees(6), 45},
      {"hue at 60", OrbStatePolicy::processingHueRampDegrees(60), 45},
      {"shift 0 0", OrbStatePolicy::hueShiftDegrees(0, 0), -35},
      {"shift 1 1", OrbStatePolicy::hueShiftDegrees(1, 1), 90},
      {"shift clamps seed", OrbStatePolicy::hueShiftDegrees(5, 0), 35},
      {"viscosity nominal", OrbStatePolicy::viscosity(ThermalState::nominal), 0},
      {"viscosity fair", OrbStatePolicy::viscosity(ThermalState::fair), 0.35},
      {"viscosity serious", OrbStatePolicy::viscosity(ThermalState::serious), 0.7},
      {"viscosity critical", OrbStatePolicy::viscosity(ThermalState::critical), 1.0},
      {"viscosity unknown", OrbStatePolicy::viscosity(7), 0.5},
  };
  // The tolerance of 1e-12 absorbs floating-point rounding only, so every value must match the
  // listed number.
  for (const auto& c : cases) EXPECT_NEAR(c.actual, c.expected, 1e-12) << c.name;
}

TEST(OrbStatePolicyTests, SwitchReadsTheGivenEnvironmentOnly) {
  struct Case {
    Environment env;
    bool expected;
  };
  // Only "TRUE" and "1" switch the HUD on. "yes" does not, and the value is not trimmed, so " 1"
  // stays off. An empty map is off, whatever the process environment holds.
  const std::vector<Case> cases = {
      {{{"PARLOWEN_ORB_HUD", "TRUE"}}, true}, {{{"PARLOWEN_ORB_HUD", "1"}}, true},
      {{{"PARLOWEN_ORB_HUD", "yes"}}, false}, {{{"PARLOWEN_ORB_HUD", " 1"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(OrbStatePolicy::isEnabled(c.env), c.expected);
}

TEST(OrbStatePolicyTests, StatesAndFlags) {
  // The wave scale is 1 for listening with either flag and 0 for processing and hidden.
  EXPECT_EQ(OrbStatePolicy::waveAmplitudeScale(OrbState::listening(true)), 1);
  EXPECT_EQ(OrbStatePolicy::waveAmplitudeScale(OrbState::listening(false)), 1);
  EXPECT_EQ(OrbStatePolicy::waveAmplitudeScale(OrbState::processing(true)), 0);
  EXPECT_EQ(OrbStatePolicy::waveAmplitudeScale(OrbState::hidden()), 0);
  // Beats between hues happen only in processing with its flag set, and never while listening.
  EXPECT_TRUE(OrbStatePolicy::throbBeatsBetweenHues(OrbState::processing(true)));
  EXPECT_FALSE(OrbStatePolicy::throbBeatsBetweenHues(OrbState::processing(false)));
  EXPECT_FALSE(OrbStatePolicy::throbBeatsBetweenHues(OrbState::listening(true)));
  EXPECT_NE(OrbState::listening(true), OrbState::listening(false));
  EXPECT_NE(OrbState::listening(false), OrbState::processing(false));
  // The four cases fit a rule where the pill shows when either of the first two arguments is true
  // and the third is true.
  EXPECT_TRUE(OrbStatePolicy::shouldShowUndoPill(true, false, true));
  EXPECT_TRUE(OrbStatePolicy::shouldShowUndoPill(false, true, true));
  EXPECT_FALSE(OrbStatePolicy::shouldShowUndoPill(true, true, false));
  EXPECT_FALSE(OrbStatePolicy::shouldShowUndoPill(false, false, true));
  EXPECT_TRUE(OrbStatePolicy::visualDual(true, false));
  EXPECT_FALSE(OrbStatePolicy::visualDual(false, false));
  EXPECT_FALSE(OrbStatePolicy::allowsWaves(true));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(OrbStatePolicy::undoPillSize, (OrbSize{150, 30}));
}

}  // namespace
