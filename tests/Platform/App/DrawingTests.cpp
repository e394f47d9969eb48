#include "Platform/App/CairoCanvas.hpp"
#include "Platform/App/StateWindow.hpp"
#include "Platform/AppFakes/FakeDrawing.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>

using namespace platform::app;
using platform::app::fake::FixedMetricsMeasurer;
using platform::app::fake::RecordingCanvas;

namespace {

/// The pixel at (x, y) counted from the bottom left, as the canvas draws.
std::array<int, 4> pixel(const Image& image, int x, int yFromBottom) {
  const int row = image.height - 1 - yFromBottom;
  const uint8_t* p = &image.rgba[(static_cast<size_t>(row) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

void expectColor(const Image& image, int x, int y, std::array<int, 4> rgba, int tolerance = 2) {
  const auto got = pixel(image, x, y);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], rgba[i], tolerance) << "at " << x << "," << y << " component " << i;
}

}  // namespace

TEST(CairoCanvas, DrawsAKnownPictureIntoAPng) {
  CairoCanvas canvas({40, 30}, 1);
  Path background;
  background.addRect({{0, 0}, {40, 30}});
  canvas.fill(background, Color::rgb(1, 1, 1));
  Path red;
  red.addRect({{0, 0}, {20, 10}});  // bottom left
  canvas.fill(red, Color::rgb(1, 0, 0));
  canvas.save();
  Path clip;
  clip.addRect({{20, 0}, {20, 30}});  // right half only
  canvas.clip(clip);
  Path ellipse;
  ellipse.addEllipse({{10, 10}, {20, 20}});  // centred at (20, 20)
  canvas.fill(ellipse, Color::hsb(2.0 / 3.0, 1, 1));  // blue
  canvas.restore();
  Path line;
  line.moveTo({0, 28.5});
  line.lineTo({40, 28.5});
  StrokeStyle style;
  style.width = 1;
  canvas.stroke(line, Color::rgb(0, 1, 0), style);  // green along the top row
  Path gradient;
  gradient.addRect({{30, 0}, {10, 10}});
  canvas.fillLinearGradient(gradient, {{0, Color::rgb(0, 0, 0)}, {1, Color::rgb(1, 1, 1)}}, {30, 0}, {40, 0});

  const auto png = canvas.pngData();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(png.begin(), png.begin() + 8),
            (std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
  const auto file = platform::paths::temporaryDirectory() / ("picture-" + platform::compactUUIDString() + ".png");
  canvas.writePNG(file);
  const auto decoded = decodePNG(platform::files::readBytes(file));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->width, 40);
  ASSERT_EQ(decoded->height, 30);
  expectColor(*decoded, 5, 5, {255, 0, 0, 255});      // the red block, bottom left
  expectColor(*decoded, 25, 5, {255, 255, 255, 255});  // white beside it
  expectColor(*decoded, 22, 20, {0, 0, 255, 255});     // the ellipse, right of the clip edge
  expectColor(*decoded, 17, 20, {255, 255, 255, 255});  // clipped away on the left
  expectColor(*decoded, 10, 28, {0, 255, 0, 255});     // the line on the top row
  const auto dark = pixel(*decoded, 30, 5)[0], light = pixel(*decoded, 39, 5)[0];
  EXPECT_LT(dark, 30);
  EXPECT_GT(light, 225);
  EXPECT_EQ(canvas.image(), *decoded);
  EXPECT_FALSE(decodePNG({1, 2, 3}).has_value());
}

TEST(CairoCanvas, ImagesKeepTheirTopRowOnTopAndScaleDoublesPixels) {
  Image source;
  source.width = 1;
  source.height = 2;
  source.rgba = {255, 0, 0, 255, /* bottom row: */ 0, 0, 255, 255};
  CairoCanvas canvas({10, 10}, 2);
  canvas.drawImage(source, {{0, 0}, {10, 10}});
  const auto image = canvas.image();
  ASSERT_EQ(image.width, 20);
  expectColor(image, 10, 19, {255, 0, 0, 255}, 10);  // the top row red
  expectColor(image, 10, 0, {0, 0, 255, 255}, 10);   // the bottom row blue
  EXPECT_GT(pixel(image, 10, 14)[0], pixel(image, 10, 5)[0]);
}

TEST(PangoTextMeasurer, HeightGrowsByOneLineForEachWrappedLine) {
  PangoTextMeasurer measurer;
  Font font;
  font.size = 14;
  const double oneLine = measurer.height("alpha", font, 1000);
  ASSERT_GT(oneLine, 10);
  EXPECT_DOUBLE_EQ(measurer.height("", font, 1000), oneLine);
  const double wordWidth = measurer.width("alpha", font);
  std::string text = "alpha";
  for (int words = 2; words <= 6; ++words) {
    const double before = measurer.height(text, font, wordWidth * 1.5);
    text += " alpha";
    const double after = measurer.height(text, font, wordWidth * 1.5);  // one word a line
    EXPECT_NEAR(after - before, oneLine, 0.5) << words;
    EXPECT_NEAR(measurer.height(text, font, 1e5), oneLine, 0.01);  // unwrapped: one line
  }
  Font mono = font;
  mono.monospace = true;
  EXPECT_NEAR(measurer.width("iiii", mono), measurer.width("MMMM", mono), 0.01);
}

TEST(FixedMetricsMeasurer, LinesWrapGreedilyAndLongWordsBreak) {
  FixedMetricsMeasurer m;  // 10 pt: 5 wide, 12.5 high
  Font font;
  font.size = 10;
  const struct {
    const char* text;
    double width;
    int lines;
  } cases[] = {{"", 100, 1},          {"hello", 100, 1},         {"hello world", 50, 2},
               {"hello world", 54.9, 2}, {"hello world", 55, 1},    {"hello world", 60, 1},
               {"aaaaaaaaaaaa", 25, 3}, {"one\ntwo", 1000, 2},     {"a b c d", 15, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(m.lines(c.text, font, c.width), c.lines) << c.text << " at " << c.width;
    EXPECT_DOUBLE_EQ(m.height(c.text, font, c.width), c.lines * 12.5);
  }
  EXPECT_DOUBLE_EQ(m.width("h\xC3\xA9llo", font), 25);  // code points, not bytes
}

TEST(RecordingCanvas, RecordsOperationsInOrder) {
  RecordingCanvas canvas;
  Path p;
  p.addRoundedRect({{0, 0}, {10, 10}}, 3, 3);
  canvas.save();
  canvas.setShadow({{0, -1}, 4, Color::rgb(0, 0, 0, 0.5)});
  canvas.fill(p, Color::rgb(1, 0, 0));
  canvas.restore();
  ASSERT_EQ(canvas.ops.size(), 4u);
  EXPECT_EQ(canvas.ops[2], "fill rgba(1,0,0,1) path(10)");
  EXPECT_EQ(canvas.paths.front(), p);
}

TEST(StateWindow, RendersCustomViewsIntoAPngWithoutShowingIt) {
  StateWindow window(7, WindowOptions{WindowOptions::Style::panel, "", {20, 10}, std::nullopt});
  auto custom = std::make_shared<CustomView>();
  custom->frame = {{10, 0}, {10, 10}};
  custom->draw = [](Canvas& canvas, Rect bounds) {
    Path all;
    all.addRect({{0, 0}, {100, 100}});  // clipped to the view's frame
    canvas.fill(all, Color::rgb(0, 0, 1));
    (void)bounds;
  };
  window.setContent(custom);
  const auto png = window.renderPNG();
  ASSERT_TRUE(png.has_value());
  EXPECT_FALSE(window.isVisible());
  const auto image = decodePNG(*png);
  ASSERT_TRUE(image.has_value());
  expectColor(*image, 15, 5, {0, 0, 255, 255});
  EXPECT_EQ(pixel(*image, 5, 5)[3], 0);  // transparent outside the view
}

TEST(CairoCanvas, ShadowSpreadsAboutTheBlurRadiusAtItsOffset) {
  for (const double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    CairoCanvas canvas({60, 40}, scale);
    Path square;
    square.addRect({{20, 15}, {20, 10}});
    canvas.save();
    canvas.setShadow({{0, -4}, 4, Color::rgb(0, 0, 0, 0.8)});
    canvas.fill(square, Color::rgb(1, 0, 0));
    canvas.restore();
    const Image image = canvas.image();
    const auto at = [&](double x, double y) { return pixel(image, static_cast<int>(x * scale), static_cast<int>(y * scale)); };
    EXPECT_EQ(at(30, 20), (std::array<int, 4>{255, 0, 0, 255}));  // the shape itself on top
    // Below the shape the offset shadow shows, fading with the distance.
    const int near = at(30, 13)[3], mid = at(30, 10)[3], far = at(30, 2)[3];
    EXPECT_GT(near, 80);
    EXPECT_GT(near, mid);
    EXPECT_GT(mid, far);
    EXPECT_EQ(far, 0);
    // Blurred sideways too, and nothing far away.
    EXPECT_GT(at(18.5, 14)[3], 0);
    EXPECT_EQ(at(5, 30)[3], 0);
    EXPECT_EQ(at(55, 14)[3], 0);
  }
  // Without a blur the shadow is the shape moved by the offset.
  CairoCanvas sharp({40, 40});
  Path square;
  square.addRect({{10, 20}, {10, 10}});
  sharp.setShadow({{5, -10}, 0, Color::rgb(0, 0, 1, 1)});
  sharp.fill(square, Color::rgb(1, 0, 0));
  EXPECT_EQ(pixel(sharp.image(), 17, 12), (std::array<int, 4>{0, 0, 255, 255}));
  EXPECT_EQ(pixel(sharp.image(), 12, 22), (std::array<int, 4>{255, 0, 0, 255}));
}

namespace {
// Largest difference of premultiplied channels between two images of one
// size (colour where a pixel is nearly transparent says nothing).
int largestDifference(const Image& a, const Image& b) {
  int worst = 0;
  for (size_t p = 0; p + 3 < a.rgba.size(); p += 4) {
    for (size_t c = 0; c < 4; ++c) {
      const int x = c == 3 ? a.rgba[p + 3] : a.rgba[p + c] * a.rgba[p + 3] / 255;
      const int y = c == 3 ? b.rgba[p + 3] : b.rgba[p + c] * b.rgba[p + 3] / 255;
      worst = std::max(worst, std::abs(x - y));
    }
  }
  return worst;
}
}  // namespace

// A shape drawn with a shadow and then again without (what views lifting
// their artwork off the background do) is laid down the second time from
// what the first drawing kept: the picture must be the one drawing it twice
// gives. The comparison canvas draws the second time through a path that
// covers the same area but is written differently, so nothing is reused.
TEST(CairoCanvas, ShapesDrawnAgainGiveThePictureDrawingThemAgainGives) {
  Path ring;
  for (int i = 0; i < 40; ++i) {
    const double t = 2 * M_PI * i / 40;
    const Point p{30 + (12 + 3 * std::sin(5 * t)) * std::cos(t), 20 + (12 + 3 * std::sin(5 * t)) * std::sin(t)};
    i == 0 ? ring.moveTo(p) : ring.lineTo(p);
  }
  ring.close();
  Path dashedLine;
  dashedLine.moveTo({5, 5});
  dashedLine.lineTo({55, 35});
  StrokeStyle dashed;
  dashed.width = 2.5;
  dashed.dashes = {4, 2};
  StrokeStyle wide;
  wide.width = 3;
  wide.join = LineJoin::round;
  const std::vector<GradientStop> stops{{0, Color::rgb(1, 1, 1, 0.8)}, {1, Color::rgb(0, 0.4, 1, 0.3)}};
  struct Case {
    const char* name;
    std::function<void(Canvas&, const Path&)> draw;
    const Path& path;
  };
  const Case cases[] = {
      {"fill", [](Canvas& c, const Path& p) { c.fill(p, Color::rgb(0.9, 0.2, 0.1, 0.6)); }, ring},
      {"stroke", [&](Canvas& c, const Path& p) { c.stroke(p, Color::rgb(0.1, 0.8, 0.3, 0.7), wide); }, ring},
      {"dashed stroke", [&](Canvas& c, const Path& p) { c.stroke(p, Color::rgb(0, 0, 0, 0.9), dashed); }, dashedLine},
      {"radial gradient",
       [&](Canvas& c, const Path& p) { c.fillRadialGradient(p, stops, {27, 23}, 0, {30, 20}, 15); }, ring},
      {"linear gradient", [&](Canvas& c, const Path& p) { c.fillLinearGradient(p, stops, {10, 0}, {50, 40}); }, ring},
  };
  for (const double scale : {1.0, 2.0}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at scale " + std::to_string(scale));
      // The same area, written with one more (empty) subpath.
      Path sameArea = c.path;
      sameArea.moveTo({0, 0});
      const auto picture = [&](const Path& again, bool clipAfter) {
        CairoCanvas canvas({60, 40}, scale);
        Path backdrop;
        backdrop.addRect({{0, 0}, {60, 20}});
        canvas.fill(backdrop, Color::rgb(0.2, 0.3, 0.9, 0.5));
        canvas.save();
        canvas.setShadow({{0, -2}, 3, Color::rgb(0, 0, 0, 0.4)});
        c.draw(canvas, c.path);
        canvas.restore();
        canvas.save();
        if (clipAfter) {
          Path left;
          left.addRect({{0, 0}, {30, 40}});
          canvas.clip(left);
        }
        c.draw(canvas, again);
        canvas.restore();
        return canvas.image();
      };
      for (const bool clipAfter : {false, true}) {
        const Image reused = picture(c.path, clipAfter), drawn = picture(sameArea, clipAfter);
        EXPECT_LE(largestDifference(reused, drawn), 2) << "clipped: " << clipAfter;
        // Not a picture of nothing: the shape shows over the backdrop.
        EXPECT_GT(largestDifference(reused, picture(Path{}, clipAfter)), 20);
      }
    }
  }
}

// Shapes far off the canvas, not numbers, or under an absurd blur are drawn
// (or skipped) without harm, also when drawn again from what was kept; the
// canvas then draws an ordinary shape as before.
TEST(CairoCanvas, HostileShapesAndShadowsLeaveTheCanvasUsable) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double coordinates[] = {1e300, -1e300, 3e9, inf, -inf, nan};
  const double blurs[] = {0, 4, 1e300, inf, nan, -5};
  for (const double scale : {1.0, 2.0}) {
    CairoCanvas canvas({40, 30}, scale);
    StrokeStyle style;
    style.width = 2;
    for (const double c : coordinates) {
      for (const double blur : blurs) {
        Path far;
        far.moveTo({c, 5});
        for (int i = 0; i < 20; ++i) far.lineTo({10.0 + i, c});
        far.close();
        canvas.save();
        canvas.setShadow({{c, 1}, blur, Color::rgb(0, 0, 0, 0.5)});
        canvas.fill(far, Color::rgb(1, 0, 0, 0.5));
        canvas.stroke(far, Color::rgb(0, 1, 0, 0.5), style);
        canvas.restore();
        canvas.fill(far, Color::rgb(1, 0, 0, 0.5));
        canvas.stroke(far, Color::rgb(0, 1, 0, 0.5), style);
      }
    }
    Path square;
    square.addRect({{10, 10}, {10, 10}});
    canvas.fill(square, Color::rgb(0, 0, 1));
    EXPECT_EQ(pixel(canvas.image(), static_cast<int>(15 * scale), static_cast<int>(15 * scale)),
              (std::array<int, 4>{0, 0, 255, 255}));
  }
}
