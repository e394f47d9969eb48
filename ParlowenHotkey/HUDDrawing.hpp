#pragma once
// Drawing arithmetic shared by the HUD's views.

#include "Platform/App/Drawing.hpp"

#include <vector>

namespace parlowen::huddrawing {

using platform::app::Color;
using platform::app::Path;
using platform::app::Point;
using platform::app::Rect;

/// x − floor(x).
double fract(double x);
/// h − trunc(h), plus 1 when negative: a hue wrapped into [0, 1).
double hueWrap(double h);
double clamp01(double x);
/// `r` grown (negative: shrunk) by `dx` left and right and `dy` top and bottom.
Rect inset(Rect r, double dx, double dy);
Point center(Rect r);
/// A rounded rectangle with both radii `radius`.
Path capsule(Rect r, double radius);
Path rectangle(Rect r);
Path circle(Point c, double radius);
/// The area a stroke of `width` with mitred joins covers along the closed
/// polyline `loop`, as an outline to fill (the outer offset loop and the
/// inner one reversed): the same pixels as the stroke at a fraction of its
/// cost. Empty where the offset loops would fold back or a miter would be
/// bevelled; stroke such a loop instead.
Path mitredOutline(const std::vector<Point>& loop, double width);
/// A circle's stroke of `width` as a ring to fill.
Path circleOutline(Point c, double radius, double width);
/// The two ends of a linear gradient drawn over `r` at `degrees` (0 points
/// right, counter-clockwise), far enough apart to cover every corner.
void gradientEnds(Rect r, double degrees, Point& start, Point& end);
/// Each component (alpha included) moved `fraction` of the way to `other`.
Color blend(const Color& c, const Color& other, double fraction);

struct HSB {
  double hue = 0, saturation = 0, brightness = 0, alpha = 1;
};
HSB toHSB(const Color& c);

}  // namespace parlowen::huddrawing
