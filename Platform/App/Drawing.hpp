#pragma once

#include "Platform/App/Geometry.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace platform::app {

/// A colour in RGB with alpha, components 0…1.
struct Color {
  double red = 0, green = 0, blue = 0, alpha = 1;
  static Color rgb(double r, double g, double b, double a = 1) { return {r, g, b, a}; }
  /// From hue, saturation and brightness (each 0…1, hue wrapping around).
  static Color hsb(double hue, double saturation, double brightness, double alpha = 1);
  Color withAlpha(double a) const { return {red, green, blue, a}; }
  bool operator==(const Color&) const = default;
};

/// A bitmap in 8-bit RGBA, rows from the top, not premultiplied.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  bool isTemplate = false;  ///< drawn in the interface's own tint, by its alpha only
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const Image&) const = default;
};

/// A path of straight lines and cubic curves, in the canvas's coordinates.
class Path {
 public:
  enum class Verb { move, line, curve, close };
  struct Element {
    Verb verb;
    Point points[3];  ///< line/move: [0]; curve: control 1, control 2, end
    bool operator==(const Element&) const = default;
  };

  void moveTo(Point p);
  void lineTo(Point p);
  void curveTo(Point control1, Point control2, Point end);
  void close();
  void addRect(Rect r);
  void addRoundedRect(Rect r, double radiusX, double radiusY);
  void addEllipse(Rect in);
  const std::vector<Element>& elements() const { return elements_; }
  bool empty() const { return elements_.empty(); }
  bool operator==(const Path&) const = default;

 private:
  std::vector<Element> elements_;
};

enum class LineCap { butt, round, square };
enum class LineJoin { miter, round, bevel };

struct StrokeStyle {
  double width = 1;
  LineCap cap = LineCap::butt;
  LineJoin join = LineJoin::miter;
  std::vector<double> dashes;  ///< on, off, … lengths; empty: solid
  double dashPhase = 0;
};

struct GradientStop {
  double location = 0;  ///< 0…1
  Color color;
};

struct Shadow {
  Size offset;
  double blurRadius = 0;
  Color color = Color::rgb(0, 0, 0, 0.33);
};

/// Somewhere to draw: origin at the bottom left, y upwards, in points.
/// State (clip, shadow) is kept until `restore` undoes it.
class Canvas {
 public:
  virtual ~Canvas() = default;
  virtual Size size() const = 0;
  virtual void save() = 0;
  virtual void restore() = 0;
  virtual void fill(const Path& path, const Color& color) = 0;
  virtual void stroke(const Path& path, const Color& color, const StrokeStyle& style) = 0;
  /// Fills `path` with a gradient along the line from `start` to `end`.
  virtual void fillLinearGradient(const Path& path, const std::vector<GradientStop>& stops, Point start, Point end) = 0;
  /// Fills `path` with a gradient between two circles.
  virtual void fillRadialGradient(const Path& path, const std::vector<GradientStop>& stops, Point startCenter,
                                  double startRadius, Point endCenter, double endRadius) = 0;
  /// Later fills and strokes cast this shadow (until `restore`).
  virtual void setShadow(const Shadow& shadow) = 0;
  /// Later drawing is limited to the inside of `path` too (until `restore`).
  virtual void clip(const Path& path) = 0;
  virtual void drawImage(const Image& image, Rect into, double opacity = 1) = 0;
};

/// A font as labels and measurements name it.
struct Font {
  double size = 13;
  enum class Weight { regular, medium, semibold, bold } weight = Weight::regular;
  bool monospace = false;
  bool operator==(const Font&) const = default;
};

/// Measures laid-out text.
class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  /// The height of `text` in `font` wrapped at `width` points (words wrap;
  /// a word longer than the width breaks); one line's height for an empty text.
  virtual double height(const std::string& text, const Font& font, double width) const = 0;
  /// The width of `text` on one line.
  virtual double width(const std::string& text, const Font& font) const = 0;
};

}  // namespace platform::app
