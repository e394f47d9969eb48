#pragma once

#include "Platform/App/DrawingService.hpp"

#include <string>
#include <vector>

namespace platform::app::fake {

/// A canvas that records what was drawn as short lines of text
/// ("fill rgba(1,0,0,1) path(5)", "stroke …", "save", "clip path(4)", …).
class RecordingCanvas final : public Canvas {
 public:
  explicit RecordingCanvas(Size size = {100, 100}) : size_(size) {}
  Size size() const override { return size_; }
  void save() override { ops.push_back("save"); }
  void restore() override { ops.push_back("restore"); }
  void fill(const Path& path, const Color& color) override;
  void stroke(const Path& path, const Color& color, const StrokeStyle& style) override;
  void fillLinearGradient(const Path& path, const std::vector<GradientStop>& stops, Point start, Point end) override;
  void fillRadialGradient(const Path& path, const std::vector<GradientStop>& stops, Point c0, double r0, Point c1,
                          double r1) override;
  void setShadow(const Shadow& shadow) override;
  void clip(const Path& path) override;
  void drawImage(const Image& image, Rect into, double opacity = 1) override;

  std::vector<std::string> ops;
  std::vector<Path> paths;  ///< every path filled, stroked or clipped, in order

 private:
  Size size_;
};

/// Text metrics without fonts: every character (code point) is
/// `characterWidth` × font size wide and a line is `lineHeight` × font size
/// high; words wrap greedily at the width, and a word longer than a line
/// breaks.
class FixedMetricsMeasurer final : public TextMeasurer {
 public:
  double characterWidth = 0.5;
  double lineHeight = 1.25;
  double height(const std::string& text, const Font& font, double width) const override;
  double width(const std::string& text, const Font& font) const override;
  /// The number of lines `text` takes at `width`.
  int lines(const std::string& text, const Font& font, double width) const;
};

/// Cairo canvases (headless, real) with fixed text metrics.
class FakeDrawingService final : public DrawingService {
 public:
  std::unique_ptr<BitmapCanvas> makeCanvas(Size size, double scale = 1) override {
    return std::make_unique<CairoCanvas>(size, scale);
  }
  const TextMeasurer& textMeasurer() const override { return measurer; }
  FixedMetricsMeasurer measurer;
};

}  // namespace platform::app::fake
