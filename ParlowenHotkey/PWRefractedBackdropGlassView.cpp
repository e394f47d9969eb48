/*
 * Builds a lens-like HUD background. refreshBackdrop stores the new accent and compact flag,
 * captures the screen under the panel, refracts it and keeps the result in backdropImage, and draw
 * checks for that image. A panel 12 points or less either way, missing screen-capture access or
 * any failed step ends in resetBackdrop, so no earlier image survives a failed refresh.
 * refractBackdrop uses no member, so it is static.
 */
#include "ParlowenHotkey/PWRefractedBackdropGlassView.hpp"

#include "ParlowenHotkey/HUDDrawing.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace parlowen {

using namespace huddrawing;
using platform::app::Image;
using platform::app::LineCap;
using platform::app::StrokeStyle;

bool PWRefractedBackdropGlassView::refreshBackdrop(const platform::app::Window& panel,
                                                   const platform::app::Color& newAccent, bool compact) {
  accent = newAccent;
  setNeedsDisplay();
  isCompact = compact;
  setNeedsDisplay();
  const auto size = panel.frame().size;
  if (size.width > 12 && size.height > 12 && workspace_->preflightScreenCaptureAccess()) {
    // Only capture and refraction are timed; the span is taken in nanoseconds and divided by 1e6
    // so fractions of a millisecond survive.
    const auto started = clock_.monotonicNow();
    if (auto captured = captureBackdrop(panel)) {
      if (auto refracted = refractBackdrop(*captured, size)) {
        backdropImage = std::move(refracted);
        hasBackdrop = true;
        lastRenderCostMs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.monotonicNow() - started).count() / 1e6;
        setNeedsDisplay();
        return true;
      }
    }
  }
  resetBackdrop();
  return false;
}

std::optional<Image> PWRefractedBackdropGlassView::captureBackdrop(const platform::app::Window& panel) {
  const Rect area = panel.frame();
  if (!(area.size.width > 1 && area.size.height > 1)) return std::nullopt;
  // Below the panel's own window while it shows; every window otherwise.
  const int64_t below = panel.isVisible() && panel.windowNumber() > 0 ? panel.windowNumber() : 0;
  auto image = workspace_->captureScreenBelowWindow(area, below);
  if (!image || image->empty()) return std::nullopt;
  return image;
}

std::optional<Image> PWRefractedBackdropGlassView::refractBackdrop(const Image& image, platform::app::Size) {
  // Dimensions are floored at 1 so the loops and the clamps to W - 1 and H - 1 stay valid; a
  // missing or short pixel buffer leaves the source all zero, giving an opaque black result.
  const int W = std::max(image.width, 1), H = std::max(image.height, 1);
  // The picture as a premultiplied bitmap (what drawing it over transparency gives).
  std::vector<uint8_t> source(static_cast<size_t>(W) * H * 4, 0);
  if (!image.empty() && image.rgba.size() >= static_cast<size_t>(image.width) * image.height * 4) {
    for (size_t i = 0; i < static_cast<size_t>(W) * H; ++i) {
      const uint32_t a = image.rgba[4 * i + 3];
      // Integer premultiply: a channel of 200 at alpha 128 becomes 200 * 128 / 255 = 100.
      for (int k = 0; k < 3; ++k) source[4 * i + k] = static_cast<uint8_t>(image.rgba[4 * i + k] * a / 255);
      source[4 * i + 3] = static_cast<uint8_t>(a);
    }
  }

  // In pixels: for a 200 by 40 image, cx is 100, cy 20, L 80, m 17, s 7.2 and u 20.
  const double cx = W / 2.0, cy = H / 2.0;
  const double L = std::max(cx - cy, 0.0);              // half the straight part of the capsule
  const double m = std::clamp(0.85 * cy, 8.0, 26.0);    // the band that bends
  const double s = std::clamp(0.18 * H, 3.0, 10.0);     // how far the rim pushes outward
  const double u = std::max(cy, 1.0);

  Image out;
  out.width = W;
  out.height = H;
  out.rgba.assign(source.size(), 0);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const double along = x - cx;
      // dx is the horizontal distance beyond the capsule's straight spine (zero between cx - L and
      // cx + L), so d is the distance to the nearest spine point and depth how far inside the rim
      // the pixel lies.
      const double dx = along - std::clamp(along, -L, L);
      const double dy = y - cy;
      // The floor keeps the divisions below finite on the spine itself, where dx and dy are both 0
      // and the shift vanishes anyway.
      const double d = std::max(std::sqrt(dx * dx + dy * dy), 0.0001);
      const double depth = std::max(cy - d, 0.0);
      const double e = std::clamp(1 - depth / m, 0.0, 1.0);
      // D is the shift away from the spine: in the 200 by 40 example a rim pixel (d 20, depth 0, e
      // 1) samples 7.2 pixels further out, while from depth 17 inward e is 0 and D falls to -1.2
      // at the centre line, a slight pull toward the spine.
      const double D = s * std::pow(e, 2.1) - 1.2 * std::pow(std::min(depth / u, 1.0), 1.8);
      // Samples are rounded and clamped, so shifts past the edge repeat the edge pixels.
      const int sx = std::clamp(static_cast<int>(std::lround(x + D * dx / d)), 0, W - 1);
      const int sy = std::clamp(static_cast<int>(std::lround(y + D * dy / d)), 0, H - 1);
      // The shade darkens toward the rim: 255 from the band's inner edge inward, 239 at the rim
      // and outside it.
      const uint32_t shade = static_cast<uint32_t>(std::clamp(255 - 16 * e, 0.0, 255.0));
      const uint8_t* src = &source[(static_cast<size_t>(sy) * W + sx) * 4];
      uint8_t* dst = &out.rgba[(static_cast<size_t>(y) * W + x) * 4];
      // x · shade / 255, truncated, without a division.
      for (int k = 0; k < 3; ++k) dst[k] = static_cast<uint8_t>((src[k] * shade * 32897u) >> 23);
      // Every output pixel is opaque, whatever the source alpha.
      dst[3] = 255;
    }
  }
  return out;
}

void PWRefractedBackdropGlassView::resetBackdrop() {
  hasBackdrop = false;
  backdropImage.reset();
  setNeedsDisplay();
}

void PWRefractedBackdropGlassView::draw(platform::app::Canvas& canvas, platform::app::Rect bounds) {
  const Rect f = inset(bounds, 0.45, 0.45);
  if (!(f.size.width > 4 && f.size.height > 4)) return;
  // The compact flag is read at draw time, so a refresh that changes it shows on the next draw.
  const auto pick = [this](double compact, double wide) { return isCompact ? compact : wide; };
  const double r = f.size.height / 2;
  const double w = f.size.width;
  const Point mid = center(f);
  const Color white{1, 1, 1, 1}, black{0, 0, 0, 1};

  canvas.save();
  canvas.clip(capsule(f, r));
  // With no backdrop, a faint white fill stands in for the image, which is otherwise drawn into f
  // at 0.94 opacity.
  if (backdropImage) {
    canvas.drawImage(*backdropImage, f, 0.94);
  } else {
    canvas.fill(capsule(f, r), white.withAlpha(0.06));
  }

  Point s, e;
  gradientEnds(f, 116, s, e);
  canvas.fillLinearGradient(rectangle(f),
                            {{0, white.withAlpha(pick(0.16, 0.12))},
                             {0.5, accent.withAlpha(pick(0.045, 0.035))},
                             {1, black.withAlpha(pick(0.18, 0.14))}},
                            s, e);

  StrokeStyle line;
  line.cap = LineCap::round;
  Path top;
  top.moveTo({f.minX() + 0.72 * r, f.maxY() - 3.2});
  top.curveTo({mid.x - 0.2 * w, f.maxY() - 1.1}, {mid.x + 0.22 * w, f.maxY() - 1.2}, {f.maxX() - 0.68 * r, f.maxY() - 4});
  line.width = pick(0.82, 0.72);
  canvas.stroke(top, white.withAlpha(pick(0.62, 0.48)), line);

  Path bottom;
  bottom.moveTo({f.minX() + 0.8 * r, f.minY() + 3});
  bottom.curveTo({mid.x - 0.18 * w, f.minY() + 0.8}, {mid.x + 0.18 * w, f.minY() + 1.1}, {f.maxX() - 0.74 * r, f.minY() + 2.8});
  // The shade curve reuses the highlight's round-capped style at its own width.
  line.width = 0.68;
  canvas.stroke(bottom, black.withAlpha(pick(0.24, 0.18)), line);

  StrokeStyle rim;
  rim.width = 0.45;
  // The rim takes the theme's glassStroke rather than the accent.
  canvas.stroke(capsule(f, r), PWTheme::glassStroke, rim);
  canvas.restore();
}

}  // namespace parlowen
