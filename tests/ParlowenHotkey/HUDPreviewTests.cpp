/*
 * Tests that drive AppDelegate::runHUDPreview through HUDRig by setting PARLOWEN_HUD_PREVIEW_STATE
 * and PARLOWEN_HUD_PREVIEW_SECONDS. They then read the delegate's shell fields, the panel frame,
 * the fake pasteboard and the fake loop. rig.advance moves the fake clock, so the motion and quit
 * timers fire at exact times. Each case builds its own rig, so no HUD state carries from one case
 * to the next.
 */
#include "HUDFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace parlowen;
using parlowen::testing::HUDRig;

namespace {

// One row of expected preview output for a state value; accent and variant are checked on both the
// shell and the signal view.
struct PreviewCase {
  std::string stateValue;
  std::string tag;
  platform::app::Color accent;
  double colorShift;
  int variant;
  double speed;
};

}  // namespace

TEST(HUDPreview, StateTable) {
  // "English" reads like "work" and "Hinglish" like "hindi", upper-case "TOAST" still gives COPY,
  // and an unmatched value such as "something" falls back to REC.
  const PreviewCase cases[] = {
      {"work", "WORK", PWTheme::cyan, 0.52, 0, 0.32},    {"English", "WORK", PWTheme::cyan, 0.52, 0, 0.32},
      {"hindi", "WORK", PWTheme::violet, 0.74, 8, 0.3},  {"Hinglish", "WORK", PWTheme::violet, 0.74, 8, 0.3},
      {"rec", "REC", PWTheme::cyan, 0.52, 0, 0.28},      {"something", "REC", PWTheme::cyan, 0.52, 0, 0.28},
      {"TOAST", "COPY", PWTheme::mint, 0.52, 0, 0.28},   {"undo", "UNDO", PWTheme::mint, 0.52, 0, 0.28},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stateValue);
    HUDRig rig;
    rig.fakes.environment->set("PARLOWEN_HUD_PREVIEW_STATE", c.stateValue);
    const auto d = rig.make();
    d->AppDelegate::runHUDPreview();
    ASSERT_TRUE(d->shell.hudWindow);
    EXPECT_EQ(d->shell.hudStateLabel->text, c.tag);
    EXPECT_DOUBLE_EQ(d->shell.hudColorShift, c.colorShift);
    EXPECT_EQ(d->shell.hudMotionVariant, c.variant);
    EXPECT_DOUBLE_EQ(d->shell.hudMotionSpeed, c.speed);
    // The preview pins the recipe seed to 0.5 whatever the state.
    EXPECT_DOUBLE_EQ(d->shell.hudRecipeSeed, 0.5);
    EXPECT_EQ(d->shell.hudSignalView->accent, c.accent);
    EXPECT_EQ(d->shell.hudSignalView->variant, c.variant);
    // A preview logs no events.
    EXPECT_TRUE(d->events.empty());
  }
}

TEST(HUDPreview, HinglishShowsTheVioletWorkingSignalWithVariantEight) {
  HUDRig rig;
  rig.fakes.environment->set("PARLOWEN_HUD_PREVIEW_STATE", "Hinglish");
  const auto d = rig.make();
  d->AppDelegate::runHUDPreview();
  EXPECT_FALSE(d->shell.hudSignalView->isHidden());
  EXPECT_EQ(d->shell.hudSignalView->state, "WORK");
  EXPECT_EQ(d->shell.hudSignalView->variant, 8);
  EXPECT_TRUE(d->shell.hudSignalView->orbDualLanguage);
  EXPECT_EQ(rig.panel().frame().size, (platform::app::Size{96, 26}));
  // The motion timer animates it.
  rig.advance(0.06 * 3);
  // Three 0.06 s motion ticks leave the phase at 0.9.
  EXPECT_NEAR(d->shell.hudSignalView->phase, 0.9, 1e-9);
}

TEST(HUDPreview, ToastCopiesThePreviewText) {
  HUDRig rig;
  rig.fakes.environment->set("PARLOWEN_HUD_PREVIEW_STATE", "toast");
  const auto d = rig.make();
  d->AppDelegate::runHUDPreview();
  // The toast panel is 232 wide, against 96×26 for the working signal.
  EXPECT_EQ(rig.panel().frame().size.width, 232);
  EXPECT_EQ(d->shell.hudTitleLabel->text, "Cursor not focused");
  // pressButton returns false when the panel has no "Copy" button, and the ASSERT then stops
  // before the pasteboard check.
  ASSERT_TRUE(platform::app::fake::FakeWindowServer::pressButton(rig.panel(), "Copy"));
  EXPECT_EQ(rig.fakes.desktop->pasteboard().string(), "Cursor not focused");
}

TEST(HUDPreview, QuitsAfterTheDurationWithAFloorOfTwoSeconds) {
  // "1" is raised to the 2 s floor, "3.5" is kept, and the unparseable "soon" falls back to 8 s.
  const std::pair<const char*, double> cases[] = {{"1", 2}, {"3.5", 3.5}, {"soon", 8}};
  for (const auto& [value, seconds] : cases) {
    SCOPED_TRACE(value);
    HUDRig rig;
    rig.fakes.environment->set("PARLOWEN_HUD_PREVIEW_SECONDS", value);
    const auto d = rig.make();
    d->AppDelegate::runHUDPreview();
    ASSERT_TRUE(d->shell.hudPreviewTimer);
    // Stopping 1 ms short and then stepping the last 1 ms pins the quit to exactly the duration.
    rig.advance(seconds - 0.001);
    EXPECT_FALSE(rig.fakes.loop->isTerminated());
    rig.advance(0.001);
    EXPECT_TRUE(rig.fakes.loop->isTerminated());
    // The timer field is cleared once it has fired.
    EXPECT_FALSE(d->shell.hudPreviewTimer);
  }
}

// With no state set the preview shows the recording signal, which starts at level 0.54.
TEST(HUDPreview, RecordingPreviewSwingsTheLevel) {
  HUDRig rig;
  const auto d = rig.make();
  d->AppDelegate::runHUDPreview();
  EXPECT_DOUBLE_EQ(d->shell.hudSignalView->level, 0.54);
  double lo = 1, hi = 0;
  for (int tick = 0; tick < 60; ++tick) {
    const double phase = d->shell.hudSignalView->phase;
    rig.advance(0.06);
    // The level comes from the phase before the tick, 0.44 + 0.15·(sin + 1), so it stays in
    // 0.44…0.74; the phase grows by 0.18 per 0.06 s tick, and 60 ticks cover 10.8 rad, more than
    // one full swing.
    EXPECT_NEAR(d->shell.hudSignalView->level, 0.44 + 0.15 * (std::sin(phase) + 1), 1e-12);
    EXPECT_NEAR(d->shell.hudSignalView->phase, phase + 0.18, 1e-9);
    lo = std::min(lo, d->shell.hudSignalView->level);
    hi = std::max(hi, d->shell.hudSignalView->level);
  }
  EXPECT_GE(lo, 0.44);
  EXPECT_LE(hi, 0.74);
  EXPECT_GT(hi - lo, 0.25);
}

TEST(HUDPreview, LaunchWithThePreviewSwitchRunsIt) {
  HUDRig rig;
  rig.fakes.environment->set("PARLOWEN_HUD_PREVIEW", "1");
  rig.fakes.environment->set("PARLOWEN_HUD_PREVIEW_STATE", "work");
  rig.fakes.environment->set("PARLOWEN_ORB_HUD", "1");
  AppGlobals globals = makeAppGlobals(rig.fakes.services());
  // The real delegate: the preview is its own.
  auto d = std::make_shared<AppDelegate>(rig.fakes.services(), globals, rig.root);
  d->random = rig.random;
  d->applicationDidFinishLaunching();
  ASSERT_TRUE(d->shell.hudWindow);
  // PARLOWEN_ORB_HUD makes the preview window the 64×64 orb.
  EXPECT_EQ(d->shell.hudWindow->frame().size, (platform::app::Size{64, 64}));
  // With no seconds set, the default 8 s quit applies.
  rig.advance(8);
  EXPECT_TRUE(rig.fakes.loop->isTerminated());
}
