/*
 * Drives the real HUD on fakes through showHUD, hideHUD and renderHUDCaption, then checks the
 * resulting panel and subviews in the delegate's shell. A table covers panel size, which parts are
 * shown and their frames for each state, and computeHUDLayout is checked directly against a
 * measurer. Other tests cover panel reuse, the orb states that hide the glass, title-keyed
 * auto-hide timers, the undo pill, the motion timer, the caption window and backdrop capture. Each
 * test builds a fresh HUDRig. rig.advance moves the fake loop clock so that pending timers fire.
 */
#include "HUDFixtures.hpp"
#include "ParlowenHotkey/HUDLayout.hpp"
#include "ParlowenHotkey/PWLiquidGlassOverlayView.hpp"
#include "ParlowenHotkey/PWRefractedBackdropGlassView.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace parlowen;
using parlowen::testing::Call;
using parlowen::testing::HUDRig;
using platform::app::Rect;
using platform::app::Size;

namespace {

// Used both as the title and as the copy text, so the action toast must wrap it to three lines
// beside the button.
const std::string kThreeLines =
    "The quick brown fox jumps over the lazy dog while the band plays on into night";

// Frames are compared only when the matching shown flag is true; for hidden parts they are left
// empty.
struct LayoutCase {
  const char* name;
  std::string title, subtitle, state;
  std::optional<std::string> copyText, undoText;
  bool orbEnv;
  Size size;
  bool titleShown, buttonShown, signalShown;
  Rect label;   // checked when the title shows
  Rect button;  // checked when the button shows
  Rect signal;  // checked when the signal shows
};

// Toast: a 176-wide label at x 10 leaves 10 on each side of 196, and (28 − 14) / 2 gives y 7.
// Action toast: the button ends at 182 + 40 = 222, 10 short of 232; the label and button are
// centred as (58 − 45) / 2 = 6.5 and (58 − 22) / 2 = 18. The undo pill centres a 20-point button
// in 30.
std::vector<LayoutCase> layoutCases() {
  return {
      {"toast", "Pasted", "", "INFO", {}, {}, false, {196, 28}, true, false, false, {{10, 7}, {176, 14}}, {}, {}},
      // 27 characters a line at 6 points each in 166: three lines of 15 points.
      {"action toast", kThreeLines, "", "COPY", kThreeLines, {}, false, {232, 58}, true, true, false,
       {{10, 6.5}, {166, 45}}, {{182, 18}, {40, 22}}, {}},
      {"undo pill", "Structured", "", "UNDO", {}, std::string("Original"), false, {30, 30}, false, true, false, {},
       {{5, 5}, {20, 20}}, {}},
      {"undo without text is a toast", "Structured", "", "UNDO", {}, {}, false, {196, 28}, true, false, false,
       {{10, 7}, {176, 14}}, {}, {}},
      {"signal pill", "Listening", "", "REC", {}, {}, false, {96, 26}, false, false, true, {}, {}, {{0, 3}, {96, 20}}},
      {"orb", "Working", "", "WORK", {}, {}, true, {64, 64}, false, false, true, {}, {}, {{0, 0}, {64, 64}}},
      {"orb switch leaves toasts alone", "Pasted", "", "INFO", {}, {}, true, {196, 28}, true, false, false,
       {{10, 7}, {176, 14}}, {}, {}},
  };
}

}  // namespace

TEST(HUDPanel, LayoutTable) {
  for (const auto& c : layoutCases()) {
    SCOPED_TRACE(c.name);
    HUDRig rig;
    // The orb switch is set before the delegate is made and the HUD shown. Its last case shows
    // that it changes nothing for a toast.
    if (c.orbEnv) rig.fakes.environment->set("PARLOWEN_ORB_HUD", "1");
    const auto d = rig.make();
    d->showHUD(c.title, c.subtitle, c.state, PWTheme::mint, std::nullopt, std::nullopt, c.copyText, c.undoText);
    auto& panel = rig.panel();
    EXPECT_EQ(panel.frame().size, c.size);
    // Centred on the visible frame (0, 0, 1440, 875), 26 points up.
    EXPECT_EQ(panel.frame().origin, (platform::app::Point{720 - c.size.width / 2, 26}));
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(!d->shell.hudTitleLabel->hidden, c.titleShown);
    EXPECT_EQ(!d->shell.hudActionButton->hidden, c.buttonShown);
    EXPECT_EQ(!d->shell.hudSignalView->isHidden(), c.signalShown);
    if (c.titleShown) {
      EXPECT_EQ(d->shell.hudTitleLabel->placement, c.label);
    }
    if (c.buttonShown) {
      EXPECT_EQ(d->shell.hudActionButton->placement, c.button);
    }
    if (c.signalShown) {
      EXPECT_EQ(d->shell.hudSignalView->frame(), c.signal);
    }
    // The title is stored even where it is not shown.
    EXPECT_EQ(d->shell.hudTitleLabel->text, c.title);
    // Clicks reach the panel only while a button is armed.
    EXPECT_EQ(panel.options().ignoresMouseEvents, !(c.copyText || c.undoText));
  }
}

TEST(HUDPanel, ActionToastHeightFollowsTheMeasuredText) {
  HUDRig rig;
  // Raising the line height makes the label grow past the fixed three-line height of the table.
  rig.fakes.drawing->measurer.lineHeight = 1.21;  // 14.52 a line: raised to whole points
  const auto d = rig.make();
  const auto layout = computeHUDLayout(kThreeLines, "", "COPY", kThreeLines, std::nullopt, false,
                                       rig.fakes.drawing->measurer);
  // 3 × 14.52 = 43.56, raised to 44; H = 44 − 15 + 28.
  EXPECT_EQ(layout.size, (Size{232, 57}));
  // Both stay centred in the taller panel: (57 − 44) / 2 = 6.5 and (57 − 22) / 2 = 17.5.
  EXPECT_EQ(layout.labelFrame, (Rect{{10, 6.5}, {166, 44}}));
  EXPECT_EQ(layout.buttonFrame, (Rect{{182, 17.5}, {40, 22}}));
  // One short line stays at the toast's height; the button keeps its floor of 3.
  const auto one = computeHUDLayout("Hi", "", "COPY", std::string("Hi"), std::nullopt, false, rig.fakes.drawing->measurer);
  EXPECT_EQ(one.size, (Size{232, 28}));
  EXPECT_EQ(one.buttonFrame, (Rect{{182, 3}, {40, 22}}));
}

TEST(HUDPanel, DisplayTextJoinsTheSubtitleOutsideTheOrbStates) {
  HUDRig rig;
  const auto d = rig.make();
  d->showHUD("Copied", "Paste it anywhere.", "COPY", PWTheme::mint);
  // Outside the orb states the subtitle is joined to the title after a middle dot, and the
  // subtitle label keeps its text but stays hidden.
  EXPECT_EQ(d->shell.hudTitleLabel->text, "Copied \u00B7 Paste it anywhere.");
  EXPECT_EQ(d->shell.hudSubtitleLabel->text, "Paste it anywhere.");
  EXPECT_TRUE(d->shell.hudSubtitleLabel->hidden);
  EXPECT_EQ(d->shell.hudStateLabel->text, "COPY");
  // WORK is an orb state, so the subtitle is dropped from the title.
  d->showHUD("Working", "ignored", "WORK", PWTheme::cyan);
  EXPECT_EQ(d->shell.hudTitleLabel->text, "Working");
}

TEST(HUDPanel, BuiltOnceAndOnlyResized) {
  HUDRig rig;
  const auto d = rig.make();
  d->showHUD("One", "", "INFO", PWTheme::violet);
  const auto window = d->shell.hudWindow;
  const auto signal = d->shell.hudSignalView;
  d->showHUD("", "", "REC", PWTheme::cyan, 0.5);
  d->showHUD("Two", "", "COPY", PWTheme::mint, std::nullopt, std::nullopt, std::string("Two"));
  // Three calls in toast, REC and COPY states still produce one window and the same signal view.
  EXPECT_EQ(rig.fakes.windows->windows.size(), 1u);
  EXPECT_EQ(d->shell.hudWindow, window);
  EXPECT_EQ(d->shell.hudSignalView, signal);
  // The background follows the last (COPY) panel, and its radius is half of the 28-point height.
  EXPECT_EQ(d->shell.hudBackgroundView->placement, (Rect{{0, 0}, {232, 28}}));
  EXPECT_DOUBLE_EQ(d->shell.hudBackgroundView->cornerRadius, 14);
  EXPECT_EQ(d->shell.hudGlassOverlayView->frame(), (Rect{{0, 0}, {232, 28}}));
}

TEST(HUDPanel, OrbStatesShowTheSignalOnATransparentPanel) {
  HUDRig rig;
  const auto d = rig.make();
  d->showHUD("Note", "", "INFO", PWTheme::violet);
  EXPECT_FALSE(d->shell.hudBackgroundView->hidden);
  EXPECT_FALSE(d->shell.hudGlassOverlayView->isHidden());
  EXPECT_EQ(d->shell.hudGlassOverlayView->accent(), PWTheme::violet);
  EXPECT_FALSE(d->shell.hudGlassOverlayView->isCompact());
  // REC hides the background, the glass overlay and the refracted glass, leaving only the signal
  // on the transparent panel.
  d->showHUD("", "", "REC", PWTheme::cyan, 0.4);
  EXPECT_TRUE(d->shell.hudBackgroundView->hidden);
  EXPECT_TRUE(d->shell.hudGlassOverlayView->isHidden());
  EXPECT_TRUE(d->shell.hudRefractedGlassView->isHidden());
  EXPECT_DOUBLE_EQ(d->shell.hudSignalView->level, 0.4);
  // Each "REC" call advances the phase by 0.18; a missing level keeps the last.
  d->showHUD("", "", "REC", PWTheme::cyan);
  // Two REC calls at 0.18 each give 0.36.
  EXPECT_NEAR(d->shell.hudSignalView->phase, 0.36, 1e-12);
  EXPECT_DOUBLE_EQ(d->shell.hudSignalView->level, 0.4);
}

TEST(HUDPanel, AutoHideComparesTheTitleEvenInOrbStates) {
  HUDRig rig;
  const auto d = rig.make();
  // The title label is hidden in REC, but the auto-hide still checks the stored title "Listening".
  d->showHUD("Listening", "", "REC", PWTheme::cyan, 0.3, 1.0);
  EXPECT_TRUE(d->shell.hudTitleLabel->hidden);
  // The hide fires at exactly one second: the panel is still up at 0.99 and gone after 0.01 more.
  rig.advance(0.99);
  EXPECT_TRUE(rig.panel().isVisible());
  rig.advance(0.01);
  EXPECT_FALSE(rig.panel().isVisible());
}

TEST(HUDPanel, AnEarlierAutoHideLeavesALaterDifferentHUDUp) {
  HUDRig rig;
  const auto d = rig.make();
  d->showHUD("First", "", "INFO", PWTheme::violet, std::nullopt, 1.0);
  rig.advance(0.5);
  // When the first timer fires, the title is "Second", so the panel stays up.
  d->showHUD("Second", "", "INFO", PWTheme::violet);
  rig.advance(2);
  EXPECT_TRUE(rig.panel().isVisible());
  EXPECT_EQ(d->shell.hudTitleLabel->text, "Second");
  // The same text again does not cancel it.
  d->showHUD("Third", "", "INFO", PWTheme::violet, std::nullopt, 1.0);
  // The timer compares only the title, so a second "Third" in another state and without its own
  // hide is still hidden one second later.
  d->showHUD("Third", "", "FAIL", PWTheme::coral);
  rig.advance(1);
  EXPECT_FALSE(rig.panel().isVisible());
}

TEST(HUDPanel, UndoPillPulsesInTheAccentAndHideStopsIt) {
  HUDRig rig;
  const auto d = rig.make();
  d->showHUD("Structured", "", "UNDO", PWTheme::mint, std::nullopt, std::nullopt, std::nullopt,
             std::string("Original text"), 77, "com.example.editor");
  const auto& button = *d->shell.hudActionButton;
  EXPECT_EQ(button.title, "\u21B6");
  EXPECT_TRUE(button.pulsing);
  EXPECT_DOUBLE_EQ(button.cornerRadius, 10);
  EXPECT_EQ(button.backgroundColor, PWTheme::ink.withAlpha(0.56));
  EXPECT_EQ(button.borderColor, PWTheme::mint.withAlpha(0.92));
  EXPECT_DOUBLE_EQ(button.borderWidth, 1.25);
  EXPECT_EQ(button.titleColor, PWTheme::textOnInk);
  ASSERT_TRUE(d->shell.hudMotionTimer);  // the undo pill animates
  // Hiding clears the undo text, PID and bundle ID, stops the pulse and drops the motion timer.
  d->hideHUD();
  EXPECT_FALSE(button.pulsing);
  EXPECT_FALSE(d->shell.hudMotionTimer);
  EXPECT_FALSE(d->shell.hudUndoText);
  EXPECT_FALSE(d->shell.hudUndoTargetPID);
  EXPECT_EQ(d->shell.hudUndoTargetBundleID, "");
  EXPECT_FALSE(rig.panel().isVisible());
}

TEST(HUDPanel, MotionTimerAdvancesThePhaseAtTheIntervalReadWhenItStarts) {
  HUDRig rig;
  const auto d = rig.make();
  d->shell.hudMotionSpeed = 0.3;
  d->shell.hudMotionFrameInterval = 0.1;
  d->showHUD("", "", "WORK", PWTheme::cyan);
  d->shell.hudMotionFrameInterval = 0.06;  // read only at the start
  rig.advance(0.25);
  // With the interval read as 0.1, 0.25 s gives two ticks of 0.3, so 0.6. Had 0.06 been used, four
  // ticks would give 1.2.
  EXPECT_NEAR(d->shell.hudSignalView->phase, 0.6, 1e-9);
  // Another WORK keeps the running timer; a toast stops it.
  d->showHUD("", "", "WORK", PWTheme::cyan);
  rig.advance(0.1);
  // The running timer keeps its schedule: its third tick at 0.3 s brings the phase to 0.9.
  EXPECT_NEAR(d->shell.hudSignalView->phase, 0.9, 1e-9);
  d->showHUD("Done", "", "INFO", PWTheme::mint);
  rig.advance(1);
  // After the toast the phase stays at 0.9 because the timer is gone.
  EXPECT_NEAR(d->shell.hudSignalView->phase, 0.9, 1e-9);
  EXPECT_FALSE(d->shell.hudMotionTimer);
}

TEST(HUDPanel, CaptionFloatsAboveTheHUDAndBlankHidesIt) {
  HUDRig rig;
  const auto d = rig.make();
  d->renderHUDCaption("hello there");
  auto& caption = static_cast<platform::app::StateWindow&>(*d->shell.hudCaptionWindow);
  // No HUD panel yet: 64 stands in for its height.
  EXPECT_EQ(caption.frame(), (Rect{{510, 26 + 64 + 8}, {420, 26}}));
  EXPECT_TRUE(caption.isVisible());
  d->showHUD("", "", "REC", PWTheme::cyan, 0.3);
  d->renderHUDCaption("  hello there again ");
  // With the 26-high REC pill shown, y = 26 + 26 + 8 = 60.
  EXPECT_EQ(caption.frame().origin.y, 26 + 26 + 8);
  EXPECT_EQ(d->shell.hudCaptionLabel->text, "  hello there again ");
  // Untrimmed text is shown as given, but whitespace-only text hides the window and clears the
  // label.
  d->renderHUDCaption(" \n\t");
  EXPECT_FALSE(caption.isVisible());
  EXPECT_EQ(d->shell.hudCaptionLabel->text, "");
  // The panel and the caption window are the only two windows; further captions reuse the caption
  // window.
  EXPECT_EQ(rig.fakes.windows->windows.size(), 2u);
}

TEST(HUDPanel, NoScreenUsesTheDefaultRectangle) {
  HUDRig rig;
  rig.fakes.desktop->workspace().screenList.clear();
  const auto d = rig.make();
  d->showHUD("Note", "", "INFO", PWTheme::violet);
  // With no screen the origin matches the toast case on the test screen, 622 by 26.
  EXPECT_EQ(rig.panel().frame().origin, (platform::app::Point{720 - 98, 26}));
}

TEST(HUDPanel, RefractionCapturesOncePerKeyAndNeverForTinyPanels) {
  HUDRig rig;
  auto& workspace = rig.fakes.desktop->workspace();
  workspace.screenCaptureAccess = true;
  const auto d = rig.make(/*refraction=*/true);
  d->showHUD("Note", "", "INFO", PWTheme::violet);
  // The second identical call yields the same key, so no second capture is taken.
  d->showHUD("Note", "", "INFO", PWTheme::violet);
  ASSERT_EQ(workspace.captures.size(), 1u);
  EXPECT_EQ(workspace.captures[0].first, rig.panel().frame());
  // The key combines the state, the panel size, the origin and the layout kind.
  EXPECT_EQ(*d->shell.hudBackdropCaptureKey, "INFO|196x28|622|26|toast");
  // A tiny panel never asks for an image.
  auto& refracted = *d->shell.hudRefractedGlassView;
  auto tiny = rig.fakes.windows->makeWindow(platform::app::WindowOptions{
      platform::app::WindowOptions::Style::panel, "", {12, 12}, std::nullopt, platform::app::WindowLevel::floating,
      true});
  // A 12 × 12 window is refused before any capture and leaves the view without a backdrop.
  EXPECT_FALSE(refracted.refreshBackdrop(*tiny, PWTheme::cyan, true));
  EXPECT_EQ(workspace.captures.size(), 1u);
  EXPECT_FALSE(refracted.hasBackdrop);
  // Without the permission nothing is captured either, and the glass stays.
  workspace.screenCaptureAccess = false;
  // Without capture access the HUD still shows, and the plain glass background stays visible.
  d->showHUD("Other", "", "FAIL", PWTheme::coral);
  EXPECT_EQ(workspace.captures.size(), 1u);
  EXPECT_FALSE(d->shell.hudBackgroundView->hidden);
}
