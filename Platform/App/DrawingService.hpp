/*
 * Hands out bitmap canvases and a text measurer through one interface. The Cairo version makes a
 * new CairoCanvas on every call and always returns the same Pango measurer, which lives as long as
 * the service.
 */
#pragma once

#include "Platform/App/CairoCanvas.hpp"
#include "Platform/App/Drawing.hpp"

#include <memory>

namespace platform::app {

/// Makes bitmap canvases and measures text.
class DrawingService {
 public:
  virtual ~DrawingService() = default;
  virtual std::unique_ptr<BitmapCanvas> makeCanvas(Size size, double scale = 1) = 0;
  virtual const TextMeasurer& textMeasurer() const = 0;
};

/// Cairo canvases and Pango measurement, headless.
class CairoDrawingService final : public DrawingService {
 public:
  std::unique_ptr<BitmapCanvas> makeCanvas(Size size, double scale = 1) override {
    // The caller owns each canvas; it shares no state with earlier ones.
    return std::make_unique<CairoCanvas>(size, scale);
  }
  const TextMeasurer& textMeasurer() const override { return measurer_; }

 private:
  PangoTextMeasurer measurer_;
};

}  // namespace platform::app
