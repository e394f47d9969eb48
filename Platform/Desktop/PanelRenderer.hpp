#pragma once

#include "Platform/App/Views.hpp"

#include <memory>
#include <optional>
#include <vector>

struct _cairo;

namespace platform::desktop {

/// Where each shown view of a tree lies in its window (points, origin at the
/// bottom left): the root fills the window, a box's content its insets,
/// stacks their parts at their fitting sizes from the top or the left;
/// views with a placement, and custom views at their frame, sit at that
/// rectangle of their parent and take no part in its layout.
struct PlacedView {
  std::shared_ptr<platform::app::View> view;
  platform::app::Rect frame;
};
std::vector<PlacedView> layoutTree(const std::shared_ptr<platform::app::View>& root, platform::app::Size window,
                                   const platform::app::TextMeasurer& measurer);

/// Draws a laid-out tree on `cr` (top-left origin, one unit a point): box
/// backgrounds, custom views through a canvas, labels and buttons through
/// Pango. `pulse` (0…1) is the emphasis of pulsing buttons now.
void drawTree(_cairo* cr, const std::vector<PlacedView>& placed, platform::app::Size window, double pulse);

/// The button that a click at `point` (window points, origin bottom left)
/// hits: the top-most shown, enabled button with an action; none otherwise.
std::shared_ptr<platform::app::Button> buttonAt(const std::vector<PlacedView>& placed, platform::app::Point point);

/// Whether a shown button of the tree pulses.
bool anyPulsing(const std::vector<PlacedView>& placed);

/// The pulse emphasis at `seconds`: eased back and forth every 0.95 s.
double pulseAt(double seconds);

}  // namespace platform::desktop
