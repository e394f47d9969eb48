/*
 * Draws the HUD's animated signal onto a canvas each time the view is drawn, choosing between the
 * orb, four audio shapes and two working shapes from the view's fields. Every shape is a pure
 * function of `phase`, `level`, `variant`, `recipeSeed`, `colorShift` and the context, so the HUD
 * animates it only by changing those fields and redrawing. The non-orb shapes are laid out inside
 * `band`, and `seededNumber` varies their frequencies per run. The orb also keeps
 * `orbWorkStartedAt` between frames and shares one process-wide seed, guarded by a mutex, across
 * all views.
 */
#include "ParlowenHotkey/PWHUDSignalView.hpp"

#include "ParlowenHotkey/HUDDrawing.hpp"
#include "ParlowenHotkeyCore/OrbStatePolicy.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <vector>

namespace parlowen {

using namespace huddrawing;
using platform::app::LineCap;
using platform::app::LineJoin;
using platform::app::StrokeStyle;

namespace {
constexpr double kPi = std::numbers::pi;

// Function-local statics give one mutex and one seed for the whole process, both created on first
// call.
std::mutex& sessionSeedMutex() {
  static std::mutex m;
  return m;
}
std::optional<double>& sessionSeedValue() {
  static std::optional<double> seed;
  return seed;
}

StrokeStyle roundStroke(double width) {
  StrokeStyle s;
  s.width = width;
  s.cap = LineCap::round;
  s.join = LineJoin::round;
  return s;
}

// Floors quiet input so shapes never flatten: level 0.05 gives 0.18, 0.5 gives 0.5, and anything
// at or above 1 gives 1.
double levelFactor(double level) { return level < 1 ? std::max(level, 0.18) : 1.0; }

double thermalFactor(platform::app::ThermalState state) {
  switch (state) {
    case platform::app::ThermalState::nominal: return 0;
    case platform::app::ThermalState::fair: return 0.35;
    case platform::app::ThermalState::serious: return 0.7;
    case platform::app::ThermalState::critical: return 1.0;
  }
  // Reached only for a thermal value outside the four listed enumerators.
  return 0.5;
}

Path roundedBar(double x, double y, double width, double height) {
  return capsule(Rect{{x, y}, {width, height}}, 1.2);
}

}  // namespace

double PWHUDSignalView::orbSessionSeed(RandomSource& random) {
  std::lock_guard lock(sessionSeedMutex());
  auto& seed = sessionSeedValue();
  // Drawn once, and only while empty. The min keeps a source that returns exactly 1 inside [0, 1).
  // setOrbSessionSeed can still replace the value later.
  if (!seed) seed = std::min(random.uniform(0, 1), std::nextafter(1.0, 0.0));
  return *seed;
}

void PWHUDSignalView::setOrbSessionSeed(double seed) {
  std::lock_guard lock(sessionSeedMutex());
  sessionSeedValue() = seed;
}

platform::app::Color PWHUDSignalView::orbHueShifted(const platform::app::Color& color, double degrees) {
  const HSB hsb = toHSB(color);
  // fract wraps the turned hue back into [0, 1), so -30 degrees on hue 0.05 gives about 0.967.
  return Color::hsb(fract(hsb.hue + degrees / 360.0), hsb.saturation, hsb.brightness, hsb.alpha);
}

Rect PWHUDSignalView::band(Rect bounds) {
  // Eight points of margin, at least 1 and at most 80.8 wide, centred horizontally. Bounds 60 wide
  // give width 52 at x + 4, bounds 120 wide give 80.8 at x + 19.6, and bounds 5 wide give width 1
  // at x + 2.
  const double width = std::min(std::max(bounds.size.width - 8, 1.0), 80.8);
  return Rect{{bounds.minX() + (bounds.size.width - width) / 2, bounds.minY()}, {width, bounds.size.height}};
}

double PWHUDSignalView::seededNumber(double k) const {
  // The same `recipeSeed` and `k` always give the same value in [0, 1), so each shape keeps its
  // proportions for the whole run. Different `k` constants give each shape independent numbers.
  return fract(43758.5453 * std::sin((recipeSeed + k) * 12.9898));
}

platform::app::Color PWHUDSignalView::signalColor(double x, double alpha) const {
  // With hueSpan 0.24, x = 0 shifts the hue by -0.12 and x = 0.5 by 0. The phase term slowly turns
  // every hue as the HUD advances `phase`.
  return Color::hsb(hueWrap(colorShift + context_.hueSpan * (fract(x) - 0.5) + 0.004 * phase), 0.78, 1, alpha);
}

bool PWHUDSignalView::orbMode() const {
  return context_.environment && OrbStatePolicy::isEnabled(context_.environment->variables());
}

void PWHUDSignalView::draw(platform::app::Canvas& canvas, platform::app::Rect bounds) {
  // The artwork is drawn twice: first with a soft dark shadow inside save/restore, then again on
  // top with no shadow.
  drawSignalWithAdaptiveContrast(canvas, bounds);
  drawSignalArtwork(canvas, bounds);
}

void PWHUDSignalView::drawSignalWithAdaptiveContrast(platform::app::Canvas& canvas, platform::app::Rect bounds) {
  canvas.save();
  canvas.setShadow(platform::app::Shadow{{0, 0}, 4, Color{0, 0, 0, 0.38}});
  drawSignalArtwork(canvas, bounds);
  canvas.restore();
}

void PWHUDSignalView::drawSignalArtwork(platform::app::Canvas& canvas, platform::app::Rect bounds) {
  if (orbMode()) {
    drawOrbSignal(canvas, bounds);
  } else if (state != "WORK") {
    drawAudioWave(canvas, bounds);
  } else if (context_.motionVariantCount != 0 && variant % context_.motionVariantCount == 8) {
    drawThinkingHindiTopline(canvas, bounds);
  } else {
    drawThinkingRibbon(canvas, bounds);
  }
}

void PWHUDSignalView::drawAudioWave(platform::app::Canvas& canvas, platform::app::Rect bounds) {
  const Rect b = band(bounds);
  const double maxHeight = bounds.size.height - 5;
  // Negative variants go to the squiggle, which avoids the negative results of % on them.
  if (variant < 0 || variant % 4 == 0) {
    drawAudioMirroredSquiggle(canvas, b, maxHeight);
  } else if (variant % 4 == 1) {
    drawAudioBarWave(canvas, b, maxHeight);
  } else if (variant % 4 == 2) {
    drawAudioMirrorBars(canvas, b, maxHeight);
  } else {
    drawAudioDotWave(canvas, b, maxHeight);
  }
}

// Fifteen 2.4-wide bars, 5.6 apart: the last starts at 78.4 and ends at 80.8, the widest band.
// Level 0.05 gives g = 0.72 × 0.18 ≈ 0.13, so bars barely move beyond their breath and minimum
// height.
void PWHUDSignalView::drawAudioBarWave(platform::app::Canvas& canvas, platform::app::Rect b, double M) {
  const double a = seededNumber(0.11), bb = seededNumber(0.17);
  const double fa = 0.64 + 0.24 * a, fb = 1.6 + 1.1 * bb;
  const double g = level < 1 ? 0.72 * std::max(level, 0.18) : 0.72;
  const double midY = center(b).y;
  for (int i = 0; i <= 14; ++i) {
    const double u = std::sin(phase + fa * i);
    const double v = std::sin(fb * kPi * i / 14.0 - 0.42 * phase);
    const double amplitude = clamp01(0.5 + 0.34 * u + 0.16 * v);
    const double breath = 0.02 * (std::sin(0.44 * phase + 0.37 * i) + 1);
    const double height = M * (breath + 0.1 + g * amplitude) + 4;
    canvas.fill(roundedBar(b.minX() + 5.6 * i, midY - height / 2, 2.4, height),
                signalColor(0.064 * i, i % 2 == 0 ? 0.95 : 0.72));
  }
}

void PWHUDSignalView::drawAudioMirrorBars(platform::app::Canvas& canvas, platform::app::Rect b, double M) {
  const double a = seededNumber(0.41), bb = seededNumber(0.43);
  const double scaled = 0.38 * M * levelFactor(level);
  const double midY = center(b).y;
  for (int i = 0; i <= 14; ++i) {
    // `u` does not depend on `i`, so (u + 1) / 2 is a peak position that slides across the row
    // over time. Bars nearer it get a larger `e`.
    const double u = std::sin((0.42 + 0.2 * a) * phase);
    const double w = std::sin(phase + 0.86 * i);
    const double distance = (1.8 + 0.8 * bb) * std::abs(i / 14.0 - (u + 1) / 2);
    const double e = clamp01(0.26 + 0.58 * (1 - std::min(distance, 1.0)) + 0.16 * w);
    const Color color = signalColor(0.52 * i / 14.0, 0.72 + 0.22 * e);
    const double height = scaled * e + 3;
    const double x = b.minX() + 5.6 * i;
    // Each height is drawn twice, below midY + 1 and above midY - 1, leaving a 2-point gap on the
    // centre line.
    canvas.fill(roundedBar(x, midY + 1, 2.4, height), color);
    canvas.fill(roundedBar(x, midY - 1 - height, 2.4, height), color);
  }
}

void PWHUDSignalView::drawAudioMirroredSquiggle(platform::app::Canvas& canvas, platform::app::Rect b, double M) {
  // At level 0.5, A = 7.7, but the 0.28 × M cap wins when M is under 27.5. For example, M = 20
  // caps A at 5.6.
  const double A = std::min(level < 1 ? 5.2 + 5 * std::max(level, 0.18) : 10.2, 0.28 * M);
  const double k = 2.15 + 0.55 * seededNumber(0.91);
  // Flooring the width at 1 keeps the division computing `t` finite.
  const double w = std::max(b.size.width, 1.0);
  const double midY = center(b).y;
  for (const double s : {1.0, -1.0}) {
    Path curve;
    curve.moveTo({b.minX(), midY});
    for (int j = 0;; ++j) {
      const double x = b.minX() + 2.0 * j;
      // The small tolerance keeps a sample that lands on maxX despite floating-point drift, so the
      // curve reaches the band's right edge.
      if (x > b.maxX() + 1e-9) break;
      const double t = kPi * (x - b.minX()) / w;
      curve.lineTo({x, midY + s * A * std::sin(0.78 * phase + k * t) + 0.9 * s * std::sin(6 * t - 0.34 * phase)});
    }
    canvas.stroke(curve, s > 0 ? signalColor(0.18, 0.92) : signalColor(0.38, 0.56), roundStroke(1.728));
  }
  // The white dot loops left to right as `phase` grows. It follows only the main sine term of the
  // upper curve, so it sits slightly off the drawn line.
  const double q = fract(0.06 * phase);
  canvas.fill(circle({b.minX() + w * q, midY + A * std::sin(k * kPi * q + 0.78 * phase)}, 1.728 / 2),
              Color{1, 1, 1, 0.58});
}

void PWHUDSignalView::drawAudioDotWave(platform::app::Canvas& canvas, platform::app::Rect b, double M) {
  const double a = seededNumber(0.31), bb = seededNumber(0.34);
  const double A = 0.2 * M * levelFactor(level) + 3;
  const double w = std::max(b.size.width, 1.0);
  const double midY = center(b).y;
  // Sixteen dots from minX to maxX inclusive. Diameter runs from 2.16 to 4.68 as `v` goes from 0
  // to 1.
  for (int i = 0; i <= 15; ++i) {
    const double t = kPi * i / 15.0;
    const double v = (std::sin(1.1 * phase + (3 + 1.4 * a) * t) + 1) / 2;
    const double yOffset = A * std::sin(3.5 * t - (0.78 + 0.32 * bb) * phase);
    const double diameter = 2.4 * (0.9 + 1.05 * v);
    canvas.fill(circle({b.minX() + w * i / 15.0, midY + yOffset}, diameter / 2),
                signalColor(0.1 + 0.65 * i / 15.0, 0.42 + 0.48 * v));
  }
}

void PWHUDSignalView::drawThinkingRibbon(platform::app::Canvas& canvas, platform::app::Rect bounds) {
  const Rect b = band(bounds);
  const double y0 = center(b).y;
  const double w = std::max(b.size.width, 1.0);
  const double span = context_.hueSpan;

  Path base;
  base.moveTo({b.minX() + 2, y0});
  base.lineTo({b.maxX() - 2, y0});
  StrokeStyle baseStyle;
  baseStyle.width = 1.728;
  baseStyle.cap = LineCap::round;
  // A faint baseline, alpha 0.28, is drawn under the wave, its hue pulled back by 0.06 of the
  // span.
  canvas.stroke(base, Color::hsb(hueWrap(colorShift - 0.06 * span + 0.004 * phase), 0.78, 1, 0.28), baseStyle);

  Path wave;
  wave.moveTo({b.minX(), y0});
  for (int j = 0;; ++j) {
    const double x = b.minX() + 2.2 * j;
    if (x > b.maxX() + 1e-9) break;
    const double t = kPi * (x - b.minX()) / w;
    wave.lineTo({x, y0 + 2.8 * std::sin(0.66 * phase + 2.4 * t) + 0.45 * std::sin(5.4 * t - 0.22 * phase)});
  }
  canvas.stroke(wave, Color::hsb(hueWrap(colorShift + 0.004 * phase), 0.78, 1, 0.92), roundStroke(2.064));

  const double widths[3] = {5.28, 6.12, 5.28};
  const double hues[3] = {0.02, 0.10, 0.18};
  for (int k = 0; k < 3; ++k) {
    // The three beads are a third of a lap apart and loop along the band. Their y uses only the
    // larger sine term of the wave.
    const double p = fract(0.062 * phase + k / 3.0);
    const double cy = y0 + 2.8 * std::sin(0.66 * phase + 2.4 * kPi * p);
    canvas.fill(roundedBar(b.minX() + w * p - widths[k] / 2, cy - 1.2, widths[k], 2.4),
                Color::hsb(hueWrap(colorShift + span * hues[k] + 0.004 * phase), 0.78, 1, 0.82));
  }
}

void PWHUDSignalView::drawThinkingHindiTopline(platform::app::Canvas& canvas, platform::app::Rect bounds) {
  const Rect b = band(bounds);
  const double y0 = center(b).y;
  const double w = std::max(b.size.width, 1.0);
  const double span = context_.hueSpan;
  const double g = 2.15 + 0.42 * seededNumber(1.32);
  const double k = 5.6 + 0.85 * seededNumber(1.37);

  for (int i = 0; i < 3; ++i) {
    // The three strands are 120 degrees apart in phase and offset by -1.2, 0 and +1.2 vertically.
    // The middle one is drawn thicker and brighter.
    const double o = i * 2 * kPi / 3;
    const double lift = 1.2 * (i - 1);
    Path strand;
    strand.moveTo({b.minX(), y0 + lift});
    for (int j = 0;; ++j) {
      const double x = b.minX() + 2.1 * j;
      if (x > b.maxX() + 1e-9) break;
      const double t = kPi * (x - b.minX()) / w;
      // The 0.62 + 0.38·sin(t) envelope makes the swing largest mid-band, up to 4.1, and smallest
      // at both ends.
      strand.lineTo({x, y0 + lift + (0.62 + 0.38 * std::sin(t)) * 4.1 * std::sin(o + 0.56 * phase + g * t) +
                            0.55 * std::sin(0.45 * o + k * t - 0.2 * phase)});
    }
    canvas.stroke(strand, signalColor(0.16 + 0.18 * i, i == 1 ? 0.88 : 0.42), roundStroke(i == 1 ? 2.208 : 1.632));
  }

  const double hues[3] = {0.06, 0.135, 0.21};
  for (int bead = 0; bead < 3; ++bead) {
    const double p = fract(0.052 * phase + bead / 3.0);
    const double t = kPi * p;
    // The beads ride the main term of the zero-offset strand without its lift, and subtracting 1.2
    // centres each 2.4-high bar on that curve.
    const double bottom = y0 + (0.62 + 0.38 * std::sin(t)) * 4.1 * std::sin(0.56 * phase + g * t) - 1.2;
    canvas.fill(roundedBar(b.minX() + w * p - 1.86, bottom, 3.72, 2.4),
                Color::hsb(hueWrap(colorShift + span * hues[bead] + 0.004 * phase), 0.78, 1, 0.78));
  }
}

void PWHUDSignalView::drawOrbSignal(platform::app::Canvas& canvas, platform::app::Rect bounds) {
  const bool working = state == "WORK";
  const auto now = context_.clock ? context_.clock->now() : platform::WallClock::now();
  // The start time is set on the first WORK frame and cleared on any other frame, so `elapsed`
  // restarts with each working spell.
  if (working && !orbWorkStartedAt) orbWorkStartedAt = now;
  if (!working) orbWorkStartedAt.reset();
  const double elapsed =
      orbWorkStartedAt ? std::chrono::duration<double>(now - *orbWorkStartedAt).count() : 0.0;

  const double T = context_.process ? thermalFactor(context_.process->thermalState()) : 0.0;
  // Heat slows the animation: critical keeps 35% of the speed, and fair keeps about 77%.
  const double t = phase * (1 - 0.65 * T);
  const bool reduceMotion = context_.process && context_.process->reduceMotion();

  // The static fallback is used only when the context has no random source. After the first draw,
  // the seed ignores the source anyway.
  static SystemRandomSource fallback;
  const double seed = orbSessionSeed(context_.random ? *context_.random : static_cast<RandomSource&>(fallback));
  // The hue drifts 0 to 45 degrees between 1.5 s and 6 s of work, plus up to 55 for heat, plus a
  // fixed -35 to +35 from the seed. At 3.75 s, nominal heat and seed 0.5, this gives 22.5 degrees.
  const double degrees = (elapsed > 1.5 ? 45 * std::min((elapsed - 1.5) / 4.5, 1.0) : 0.0) + 55 * T +
                         70 * (std::clamp(seed, 0.0, 1.0) - 0.5);
  const Color primary = orbHueShifted(accent, degrees);
  const Color secondary = orbHueShifted(orbSecondaryAccent.value_or(accent), degrees);

  const double D = clamp01(level);
  double wobble = 0, scale = 1, breath = 0;
  if (working) {
    // While working, `breath` stays between about -0.23 and -0.07, so the orb shrinks and
    // flutters. Reduce motion turns off breath, wobble and the level scale.
    breath = reduceMotion ? 0.0 : 0.06 * std::sin(7.5 * t) - 0.15 + 0.02 * std::sin(13 * t);
  } else {
    wobble = reduceMotion ? 0.0 : 0.3 * D;
    scale = reduceMotion ? 1.0 : 1 + 0.12 * D;
  }
  // In 40 × 40 bounds, idle at level 0.5, R ≈ 13.6 × 1.06 ≈ 14.4, before the slow ±2% swell.
  const double R = std::min(bounds.size.width, bounds.size.height) * 0.34 * scale * (1 + 0.02 * std::sin(0.8 * t) + breath);
  const Point c = center(bounds);

  const Color white{1, 1, 1, 1}, black{0, 0, 0, 1};
  const Path body = circle(c, R);
  const Point start{c.x - 0.18 * R, c.y + 0.22 * R};
  canvas.fillRadialGradient(body,
                            {{0, blend(primary, white, 0.55).withAlpha(0.55 + 0.2 * D)},
                             {0.62, primary.withAlpha(0.34)},
                             {1, blend(primary, black, 0.35).withAlpha(0.2)}},
                            start, 0, c, R);

  // A 3-wide ring just outside the body, at low alpha, forms a halo.
  canvas.fill(circleOutline(c, R + 1.5, 3), primary.withAlpha(0.22));

  // Oscillates between 0.25 and 0.75 while working with two languages, mixing both accents on both
  // rings.
  const double blendAmount = working && orbDualLanguage ? 0.5 + 0.25 * std::sin(4.7 * t) : 0.0;
  StrokeStyle ringStyle;
  ringStyle.width = 1.6;
  for (int ring = 0; ring < 2; ++ring) {
    const double offset = ring == 0 ? -0.55 : 0.55;
    // The rings spin their five-lobe wobble in opposite directions, with lobes offset by ±0.55
    // radians.
    const double V = ring == 0 ? 2.2 * t : -2.2 * t;
    std::vector<Point> loop;
    loop.reserve(72);
    for (int i = 0; i < 72; ++i) {
      const double theta = 2 * kPi * i / 72.0;
      const double radius = R * (1 + wobble * std::sin(offset + 5 * theta - V));
      loop.push_back({c.x + radius * std::cos(theta), c.y + radius * std::sin(theta)});
    }
    Color color;
    if (working && orbDualLanguage) {
      color = blend(primary, secondary, blendAmount);
    } else if (orbDualLanguage) {
      color = ring == 0 ? primary : secondary;
    } else {
      color = primary.withAlpha(ring == 0 ? 0.95 : 0.55);
    }
    // If mitredOutline returns an empty path, the same 72 points are stroked as a closed polygon
    // instead.
    if (Path outline = mitredOutline(loop, ringStyle.width); !outline.empty()) {
      canvas.fill(outline, color);
    } else {
      Path path;
      path.moveTo(loop.front());
      for (size_t i = 1; i < loop.size(); ++i) path.lineTo(loop[i]);
      path.close();
      canvas.stroke(path, color, ringStyle);
    }
  }
}

}  // namespace parlowen
