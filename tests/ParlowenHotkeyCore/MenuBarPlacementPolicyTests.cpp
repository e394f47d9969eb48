/*
 * Pins down MenuBarPlacementPolicy's pure decisions about a status item: the defaults key, the
 * seed position, how audit turns one observation plus the screen geometry into a single verdict,
 * which verdicts count as visible or transient, and the diagnostic text for each verdict. The
 * audit table fixes the order of checks: absence first, then blank content ahead of the hidden
 * flag, then missing extent, minimum width, screen edges, and the notch last.
 */
#include "ParlowenHotkeyCore/MenuBarPlacementPolicy.hpp"

#include <gtest/gtest.h>

using namespace parlowen;
using P = MenuBarPlacementPolicy;
using Kind = P::Verdict::Kind;

namespace {

// Both screens are 1512 wide; only the second has a notch, spanning x 662 to 850.
const P::ScreenGeometry plainScreen{{0, 0, 1512, 982}, std::nullopt};
const P::ScreenGeometry notchedScreen{{0, 0, 1512, 982}, P::ClosedRange{662, 850}};

// Builds an observation marked present, visible and carrying an image by default, so each case
// changes only the field it tests.
P::Observation item(std::optional<P::Rect> frame, bool visible = true, bool image = true, std::string title = "") {
  return P::Observation{true, frame, visible, image, std::move(title)};
}

TEST(MenuBarPlacementPolicyTests, DefaultsKeyAndSeedPosition) {
  EXPECT_EQ(P::defaultsKey("main"), "NSStatusItem Preferred Position main");
  EXPECT_EQ(P::defaultsKey(""), "NSStatusItem Preferred Position ");
  // Seeds land at 1134 on the plain screen and at 882 on the notched one, which is right of the
  // notch end at 850.
  EXPECT_EQ(P::seedPosition(plainScreen), 1134);
  EXPECT_EQ(P::seedPosition(notchedScreen), 882);
  // A stored position of 0 still counts as set; only an absent value needs seeding.
  EXPECT_TRUE(P::needsSeed(std::nullopt));
  EXPECT_FALSE(P::needsSeed(0.0));
}

TEST(MenuBarPlacementPolicyTests, AuditTable) {
  struct Case {
    std::string name;
    P::Observation observation;
    P::ScreenGeometry screen;
    P::Verdict expected;
  };
  // Rect fields are x, y, width, height; x 900 to 924 clears both screen edges and lies right of
  // the notch.
  const P::Rect frame{900, 950, 24, 24};
  // Boundary rows: width 12 is the inclusive minimum, an item ending exactly at x 1512 or at the
  // notch start 662 is visible, and an item starting at the notch end 850 is also visible.
  const std::vector<Case> cases = {
      {"absent", P::Observation::absent(), plainScreen, P::Verdict::missing()},
      {"blank beats hidden", item(frame, false, false, ""), plainScreen, P::Verdict::blankContent()},
      {"title alone is content", item(frame, true, false, "P"), plainScreen, P::Verdict::visible(frame)},
      {"hidden flag", item(frame, false), plainScreen, P::Verdict::hiddenFlag()},
      {"no frame", item(std::nullopt), plainScreen, P::Verdict::notPlaced()},
      {"zero height", item(P::Rect{900, 950, 24, 0}), plainScreen, P::Verdict::notPlaced()},
      {"narrow", item(P::Rect{900, 950, 11.9, 24}), plainScreen, P::Verdict::zeroWidth(11.9)},
      {"exactly minimum", item(P::Rect{900, 950, 12, 24}), plainScreen, P::Verdict::visible({900, 950, 12, 24})},
      {"past right edge", item(P::Rect{1500, 950, 24, 24}), plainScreen, P::Verdict::offScreen({1500, 950, 24, 24})},
      {"ends at right edge", item(P::Rect{1488, 950, 24, 24}), plainScreen,
       P::Verdict::visible({1488, 950, 24, 24})},
      {"past left edge", item(P::Rect{-1, 950, 24, 24}), plainScreen, P::Verdict::offScreen({-1, 950, 24, 24})},
      {"behind notch", item(P::Rect{700, 950, 24, 24}), notchedScreen,
       P::Verdict::behindNotch({700, 950, 24, 24}, {662, 850})},
      {"touches notch start", item(P::Rect{638, 950, 24, 24}), notchedScreen,
       P::Verdict::visible({638, 950, 24, 24})},
      {"starts at notch end", item(P::Rect{850, 950, 24, 24}), notchedScreen,
       P::Verdict::visible({850, 950, 24, 24})},
      {"off screen wins over notch", item(P::Rect{-10, 950, 700, 24}), notchedScreen,
       P::Verdict::offScreen({-10, 950, 700, 24})},
  };
  for (const auto& c : cases) {
    // Every row shares one assertion, so the trace names the row that failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(P::audit(c.observation, c.screen), c.expected);
  }
}

TEST(MenuBarPlacementPolicyTests, VerdictProperties) {
  EXPECT_TRUE(P::Verdict::visible({}).isVisible());
  EXPECT_FALSE(P::Verdict::notPlaced().isVisible());
  EXPECT_TRUE(P::Verdict::notPlaced().isTransient());
  EXPECT_FALSE(P::Verdict::missing().isTransient());
  EXPECT_FALSE(P::Verdict::hiddenFlag().isTransient());
  // Only notPlaced is transient, and zeroWidth verdicts compare equal only when their measured
  // widths match.
  EXPECT_NE(P::Verdict::zeroWidth(1), P::Verdict::zeroWidth(2));
}

TEST(MenuBarPlacementPolicyTests, MessagesTable) {
  // Width 24.25 prints as 24.2 and the right edge 724.25 as 724.2, so every coordinate in a
  // message is formatted to one decimal place.
  const P::Rect frame{700, 950, 24.25, 24};
  const std::vector<std::pair<P::Verdict, std::string>> cases = {
      {P::Verdict::visible(frame), "visible: x=700.0..724.2 w=24.2 y=950.0"},
      {P::Verdict::zeroWidth(11.9),
       "ZERO WIDTH: rendered 11.9pt, below the 12.0pt minimum. macOS dropped the content. This is the R-083 shape."},
      {P::Verdict::offScreen(frame), "OFF SCREEN: x=700.0..724.2 w=24.2 y=950.0 falls outside the display."},
      {P::Verdict::behindNotch(frame, {662, 850}),
       "BEHIND THE NOTCH: x=700.0..724.2 w=24.2 y=950.0 overlaps the camera housing [662.0..850.0]. The item is "
       "drawn perfectly and CANNOT BE SEEN. This is the R-083b/R-126 shape -- seed \"NSStatusItem Preferred "
       "Position <autosave>\" before creating it."},
      {P::Verdict::missing(),
       "NO STATUS ITEM: no item, button or window. It was never created, or it was created and never retained so "
       "ARC freed it."},
      {P::Verdict::blankContent(),
       "BLANK CONTENT: button.image is nil AND button.title is empty, so the item occupies the menu bar and draws "
       "nothing. This is the R-083 shape."},
      {P::Verdict::notPlaced(),
       "NOT PLACED: the item's window has no extent. Re-measure on a later runloop turn before concluding."},
      {P::Verdict::hiddenFlag(),
       "HIDDEN: NSStatusItem.isVisible is false. The item was removed (a Cmd-drag off the bar with "
       ".removalAllowed) and macOS remembers that."},
  };
  for (const auto& [verdict, expected] : cases) EXPECT_EQ(P::message(verdict), expected);
}

}  // namespace
