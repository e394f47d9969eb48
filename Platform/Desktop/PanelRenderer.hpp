#pragma once

#include "Platform/App/ViewLayout.hpp"

#include <memory>
#include <optional>
#include <vector>

struct _cairo;

namespace platform::desktop {

using platform::app::layoutTree;
using platform::app::PlacedView;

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
