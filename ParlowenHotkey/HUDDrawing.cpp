#include "ParlowenHotkey/HUDDrawing.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace parlowen::huddrawing {

double fract(double x) { return x - std::floor(x); }

double hueWrap(double h) {
  const double r = h - std::trunc(h);
  return r < 0 ? r + 1 : r;
}

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

Rect inset(Rect r, double dx, double dy) {
  return Rect{{r.origin.x + dx, r.origin.y + dy}, {r.size.width - 2 * dx, r.size.height - 2 * dy}};
}

Point center(Rect r) { return {r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2}; }

Path capsule(Rect r, double radius) {
  Path p;
  p.addRoundedRect(r, radius, radius);
  return p;
}

Path rectangle(Rect r) {
  Path p;
  p.addRect(r);
  return p;
}

Path circle(Point c, double radius) {
  Path p;
  p.addEllipse(Rect{{c.x - radius, c.y - radius}, {2 * radius, 2 * radius}});
  return p;
}

void gradientEnds(Rect r, double degrees, Point& start, Point& end) {
  const double a = degrees * std::numbers::pi / 180.0;
  const double dx = std::cos(a), dy = std::sin(a);
  const double reach = r.size.width / 2 * std::abs(dx) + r.size.height / 2 * std::abs(dy);
  const Point c = center(r);
  start = {c.x - dx * reach, c.y - dy * reach};
  end = {c.x + dx * reach, c.y + dy * reach};
}

Color blend(const Color& c, const Color& other, double fraction) {
  const double f = clamp01(fraction);
  return Color{c.red + (other.red - c.red) * f, c.green + (other.green - c.green) * f,
               c.blue + (other.blue - c.blue) * f, c.alpha + (other.alpha - c.alpha) * f};
}

HSB toHSB(const Color& c) {
  const double r = clamp01(c.red), g = clamp01(c.green), b = clamp01(c.blue);
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  const double delta = mx - mn;
  HSB out;
  out.brightness = mx;
  out.saturation = mx > 0 ? delta / mx : 0;
  out.alpha = c.alpha;
  if (delta > 0) {
    double h;
    if (mx == r) {
      h = (g - b) / delta;
    } else if (mx == g) {
      h = 2 + (b - r) / delta;
    } else {
      h = 4 + (r - g) / delta;
    }
    out.hue = fract(h / 6);
  }
  return out;
}

// The area a stroke of `width` with mitred joins covers along a closed
// polyline, as a filled outline: the outer offset loop and the inner one
// reversed. Filling it covers the same pixels as stroking, at a fraction of
// the cost (the stroker builds and merges a piece per segment and join, and
// the orb's rings are stroked twice a frame plus once for their shadow).
// Empty where the offset loops would fold back on themselves (a segment
// shorter than the corners' miters take from it) or a miter would be cut
// off: the caller strokes instead.
Path mitredOutline(const std::vector<Point>& loop, double width) {
  const size_t n = loop.size();
  if (n < 3) return {};
  const double half = width / 2;
  std::vector<Point> normal(n);  // unit normal of the segment from point i to i + 1
  std::vector<double> length(n);
  for (size_t i = 0; i < n; ++i) {
    const Point a = loop[i], b = loop[(i + 1) % n];
    const double dx = b.x - a.x, dy = b.y - a.y, l = std::hypot(dx, dy);
    if (!(l > 0)) return {};
    length[i] = l;
    normal[i] = {-dy / l, dx / l};
  }
  std::vector<Point> outer(n), inner(n);
  std::vector<double> retreat(n);  // how far point i's miter reaches along its segments
  for (size_t i = 0; i < n; ++i) {
    const Point n1 = normal[(i + n - 1) % n], n2 = normal[i];
    const double cosine = std::clamp(n1.x * n2.x + n1.y * n2.y, -1.0, 1.0);
    const double halfCos = std::sqrt((1 + cosine) / 2);  // cos of half the turn
    // Past cairo's default miter limit of 10 the join is bevelled.
    if (halfCos < 0.1) return {};
    double mx = n1.x + n2.x, my = n1.y + n2.y;
    const double ml = std::hypot(mx, my);
    mx /= ml;
    my /= ml;
    const double reach = half / halfCos;
    retreat[i] = half * std::sqrt(std::max(0.0, 1 - halfCos * halfCos)) / halfCos;
    outer[i] = {loop[i].x + mx * reach, loop[i].y + my * reach};
    inner[i] = {loop[i].x - mx * reach, loop[i].y - my * reach};
  }
  for (size_t i = 0; i < n; ++i)
    if (retreat[i] + retreat[(i + 1) % n] >= length[i]) return {};
  Path out;
  out.moveTo(outer[0]);
  for (size_t i = 1; i < n; ++i) out.lineTo(outer[i]);
  out.close();
  out.moveTo(inner[n - 1]);
  for (size_t i = n - 1; i-- > 0;) out.lineTo(inner[i]);
  out.close();
  return out;
}

// A circle's stroke of `width` as a filled ring: the outer circle and the
// inner one traced the other way.
Path circleOutline(Point c, double radius, double width) {
  Path out = circle(c, radius + width / 2);
  const double r = std::max(0.0, radius - width / 2), k = 0.5522847498 * r;
  out.moveTo({c.x + r, c.y});
  out.curveTo({c.x + r, c.y - k}, {c.x + k, c.y - r}, {c.x, c.y - r});
  out.curveTo({c.x - k, c.y - r}, {c.x - r, c.y - k}, {c.x - r, c.y});
  out.curveTo({c.x - r, c.y + k}, {c.x - k, c.y + r}, {c.x, c.y + r});
  out.curveTo({c.x + k, c.y + r}, {c.x + r, c.y + k}, {c.x + r, c.y});
  out.close();
  return out;
}
}  // namespace parlowen::huddrawing
