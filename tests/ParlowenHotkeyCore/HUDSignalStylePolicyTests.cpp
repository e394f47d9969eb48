/*
 * Runs the HUD style policy through fixed expectations: which route strings count as
 * dual-language, which state words match only in capitals, how tall the copy toast gets, and
 * whether the audio bar constants add up to the wave's visual width.
 */
#include "ParlowenHotkeyCore/HUDSignalStylePolicy.hpp"

#include <gtest/gtest.h>

using namespace parlowen;
using Style = HUDSignalStylePolicy;

namespace {

TEST(HUDSignalStylePolicyTests, DualLanguageRoutesTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"  Hindi_Polish_Changed \n", true},
      {"hindi_polish_rejected", false},
      {"hindi_polish_error_timeout", false},
      {"APEX_EMPTY_ENGLISH_RESCUE", true},
      {"kestrow_local_mlx_inference", true},
      {"hindi_preflight_oriserve_apex", true},
      {"fast_server_native", false},
      {"", false},
      {"   ", false},
  };
  // The padded, mixed-case first row is expected to match, so routes are trimmed and compared
  // without case; blank routes never match.
  for (const auto& [route, expected] : cases) EXPECT_EQ(Style::isDualLanguageRoute(route), expected) << route;
  EXPECT_EQ(Style::dualLanguageRoutes().size(), 3u);
}

TEST(HUDSignalStylePolicyTests, StateWordsAndToastHeight) {
  EXPECT_TRUE(Style::isVisualOnlyState("REC"));
  EXPECT_TRUE(Style::isVisualOnlyState("WORK"));
  EXPECT_FALSE(Style::isVisualOnlyState("rec"));
  EXPECT_TRUE(Style::usesGlassBackground("rec"));
  EXPECT_TRUE(Style::usesGlassBackground(""));
  EXPECT_FALSE(Style::usesGlassBackground("WORK"));
  EXPECT_TRUE(Style::isUndoState("UNDO"));
  EXPECT_FALSE(Style::isUndoState("undo"));
  EXPECT_EQ(Style::copyToastHeight(10, 15), 28);
  EXPECT_EQ(Style::copyToastHeight(45, 15), 58);
  // The bars plus the gaps between them (one gap fewer than bars) must fill the visual width
  // exactly.
  EXPECT_NEAR(Style::audioBarCount * Style::audioBarWidth + (Style::audioBarCount - 1) * Style::audioBarGap,
              Style::audioWaveVisualWidth, 1e-9);
}

}  // namespace
