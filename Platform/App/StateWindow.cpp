/*
 * Keeps a window's state in plain fields, without a display, so that showing, hiding, focusing and
 * closing only change flags that callers read back. Drawing lays the content tree out once with
 * `layoutTree` and a Pango measurer, then hands each placed view and its bounds to `drawPlaced`,
 * which paints it by kind. `renderPNG` draws into a fresh canvas of the frame's size, and
 * `drawContent` draws over whatever a given canvas already holds.
 */
#include "Platform/App/StateWindow.hpp"

#include "Platform/App/CairoCanvas.hpp"
#include "Platform/App/ViewLayout.hpp"

namespace platform::app {

StateWindow::StateWindow(int64_t number, WindowOptions options)
    : number_(number), options_(std::move(options)), frame_{{0, 0}, options_.size} {}

void StateWindow::center() {
  // With the default 1440 × 900 screen at (0, 0) and a 400 × 300 frame, the origin becomes (520,
  // 300); a frame larger than the screen gets a negative offset.
  frame_.origin = {screen_.origin.x + (screen_.size.width - frame_.size.width) / 2,
                   screen_.origin.y + (screen_.size.height - frame_.size.height) / 2};
}

void StateWindow::orderOut() {
  visible_ = false;
  key_ = false;
}

void StateWindow::makeKeyAndOrderFront() {
  visible_ = true;
  key_ = options_.style == WindowOptions::Style::titled;  // panels never take the focus
}

void StateWindow::close() {
  // Only the first call runs the handler; later calls return at once.
  if (closed_) return;
  // The handler runs before the flags change, so it still sees the window open and visible.
  if (willClose_) willClose_();
  closed_ = true;
  orderOut();
}

namespace {
void drawPlaced(const View& view, CairoCanvas& canvas, Rect bounds) {
  switch (view.kind()) {
    case View::Kind::box: {
      const auto& box = static_cast<const Box&>(view);
      Path p;
      p.addRoundedRect(bounds, box.cornerRadius, box.cornerRadius);
      if (box.backgroundColor) canvas.fill(p, *box.backgroundColor);
      if (box.borderColor && box.borderWidth > 0) {
        StrokeStyle style;
        style.width = box.borderWidth;
        canvas.stroke(p, *box.borderColor, style);
      }
      break;
    }
    case View::Kind::label: {
      const auto& label = static_cast<const Label&>(view);
      canvas.drawText(label.text, label.font, label.color, bounds, label.alignment,
                      label.lineBreak == Label::LineBreak::wrap);
      break;
    }
    case View::Kind::button: {
      const auto& button = static_cast<const Button&>(view);
      Path p;
      p.addRoundedRect(bounds, button.cornerRadius, button.cornerRadius);
      if (button.backgroundColor) canvas.fill(p, *button.backgroundColor);
      if (button.borderColor && button.borderWidth > 0) {
        StrokeStyle style;
        style.width = button.borderWidth;
        canvas.stroke(p, *button.borderColor, style);
      }
      // The title's line box is 1.25 times the font size, centred vertically: a 12-point font in
      // 40-high bounds gives a 15-high box starting 12.5 below the top.
      const double line = button.font.size * 1.25;
      const Rect titleRect{{bounds.minX(), bounds.minY() + (bounds.size.height - line) / 2}, {bounds.size.width, line}};
      canvas.drawText(button.title, button.font, button.titleColor, titleRect, TextAlignment::center);
      break;
    }
    case View::Kind::custom: {
      const auto& custom = static_cast<const CustomView&>(view);
      if (!custom.draw) break;
      // Save, clip and restore keep a custom drawing inside its bounds and stop the clip from
      // reaching the views drawn after it.
      canvas.save();
      Path clip;
      clip.addRect(bounds);
      canvas.clip(clip);
      custom.draw(canvas, bounds);
      canvas.restore();
      break;
    }
    default:
      break;
  }
}
}  // namespace

void StateWindow::drawContent(CairoCanvas& canvas) const {
  // Laid out as the display backend lays out a tree, so that a window drawn
  // without a display shows what it would show on one.
  const PangoTextMeasurer measurer{};
  for (const auto& [view, bounds] : layoutTree(content_, frame_.size, measurer)) drawPlaced(*view, canvas, bounds);
}

std::optional<std::vector<uint8_t>> StateWindow::renderPNG() {
  // An empty or negative size yields no image rather than an empty canvas.
  if (frame_.size.width <= 0 || frame_.size.height <= 0) return std::nullopt;
  CairoCanvas canvas(frame_.size, 1);
  drawContent(canvas);
  return canvas.pngData();
}

}  // namespace platform::app
