/*
 * Draws a translucent glass overlay inside a capsule: stacked gradient fills, a faint accent tint,
 * a highlight curve near the maxY edge, a shade curve near the minY edge and two rims. The accent
 * and the compact flag are its only state. The setters change them and call setNeedsDisplay, so
 * the request count rises only on a real change. draw reads both, and the compact flag picks the
 * stronger alpha of each pair.
 */
#include "ParlowenHotkey/PWLiquidGlassOverlayView.hpp"

#include "ParlowenHotkey/HUDDrawing.hpp"

#include <algorithm>

namespace parlowen {

using namespace huddrawing;
using platform::app::LineCap;
using platform::app::LineJoin;
using platform::app::StrokeStyle;

void PWLiquidGlassOverlayView::setAccent(const platform::app::Color& accent) {
  if (accent == accent_) return;
  accent_ = accent;
  setNeedsDisplay();
}

void PWLiquidGlassOverlayView::setIsCompact(bool compact) {
  if (compact == isCompact_) return;
  isCompact_ = compact;
  setNeedsDisplay();
}

void PWLiquidGlassOverlayView::draw(platform::app::Canvas& canvas, platform::app::Rect bounds) {
  // The 0.6 inset leaves room for the 0.38-wide outer stroke centred on the capsule edge; a frame
  // 4 points or less either way after it draws nothing.
  const Rect f = inset(bounds, 0.6, 0.6);
  if (!(f.size.width > 4 && f.size.height > 4)) return;
  const bool c = isCompact_;
  const auto pick = [c](double compact, double wide) { return c ? compact : wide; };
  // Half the height makes the ends full semicircles, so a 40-point-high frame has radius 20.
  const double r = f.size.height / 2;
  const double w = f.size.width;
  const Point mid = center(f);
  const Color white{1, 1, 1, 1}, black{0, 0, 0, 1};

  canvas.save();
  // Every layer below is clipped to the capsule, and the save/restore pair removes the clip for
  // whatever draws next.
  canvas.clip(capsule(f, r));

  Point s, e;
  gradientEnds(f, 118, s, e);
  canvas.fillLinearGradient(rectangle(f),
                            {{0, white.withAlpha(pick(0.14, 0.11))},
                             {0.5, accent_.withAlpha(pick(0.032, 0.026))},
                             {1, black.withAlpha(pick(0.07, 0.055))}},
                            s, e);

  const Rect inner = inset(f, 0.28 * f.size.height, 3);
  gradientEnds(inner, 92, s, e);
  // Inset radii subtract the inset and floor at 1, so a 5-point-high frame (r 2.5) still gets a
  // positive radius instead of -0.5.
  canvas.fillLinearGradient(capsule(inner, std::max(r - 3, 1.0)),
                            {{0, white.withAlpha(pick(0.06, 0.045))},
                             {0.5, white.withAlpha(0)},
                             {1, black.withAlpha(pick(0.06, 0.045))}},
                            s, e);

  canvas.fill(capsule(inset(f, 1.6, 1.6), std::max(r - 1.6, 1.0)), accent_.withAlpha(pick(0.02, 0.016)));

  StrokeStyle round;
  round.cap = LineCap::round;
  round.join = LineJoin::round;

  Path top;
  // The highlight starts 0.78 r in from the left end and ends 0.58 r from the right, which keeps
  // it off the rounded ends; its control points sit 20% and 24% of the width either side of the
  // middle.
  top.moveTo({f.minX() + 0.78 * r, f.maxY() - 3.3});
  top.curveTo({mid.x - 0.2 * w, f.maxY() - 1.7}, {mid.x + 0.24 * w, f.maxY() - 1.8}, {f.maxX() - 0.58 * r, f.maxY() - 3.9});
  round.width = pick(0.72, 0.62);
  canvas.stroke(top, white.withAlpha(pick(0.46, 0.34)), round);

  StrokeStyle rim;
  rim.width = 0.55;
  canvas.stroke(capsule(inset(f, 3, 3), std::max(r - 3, 1.0)), accent_.withAlpha(pick(0.055, 0.04)), rim);

  Path bottom;
  bottom.moveTo({f.minX() + 0.82 * r, f.minY() + 3});
  bottom.curveTo({mid.x - 0.18 * w, f.minY() + 1}, {mid.x + 0.18 * w, f.minY() + 1.2}, {f.maxX() - 0.72 * r, f.minY() + 2.8});
  StrokeStyle shade;
  shade.width = 0.62;
  shade.cap = LineCap::round;
  canvas.stroke(bottom, black.withAlpha(pick(0.18, 0.13)), shade);

  StrokeStyle outer;
  outer.width = 0.38;
  canvas.stroke(capsule(f, r), white.withAlpha(pick(0.32, 0.24)), outer);

  canvas.restore();
}

}  // namespace parlowen
