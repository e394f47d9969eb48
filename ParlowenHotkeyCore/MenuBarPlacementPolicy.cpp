/*
 * Judges from an observed status item and its screen whether the item can actually be seen, and
 * words each verdict for diagnostics. `audit` applies its checks in a fixed order and the first
 * that fails decides, so an item that is both hidden and off screen reports hidden. The verdict's
 * payload is a variant holding a frame, a width, or a frame with the notch range; its accessors
 * return absent when the kind carries a different payload. `seedPosition` and `defaultsKey` give a
 * starting position and the preferences key under which it can be stored before the item is
 * created.
 */
#include "ParlowenHotkeyCore/MenuBarPlacementPolicy.hpp"

#include "Platform/Core/NumberText.hpp"

namespace parlowen {

namespace numtext = platform::numtext;

std::optional<MenuBarPlacementPolicy::Rect> MenuBarPlacementPolicy::Verdict::frame() const {
  if (const auto* rect = std::get_if<Rect>(&payload_)) return *rect;
  if (const auto* pair = std::get_if<std::pair<Rect, ClosedRange>>(&payload_)) return pair->first;
  return std::nullopt;
}

std::optional<double> MenuBarPlacementPolicy::Verdict::width() const {
  if (const auto* width = std::get_if<double>(&payload_)) return *width;
  return std::nullopt;
}

std::optional<MenuBarPlacementPolicy::ClosedRange> MenuBarPlacementPolicy::Verdict::notch() const {
  if (const auto* pair = std::get_if<std::pair<Rect, ClosedRange>>(&payload_)) return pair->second;
  return std::nullopt;
}

std::string MenuBarPlacementPolicy::defaultsKey(std::string_view autosaveName) {
  return "NSStatusItem Preferred Position " + std::string(autosaveName);
}

double MenuBarPlacementPolicy::seedPosition(const ScreenGeometry& screen) {
  // With a notch, 32 points past its upper edge; otherwise three quarters across, e.g. 1134 on a
  // screen 1512 wide.
  if (screen.notch) return screen.notch->upper + 32;
  return 0.75 * screen.frame.width;
}

MenuBarPlacementPolicy::Verdict MenuBarPlacementPolicy::audit(const Observation& observation,
                                                              const ScreenGeometry& screen) {
  if (!observation.exists) return Verdict::missing();
  if (!observation.hasImage && observation.title.empty()) return Verdict::blankContent();
  if (!observation.isVisibleFlag) return Verdict::hiddenFlag();
  // A missing, zero or negative extent is reported as not placed before the width threshold is
  // tried.
  if (!observation.itemFrame || observation.itemFrame->width <= 0 || observation.itemFrame->height <= 0) {
    return Verdict::notPlaced();
  }
  const Rect& frame = *observation.itemFrame;
  // A positive width under `minimumVisibleWidth` still counts as invisible.
  if (frame.width < minimumVisibleWidth) return Verdict::zeroWidth(frame.width);
  // Any part outside the screen's horizontal span counts; the vertical position is not checked.
  if (frame.minX() < screen.frame.minX() || frame.maxX() > screen.frame.maxX()) {
    return Verdict::offScreen(frame);
  }
  // Strict comparisons: a frame that only touches the notch's range, e.g. minX equal to its upper
  // bound, is not behind it.
  if (screen.notch && frame.minX() < screen.notch->upper && screen.notch->lower < frame.maxX()) {
    return Verdict::behindNotch(frame, *screen.notch);
  }
  return Verdict::visible(frame);
}

namespace {
std::string rectText(const MenuBarPlacementPolicy::Rect& r) {
  return numtext::format("x=%.1f..%.1f w=%.1f y=%.1f", r.minX(), r.maxX(), r.width, r.minY());
}
}  // namespace

std::string MenuBarPlacementPolicy::message(const Verdict& verdict) {
  // Each case dereferences the accessor matching its kind, relying on `audit`'s verdicts carrying
  // that payload.
  switch (verdict.kind()) {
    case Verdict::Kind::visible:
      return "visible: " + rectText(*verdict.frame());
    case Verdict::Kind::zeroWidth:
      return numtext::format(
          "ZERO WIDTH: rendered %.1fpt, below the %.1fpt minimum. macOS dropped the content. This is the "
          "R-083 shape.",
          *verdict.width(), minimumVisibleWidth);
    case Verdict::Kind::offScreen:
      return "OFF SCREEN: " + rectText(*verdict.frame()) + " falls outside the display.";
    case Verdict::Kind::behindNotch: {
      const ClosedRange notch = *verdict.notch();
      return numtext::format(
          "BEHIND THE NOTCH: %s overlaps the camera housing [%.1f..%.1f]. The item is drawn perfectly and "
          "CANNOT BE SEEN. This is the R-083b/R-126 shape -- seed \"NSStatusItem Preferred Position "
          "<autosave>\" before creating it.",
          rectText(*verdict.frame()).c_str(), notch.lower, notch.upper);
    }
    case Verdict::Kind::missing:
      return "NO STATUS ITEM: no item, button or window. It was never created, or it was created and never "
             "retained so ARC freed it.";
    case Verdict::Kind::blankContent:
      return "BLANK CONTENT: button.image is nil AND button.title is empty, so the item occupies the menu "
             "bar and draws nothing. This is the R-083 shape.";
    case Verdict::Kind::notPlaced:
      return "NOT PLACED: the item's window has no extent. Re-measure on a later runloop turn before "
             "concluding.";
    case Verdict::Kind::hiddenFlag:
      return "HIDDEN: NSStatusItem.isVisible is false. The item was removed (a Cmd-drag off the bar with "
             ".removalAllowed) and macOS remembers that.";
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

}  // namespace parlowen
