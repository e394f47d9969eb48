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

}  // namespace parlowen::huddrawing
