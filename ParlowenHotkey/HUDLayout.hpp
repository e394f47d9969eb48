#pragma once

#include "Platform/App/Drawing.hpp"

#include <optional>
#include <string>

namespace parlowen {

/// The HUD panel's shapes.
enum class HUDLayoutKind { orb, signalPill, undoPill, toast, actionToast };

/// Where everything of one HUD goes, in points, origin at the panel's lower left.
struct HUDLayout {
  HUDLayoutKind kind = HUDLayoutKind::toast;
  platform::app::Size size;
  /// The title alone in an orb state or with an empty subtitle, else
  /// "title · subtitle".
  std::string displayText;
  bool orbState = false;   ///< "REC" or "WORK"
  bool undoPill = false;   ///< "UNDO" with an undo text
  bool hasAction = false;  ///< a copy or undo text is given
  platform::app::Rect signalFrame;
  platform::app::Rect labelFrame;
  platform::app::Rect buttonFrame;
  bool operator==(const HUDLayout&) const = default;
};

/// The layout for one `showHUD` call. `orbMode` (PARLOWEN_ORB_HUD) only
/// counts in an orb state. The action toast's text is measured in the
/// medium system font of 12 points at a width of 166 and raised to the next
/// whole point.
HUDLayout computeHUDLayout(const std::string& title, const std::string& subtitle, const std::string& state,
                           const std::optional<std::string>& copyText, const std::optional<std::string>& undoText,
                           bool orbMode, const platform::app::TextMeasurer& measurer);

/// The font of the HUD's text line.
platform::app::Font hudTitleFont();

}  // namespace parlowen
