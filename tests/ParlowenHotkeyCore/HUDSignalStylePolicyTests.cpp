#include "ParlowenHotkeyCore/HUDSignalStylePolicy.hpp"

#include <gtest/gtest.h>

using namespace parlowen;
using H = HUDSignalStylePolicy;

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
  for (const auto& [route, expected] : cases) EXPECT_EQ(H::isDualLanguageRoute(route), expected) << route;
  EXPECT_EQ(H::dualLanguageRoutes().size(), 3u);
}

TEST(HUDSignalStylePolicyTests, StateWordsAndToastHeight) {
  EXPECT_TRUE(H::isVisualOnlyState("REC"));
  EXPECT_TRUE(H::isVisualOnlyState("WORK"));
  EXPECT_FALSE(H::isVisualOnlyState("rec"));
  EXPECT_TRUE(H::usesGlassBackground("rec"));
  EXPECT_TRUE(H::usesGlassBackground(""));
  EXPECT_FALSE(H::usesGlassBackground("WORK"));
  EXPECT_TRUE(H::isUndoState("UNDO"));
  EXPECT_FALSE(H::isUndoState("undo"));
  EXPECT_EQ(H::copyToastHeight(10, 15), 28);
  EXPECT_EQ(H::copyToastHeight(45, 15), 58);
  EXPECT_NEAR(H::audioBarCount * H::audioBarWidth + (H::audioBarCount - 1) * H::audioBarGap,
              H::audioWaveVisualWidth, 1e-9);
}

}  // namespace
