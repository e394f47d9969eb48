/*
 * Turns one HUD request into a panel shape and fixed frames for its parts. The kind is picked
 * first, from the state string, the optional copy and undo texts and the orb preference. That
 * choice sets the panel size and the signal frame. Only the action toast measures its text,
 * growing its height to fit. The label and button frames are then derived from the final width and
 * height.
 */
#include "ParlowenHotkey/HUDLayout.hpp"

#include <algorithm>
#include <cmath>

namespace parlowen {

using platform::app::Rect;

platform::app::Font hudTitleFont() { return platform::app::Font{12, platform::app::Font::Weight::medium}; }

HUDLayout computeHUDLayout(const std::string& title, const std::string& subtitle, const std::string& state,
                           const std::optional<std::string>& copyText, const std::optional<std::string>& undoText,
                           bool orbMode, const platform::app::TextMeasurer& measurer) {
  HUDLayout l;
  // The orb states are matched exactly, case included; any other string falls through to the later
  // kinds.
  l.orbState = state == "REC" || state == "WORK";
  l.undoPill = state == "UNDO" && undoText.has_value();
  l.hasAction = copyText.has_value() || undoText.has_value();
  // For example, title "Done" with subtitle "3 words" gives "Done · 3 words" outside the orb
  // states.
  l.displayText = l.orbState || subtitle.empty() ? title : title + " \u00B7 " + subtitle;

  double W = 196, H = 28;
  double labelY = 7, labelHeight = 14;
  // The branch order sets precedence: an orb state beats an undo pill, which beats a plain action
  // toast.
  if (l.orbState && orbMode) {
    l.kind = HUDLayoutKind::orb;
    W = 64;
    H = 64;
    l.signalFrame = Rect{{0, 0}, {64, 64}};
  } else if (l.orbState) {
    l.kind = HUDLayoutKind::signalPill;
    W = 96;
    H = 26;
    l.signalFrame = Rect{{0, 3}, {96, 20}};
  } else if (l.undoPill) {
    l.kind = HUDLayoutKind::undoPill;
    W = 30;
    H = 30;
  } else if (l.hasAction) {
    l.kind = HUDLayoutKind::actionToast;
    W = 232;
    // 232 − 66 = 166, the same width the label is given below, so the measured height matches the
    // drawn text.
    const double textWidth = std::max(W - 66, 40.0);
    const double T = std::ceil(measurer.height(l.displayText, hudTitleFont(), textWidth));
    // A text up to 15 points high keeps H at 28. With T = 31, H = 16 + 28 = 44 and labelY = (44 −
    // 31) / 2 = 6.5.
    H = std::max(T - 15, 0.0) + 28;
    labelY = std::max((H - T) / 2, 0.0);
    labelHeight = T;
  } else {
    l.kind = HUDLayoutKind::toast;
  }
  l.size = {W, H};
  if (l.kind != HUDLayoutKind::orb && l.kind != HUDLayoutKind::signalPill) {
    // Unseen outside the orb states.
    l.signalFrame = Rect{{18, 8}, {W - 36, 28}};
  }

  double labelWidth = W - 20;
  if (l.kind == HUDLayoutKind::actionToast) {
    labelWidth = 166;
  } else if (l.hasAction) {
    labelWidth = W - 66;
  }
  l.labelFrame = Rect{{10, labelY}, {labelWidth, labelHeight}};

  if (l.kind == HUDLayoutKind::undoPill) {
    l.buttonFrame = Rect{{5, 5}, {W - 10, H - 10}};
  } else {
    const double buttonHeight = l.kind == HUDLayoutKind::actionToast ? 22 : 19;
    // The button sits 10 points from the right edge and is centred vertically, but never lower
    // than 3. A 28-point toast puts the 19-point button at y 4.5.
    l.buttonFrame = Rect{{W - 50, std::max((H - buttonHeight) / 2, 3.0)}, {40, buttonHeight}};
  }
  return l;
}

}  // namespace parlowen
