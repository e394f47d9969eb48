/*
 * Builds colours from hue, saturation and brightness, and builds paths as lists of move, line,
 * cubic curve and close elements. The rectangle, rounded-rectangle and ellipse helpers only append
 * elements through moveTo, lineTo, curveTo and close, so one path can hold several subpaths, each
 * begun by a move.
 */
#include "Platform/App/Drawing.hpp"

#include <algorithm>
#include <cmath>

namespace platform::app {

Color Color::hsb(double hue, double saturation, double brightness, double alpha) {
  // Wraps the hue into [0, 1): 1.25 becomes 0.25 and -0.25 becomes 0.75.
  double h = hue - std::floor(hue);
  const double s = std::clamp(saturation, 0.0, 1.0);
  const double v = std::clamp(brightness, 0.0, 1.0);
  h *= 6;
  // The % 6 matters when a tiny negative hue such as -1e-20 wraps to exactly 1.0; h is then 6, and
  // this maps it back to sector 0 (red).
  const int sector = static_cast<int>(std::floor(h)) % 6;
  const double f = h - std::floor(h);
  const double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
  // Example: hue 0.5, saturation 1, brightness 1 gives h = 3, sector 3, f = 0, so p = 0 and q = 1,
  // which returns {0, 1, 1} (cyan).
  switch (sector) {
    case 0: return {v, t, p, alpha};
    case 1: return {q, v, p, alpha};
    case 2: return {p, v, t, alpha};
    case 3: return {p, q, v, alpha};
    case 4: return {t, p, v, alpha};
    default: return {v, p, q, alpha};
  }
}

// Each element stores three points; a move, line or close only sets the slots it needs, and the
// rest stay default.
void Path::moveTo(Point p) { elements_.push_back({Verb::move, {p, {}, {}}}); }
void Path::lineTo(Point p) { elements_.push_back({Verb::line, {p, {}, {}}}); }
void Path::curveTo(Point c1, Point c2, Point end) { elements_.push_back({Verb::curve, {c1, c2, end}}); }
void Path::close() { elements_.push_back({Verb::close, {}}); }

// Appends the corners in the order (minX, minY), (maxX, minY), (maxX, maxY), (minX, maxY), then
// closes the subpath.
void Path::addRect(Rect r) {
  moveTo(r.origin);
  lineTo({r.maxX(), r.minY()});
  lineTo({r.maxX(), r.maxY()});
  lineTo({r.minX(), r.maxY()});
  close();
}

void Path::addRoundedRect(Rect r, double rx, double ry) {
  // Limits each radius to half its side: rx 10 on a 12-wide rect becomes 6. A zero or negative
  // radius on either axis falls back to a square-cornered rectangle.
  rx = std::clamp(rx, 0.0, r.size.width / 2);
  ry = std::clamp(ry, 0.0, r.size.height / 2);
  if (rx <= 0 || ry <= 0) {
    addRect(r);
    return;
  }
  // Quarter ellipses as cubic curves (control distance 0.5523 of the radius).
  const double k = 0.5522847498;
  const double x0 = r.minX(), y0 = r.minY(), x1 = r.maxX(), y1 = r.maxY();
  // Starts just past the (minX, minY) corner and goes along the minY edge to maxX, with one
  // quarter curve at each corner.
  moveTo({x0 + rx, y0});
  lineTo({x1 - rx, y0});
  curveTo({x1 - rx + k * rx, y0}, {x1, y0 + ry - k * ry}, {x1, y0 + ry});
  lineTo({x1, y1 - ry});
  curveTo({x1, y1 - ry + k * ry}, {x1 - rx + k * rx, y1}, {x1 - rx, y1});
  lineTo({x0 + rx, y1});
  curveTo({x0 + rx - k * rx, y1}, {x0, y1 - ry + k * ry}, {x0, y1 - ry});
  lineTo({x0, y0 + ry});
  curveTo({x0, y0 + ry - k * ry}, {x0 + rx - k * rx, y0}, {x0 + rx, y0});
  close();
}

// Starts at the point with the largest x and adds four quarter curves through the maxY point, the
// leftmost point and the minY point, then returns to the start.
void Path::addEllipse(Rect in) {
  const double k = 0.5522847498;
  const double cx = in.origin.x + in.size.width / 2, cy = in.origin.y + in.size.height / 2;
  const double rx = in.size.width / 2, ry = in.size.height / 2;
  moveTo({cx + rx, cy});
  curveTo({cx + rx, cy + k * ry}, {cx + k * rx, cy + ry}, {cx, cy + ry});
  curveTo({cx - k * rx, cy + ry}, {cx - rx, cy + k * ry}, {cx - rx, cy});
  curveTo({cx - rx, cy - k * ry}, {cx - k * rx, cy - ry}, {cx, cy - ry});
  curveTo({cx + k * rx, cy - ry}, {cx + rx, cy - k * ry}, {cx + rx, cy});
  close();
}

}  // namespace platform::app
