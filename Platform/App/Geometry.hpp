#pragma once

#include <cstdint>

namespace platform::app {

/// Screen and view geometry in points. Screen rectangles have their origin at
/// the bottom left of the primary screen and y grows upwards; the desktop
/// backends convert from their top-left coordinates.
struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  Point origin;
  Size size;

  double minX() const { return origin.x; }
  double minY() const { return origin.y; }
  double maxX() const { return origin.x + size.width; }
  double maxY() const { return origin.y + size.height; }
  bool operator==(const Rect&) const = default;
};

/// A text range in UTF-16 code units, as text fields report selections.
struct TextRange16 {
  int64_t location = 0;
  int64_t length = 0;
  bool operator==(const TextRange16&) const = default;
};

}  // namespace platform::app
