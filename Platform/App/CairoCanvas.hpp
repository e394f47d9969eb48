#pragma once

#include "Platform/App/Drawing.hpp"
#include "Platform/App/Views.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace platform::app {

/// A canvas over a bitmap, whose pixels can be read back or saved as PNG.
class BitmapCanvas : public Canvas {
 public:
  /// The pixels in RGBA, rows from the top.
  virtual Image image() const = 0;
  virtual std::vector<uint8_t> pngData() const = 0;
};

/// A headless canvas on a Cairo image surface: `size` points at `scale`
/// pixels per point, transparent at the start. Shadows are drawn with their
/// offset and colour; their blur is a bilinear spread about the blur radius
/// wide (not a Gaussian).
class CairoCanvas final : public BitmapCanvas {
 public:
  explicit CairoCanvas(Size size, double scale = 1);
  ~CairoCanvas() override;
  CairoCanvas(const CairoCanvas&) = delete;
  CairoCanvas& operator=(const CairoCanvas&) = delete;

  Size size() const override { return size_; }
  void save() override;
  void restore() override;
  void fill(const Path& path, const Color& color) override;
  void stroke(const Path& path, const Color& color, const StrokeStyle& style) override;
  void fillLinearGradient(const Path& path, const std::vector<GradientStop>& stops, Point start, Point end) override;
  void fillRadialGradient(const Path& path, const std::vector<GradientStop>& stops, Point startCenter,
                          double startRadius, Point endCenter, double endRadius) override;
  void setShadow(const Shadow& shadow) override;
  void clip(const Path& path) override;
  void drawImage(const Image& image, Rect into, double opacity = 1) override;

  /// Draws `text` with Pango inside `in`, from its top edge: on one line
  /// cut at the tail with an ellipsis, or wrapped at the width by words.
  /// Not part of `Canvas`: the headless renderers draw labels with it.
  void drawText(const std::string& text, const Font& font, const Color& color, Rect in,
                TextAlignment alignment = TextAlignment::left, bool wrap = false);

  Image image() const override;
  std::vector<uint8_t> pngData() const override;
  /// Throws `platform::SystemError` with the path when it cannot be written.
  void writePNG(const std::filesystem::path& file) const;

 private:
  struct Impl;
  Size size_;
  std::unique_ptr<Impl> impl_;
};

/// Decodes a PNG into RGBA; none when it is not a readable PNG.
std::optional<Image> decodePNG(const std::vector<uint8_t>& png);

/// Text measurement by Pango with the installed fonts ("Sans", or
/// "Monospace" for monospaced fonts), one point per pixel.
class PangoTextMeasurer final : public TextMeasurer {
 public:
  double height(const std::string& text, const Font& font, double width) const override;
  double width(const std::string& text, const Font& font) const override;
};

}  // namespace platform::app
