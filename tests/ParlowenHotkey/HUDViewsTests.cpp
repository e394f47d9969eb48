#include "HUDFixtures.hpp"
#include "ParlowenHotkey/HUDDrawing.hpp"
#include "ParlowenHotkey/PWLiquidGlassOverlayView.hpp"
#include "ParlowenHotkey/PWRefractedBackdropGlassView.hpp"
#include "Platform/App/CairoCanvas.hpp"
#include "Platform/AppFakes/FakeDrawing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

using namespace parlowen;
using parlowen::testing::HUDRig;
using platform::app::Canvas;
using platform::app::Color;
using platform::app::Image;
using platform::app::Path;
using platform::app::Point;
using platform::app::Rect;
using platform::app::Size;
using platform::app::fake::FakeProcessFacts;
using platform::app::fake::RecordingCanvas;

namespace {

struct Box2 {
  double minX = 1e9, minY = 1e9, maxX = -1e9, maxY = -1e9;
};

Box2 bounds(const Path& path) {
  Box2 b;
  for (const auto& e : path.elements()) {
    const int n = e.verb == Path::Verb::curve ? 3 : e.verb == Path::Verb::close ? 0 : 1;
    for (int i = 0; i < n; ++i) {
      b.minX = std::min(b.minX, e.points[i].x);
      b.maxX = std::max(b.maxX, e.points[i].x);
      b.minY = std::min(b.minY, e.points[i].y);
      b.maxY = std::max(b.maxY, e.points[i].y);
    }
  }
  return b;
}

struct SignalRig {
  explicit SignalRig(bool orb = false) {
    environment = std::make_shared<platform::app::MapEnvironment>();
    if (orb) environment->set("PARLOWEN_ORB_HUD", "1");
    process = std::make_shared<FakeProcessFacts>();
    PWHUDSignalView::setOrbSessionSeed(0.5);
    PWHUDSignalView::Context context;
    context.environment = environment;
    context.process = process;
    context.clock = &platform::Clock::system();
    context.random = std::make_shared<parlowen::testing::FractionRandom>();
    view = makePWView<PWHUDSignalView>(context);
  }
  RecordingCanvas draw(Size size) {
    RecordingCanvas canvas(size);
    view->draw(canvas, Rect{{0, 0}, size});
    return canvas;
  }
  std::shared_ptr<platform::app::MapEnvironment> environment;
  std::shared_ptr<FakeProcessFacts> process;
  std::shared_ptr<PWHUDSignalView> view;
};

}  // namespace

TEST(HUDSignalView, FifteenBarsAtPitchFiveSixEndAtTheBandsRightEdge) {
  SignalRig rig;
  rig.view->variant = 1;  // bar wave
  rig.view->level = 0.6;
  rig.view->phase = 1.3;
  const auto canvas = rig.draw({96, 20});
  // Drawn twice (under the shadow, then plain): 30 bars.
  ASSERT_EQ(canvas.paths.size(), 30u);
  const Rect band = PWHUDSignalView::band(Rect{{0, 0}, {96, 20}});
  EXPECT_NEAR(band.size.width, 80.8, 1e-12);
  EXPECT_NEAR(band.minX(), 7.6, 1e-12);
  for (int i = 0; i < 15; ++i) {
    const auto b = bounds(canvas.paths[15 + i]);
    EXPECT_NEAR(b.minX, 7.6 + 5.6 * i, 1e-9);
    EXPECT_NEAR(b.maxX - b.minX, 2.4, 1e-9);
    EXPECT_NEAR((b.minY + b.maxY) / 2, 10, 1e-9);  // centred on the mid line
  }
  EXPECT_NEAR(bounds(canvas.paths.back()).maxX, band.maxX(), 1e-9);
}

TEST(HUDSignalView, LevelFloorAndFullRange) {
  // A level of 0 draws like 0.18; 1 and above use the full range.
  const auto heights = [](double level) {
    SignalRig rig;
    rig.view->variant = 1;
    rig.view->level = level;
    rig.view->phase = 0.7;
    const auto canvas = rig.draw({96, 20});
    std::vector<double> out;
    for (size_t i = 15; i < 30; ++i) {
      const auto b = bounds(canvas.paths[i]);
      out.push_back(b.maxY - b.minY);
    }
    return out;
  };
  EXPECT_EQ(heights(0), heights(0.18));
  EXPECT_NE(heights(0.18), heights(0.5));
  EXPECT_EQ(heights(1), heights(3));
  EXPECT_NE(heights(0.99), heights(1));
}

TEST(HUDSignalView, VariantChoosesTheKind) {
  const auto ops = [](int variant, const std::string& state) {
    SignalRig rig;
    rig.view->variant = variant;
    rig.view->state = state;
    rig.view->phase = 2.2;
    rig.view->recipeSeed = 0.37;
    return rig.draw({96, 20}).ops;
  };
  EXPECT_EQ(ops(4, "REC"), ops(0, "REC"));
  EXPECT_EQ(ops(-3, "REC"), ops(0, "REC"));  // negative: the squiggle
  EXPECT_NE(ops(1, "REC"), ops(0, "REC"));
  EXPECT_NE(ops(2, "REC"), ops(3, "REC"));
  // Working: variant 17 draws the Hindi top line like 8; others the ribbon.
  EXPECT_EQ(ops(17, "WORK"), ops(8, "WORK"));
  EXPECT_NE(ops(8, "WORK"), ops(0, "WORK"));
  EXPECT_EQ(ops(9, "WORK"), ops(0, "WORK"));
  // Sizes of each kind, per pass: 15 bars, 30 mirror bars, 2 curves and a dot, 16 dots.
  EXPECT_EQ(ops(1, "REC").size(), 2 * 15 + 3u);
  EXPECT_EQ(ops(2, "REC").size(), 2 * 30 + 3u);
  EXPECT_EQ(ops(0, "REC").size(), 2 * 3 + 3u);
  EXPECT_EQ(ops(3, "REC").size(), 2 * 16 + 3u);
  EXPECT_EQ(ops(0, "WORK").size(), 2 * 5 + 3u);
  EXPECT_EQ(ops(8, "WORK").size(), 2 * 6 + 3u);
}

TEST(HUDSignalView, SeededNumbersAndHueWrap) {
  SignalRig rig;
  rig.view->recipeSeed = 0.3;
  const double expected = 43758.5453 * std::sin((0.3 + 0.11) * 12.9898);
  EXPECT_NEAR(rig.view->seededNumber(0.11), expected - std::floor(expected), 1e-9);
  // Position 0.5 + a shift beyond 1 wraps to its fraction.
  rig.view->colorShift = 1.25;
  rig.view->phase = 0;
  EXPECT_EQ(rig.view->signalColor(0.5, 0.5), Color::hsb(0.25, 0.78, 1, 0.5));
  rig.view->colorShift = -0.25;
  EXPECT_EQ(rig.view->signalColor(0.5, 1), Color::hsb(0.75, 0.78, 1, 1));
}

TEST(HUDSignalView, OrbUnderReduceMotionNeitherWobblesNorScales) {
  const auto orb = [](bool reduce, double level) {
    SignalRig rig(/*orb=*/true);
    rig.process->reduceMotionOn = reduce;
    rig.view->state = "REC";
    rig.view->accent = PWTheme::cyan;
    rig.view->level = level;
    rig.view->phase = 1.1;
    return rig.draw({64, 64});
  };
  const auto quiet = orb(true, 0.0), loud = orb(true, 1.0);
  ASSERT_FALSE(quiet.paths.empty());
  // The shapes do not change with the level (only the body's alpha does).
  EXPECT_EQ(quiet.paths, loud.paths);
  // The rings are circles: the outline of a ring's line is two loops, every
  // point of each at one distance from the centre, a line's width apart.
  const Path& ring = loud.paths.back();
  std::vector<std::pair<double, double>> loops;  // nearest and farthest point of each
  for (const auto& e : ring.elements()) {
    if (e.verb == Path::Verb::close) continue;
    if (e.verb == Path::Verb::move) loops.emplace_back(1e9, 0);
    const double r = std::hypot(e.points[0].x - 32, e.points[0].y - 32);
    loops.back().first = std::min(loops.back().first, r);
    loops.back().second = std::max(loops.back().second, r);
  }
  ASSERT_EQ(loops.size(), 2u);
  for (const auto& [lo, hi] : loops) EXPECT_NEAR(hi - lo, 0, 1e-9);
  EXPECT_NEAR(std::abs(loops[0].first - loops[1].first), 1.6, 0.01);
  // Without reduce motion the same level wobbles and swells.
  EXPECT_NE(orb(false, 1.0).paths, loud.paths);
  // The clock still advances under reduce motion.
  SignalRig later(true);
  later.process->reduceMotionOn = true;
  later.view->phase = 5;
  EXPECT_NE(later.draw({64, 64}).paths, quiet.paths);
}

TEST(HUDSignalView, OrbHueRotation) {
  const Color shifted = PWHUDSignalView::orbHueShifted(Color::hsb(0.9, 0.5, 0.8, 0.7), 72);
  EXPECT_NEAR(shifted.red, Color::hsb(0.1, 0.5, 0.8).red, 1e-9);
  EXPECT_NEAR(shifted.green, Color::hsb(0.1, 0.5, 0.8).green, 1e-9);
  EXPECT_NEAR(shifted.blue, Color::hsb(0.1, 0.5, 0.8).blue, 1e-9);
  EXPECT_DOUBLE_EQ(shifted.alpha, 0.7);
}

TEST(HUDSignalView, OrbWorkStartIsStampedAndCleared) {
  SignalRig rig(true);
  rig.view->state = "WORK";
  rig.draw({64, 64});
  ASSERT_TRUE(rig.view->orbWorkStartedAt);
  const auto first = *rig.view->orbWorkStartedAt;
  rig.draw({64, 64});
  EXPECT_EQ(*rig.view->orbWorkStartedAt, first);
  rig.view->state = "REC";
  rig.draw({64, 64});
  EXPECT_FALSE(rig.view->orbWorkStartedAt);
}

TEST(HUDRefraction, TinyImagesDivideByNothing) {
  for (const Size target : {Size{1, 1}, Size{0, 0}}) {
    Image one{1, 1, {200, 100, 50, 255}};
    const auto out = PWRefractedBackdropGlassView::refractBackdrop(one, target);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width, 1);
    EXPECT_EQ(out->height, 1);
    EXPECT_EQ(out->rgba[3], 255);
    // At the rim (depth 0): darkened by 16/255, truncated.
    EXPECT_EQ(out->rgba[0], 200 * 239 / 255);
  }
  const auto empty = PWRefractedBackdropGlassView::refractBackdrop(Image{}, {0, 0});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->width, 1);
  EXPECT_EQ(empty->rgba, (std::vector<uint8_t>{0, 0, 0, 255}));
}

TEST(HUDRefraction, RimDarkensAndPushesOutwardTheMiddleKeepsItsColour) {
  // A 232 × 28 panel at twice the scale: left half red, right half blue.
  const int W = 464, H = 56;
  Image image{W, H, std::vector<uint8_t>(static_cast<size_t>(W) * H * 4)};
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      uint8_t* p = &image.rgba[(static_cast<size_t>(y) * W + x) * 4];
      p[0] = x < W / 2 ? 200 : 0;
      p[2] = x < W / 2 ? 0 : 200;
      p[3] = 255;
    }
  }
  const auto out = PWRefractedBackdropGlassView::refractBackdrop(image, {232, 28});
  ASSERT_TRUE(out);
  const auto px = [&](int x, int y) { return &out->rgba[(static_cast<size_t>(y) * W + x) * 4]; };
  EXPECT_EQ(px(100, 0)[0], 200 * 239 / 255);   // top row: rim shade
  EXPECT_EQ(px(100, H / 2)[0], 200);           // centre line: depth cy, e 0
  EXPECT_EQ(px(W - 1, H / 2)[2], 200 * 239 / 255);
  for (size_t i = 3; i < out->rgba.size(); i += 4) ASSERT_EQ(out->rgba[i], 255);
  // The seam stays where it was on the centre line.
  EXPECT_EQ(px(W / 2 - 1, H / 2)[0], 200);
  EXPECT_EQ(px(W / 2, H / 2)[2], 200);
}

TEST(HUDRefraction, RandomImagesOfRealSizesStayInBounds) {
  std::mt19937 gen(7);
  for (int round = 0; round < 20; ++round) {
    const int W = 1 + static_cast<int>(gen() % 500), H = 1 + static_cast<int>(gen() % 140);
    Image image{W, H, std::vector<uint8_t>(static_cast<size_t>(W) * H * 4)};
    for (auto& b : image.rgba) b = static_cast<uint8_t>(gen());
    const auto out = PWRefractedBackdropGlassView::refractBackdrop(image, {W / 2.0, H / 2.0});
    ASSERT_TRUE(out);
    ASSERT_EQ(out->rgba.size(), image.rgba.size());
  }
}

TEST(HUDViews, GlassOverlayRedrawsOnlyOnChange) {
  auto overlay = makePWView<PWLiquidGlassOverlayView>();
  EXPECT_EQ(overlay->accent(), PWTheme::cyan);
  EXPECT_TRUE(overlay->isCompact());
  overlay->setAccent(PWTheme::cyan);
  overlay->setIsCompact(true);
  EXPECT_EQ(overlay->displayRequests(), 0);
  overlay->setAccent(PWTheme::mint);
  overlay->setIsCompact(false);
  EXPECT_EQ(overlay->displayRequests(), 2);
  // Nothing is drawn into 4 points or less (after the 0.6 inset).
  RecordingCanvas small({5, 5});
  overlay->draw(small, Rect{{0, 0}, {5.2, 5.2}});
  EXPECT_TRUE(small.ops.empty());
  RecordingCanvas canvas({196, 28});
  overlay->draw(canvas, Rect{{0, 0}, {196, 28}});
  EXPECT_EQ(canvas.ops.front(), "save");
  EXPECT_EQ(canvas.ops.back(), "restore");
}

TEST(HUDViews, PanelRendersThroughTheCanvas) {
  HUDRig rig;
  const auto d = rig.make();
  d->shell.hudColorShift = 0.52;
  d->shell.hudMotionVariant = 1;  // bar wave
  d->showHUD("", "", "REC", PWTheme::cyan, 1.0);
  const auto png = rig.panel().renderPNG();
  ASSERT_TRUE(png);
  const auto image = platform::app::decodePNG(*png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 96);
  EXPECT_EQ(image->height, 26);
  // Bar 7 of the bar wave (x 46.8 … 49.2 in the view, which sits 3 points
  // up); the PNG's rows run from the top.
  const auto at = [&](int x, int y) { return &image->rgba[(static_cast<size_t>(y) * image->width + x) * 4]; };
  const uint8_t* bar = at(48, 13);
  EXPECT_GT(bar[3], 200);
  EXPECT_GT(bar[2], bar[0]);  // a cyan-blue hue near 0.52
  // Between bars only the soft shadow shows, and the corners stay clear.
  EXPECT_EQ(at(0, 0)[3], 0);
  EXPECT_EQ(at(95, 25)[3], 0);

  // A toast: the glass and a dark text on it.
  d->showHUD("Cursor not focused", "", "INFO", PWTheme::violet);
  const auto toast = platform::app::decodePNG(*rig.panel().renderPNG());
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->width, 196);
  EXPECT_EQ(toast->height, 28);
  int dark = 0;
  for (int y = 7; y < 21; ++y) {
    for (int x = 10; x < 120; ++x) {
      const uint8_t* p = &toast->rgba[(static_cast<size_t>(y) * 196 + x) * 4];
      if (p[3] > 150 && p[0] < 80) ++dark;
    }
  }
  EXPECT_GT(dark, 40);
  // No blur behind windows here: the glass is a light translucent fill the text reads on.
  const uint8_t* glass = &toast->rgba[(static_cast<size_t>(14) * 196 + 150) * 4];
  EXPECT_GT(glass[3], 150);
  EXPECT_GT(glass[0], 200);
}

namespace {
// Largest difference of premultiplied channels (colour where a pixel is
// nearly transparent says nothing), and how many pixels differ by more
// than 2 of 255.
std::pair<int, int> premultipliedDifference(const Image& a, const Image& b) {
  int worst = 0, differing = 0;
  for (size_t p = 0; p + 3 < a.rgba.size(); p += 4) {
    int most = 0;
    for (size_t c = 0; c < 4; ++c) {
      const int x = c == 3 ? a.rgba[p + 3] : a.rgba[p + c] * a.rgba[p + 3] / 255;
      const int y = c == 3 ? b.rgba[p + 3] : b.rgba[p + c] * b.rgba[p + 3] / 255;
      most = std::max(most, std::abs(x - y));
    }
    worst = std::max(worst, most);
    differing += most > 2;
  }
  return {worst, differing};
}
}  // namespace

// The orb's rings are filled as the outline of their line: the pixels must
// be the stroke's, up to the rasteriser's rounding of a slightly different
// polygon along the edges. A loop whose corner is too sharp for mitred
// offsets gets no outline (the view strokes it).
TEST(HUDDrawing, MitredOutlineCoversWhatTheStrokeCovers) {
  using platform::app::CairoCanvas;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> wobble(0, 0.3), turn(0, 6.3);
  for (int trial = 0; trial < 6; ++trial) {
    const double w = wobble(random), shift = turn(random), width = trial % 2 ? 1.6 : 3;
    std::vector<Point> loop;
    for (int i = 0; i < 72; ++i) {
      const double t = 2 * std::numbers::pi * i / 72;
      const double r = 20 * (1 + w * std::sin(shift + 5 * t));
      loop.push_back({32 + r * std::cos(t), 32 + r * std::sin(t)});
    }
    const Path outline = huddrawing::mitredOutline(loop, width);
    ASSERT_FALSE(outline.empty()) << "wobble " << w;
    Path line;
    line.moveTo(loop.front());
    for (size_t i = 1; i < loop.size(); ++i) line.lineTo(loop[i]);
    line.close();
    for (const double scale : {1.0, 2.0}) {
      CairoCanvas filled({64, 64}, scale), stroked({64, 64}, scale), nothing({64, 64}, scale);
      filled.fill(outline, Color::rgb(1, 0.5, 0, 0.9));
      platform::app::StrokeStyle style;
      style.width = width;
      stroked.stroke(line, Color::rgb(1, 0.5, 0, 0.9), style);
      const auto [worst, differing] = premultipliedDifference(filled.image(), stroked.image());
      EXPECT_LE(worst, 20) << "wobble " << w << " at scale " << scale;
      EXPECT_LE(differing, 40 * scale) << "wobble " << w << " at scale " << scale;
      // The line covers hundreds of pixels, so the comparison means something.
      EXPECT_GT(premultipliedDifference(stroked.image(), nothing.image()).second, 300 * scale);
    }
  }
  // A circle's ring likewise.
  CairoCanvas ring({64, 64}, 2), circleStroke({64, 64}, 2);
  ring.fill(huddrawing::circleOutline({32, 32}, 21, 3), Color::rgb(0, 1, 1, 0.5));
  platform::app::StrokeStyle three;
  three.width = 3;
  circleStroke.stroke(huddrawing::circle({32, 32}, 21), Color::rgb(0, 1, 1, 0.5), three);
  const auto [worst, differing] = premultipliedDifference(ring.image(), circleStroke.image());
  EXPECT_LE(worst, 20);
  EXPECT_LE(differing, 80);
  // A spike: the mitre at its tip is past the limit, so no outline.
  const std::vector<Point> spike{{10, 10}, {50, 10}, {11, 12}};
  EXPECT_TRUE(huddrawing::mitredOutline(spike, 2).empty());
  // Corners so close that the inner offsets cross.
  const std::vector<Point> tight{{10, 10}, {11, 10}, {11, 11}, {10, 11}};
  EXPECT_TRUE(huddrawing::mitredOutline(tight, 2).empty());
}
