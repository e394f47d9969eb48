#include "Platform/App/StateWindow.hpp"

#include "Platform/App/CairoCanvas.hpp"

namespace platform::app {

StateWindow::StateWindow(int64_t number, WindowOptions options)
    : number_(number), options_(std::move(options)), frame_{{0, 0}, options_.size} {}

void StateWindow::center() {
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
  if (closed_) return;
  if (willClose_) willClose_();
  closed_ = true;
  orderOut();
}

namespace {
Rect placedIn(const View& view, Rect bounds) {
  if (!view.placement) return bounds;
  return Rect{{bounds.origin.x + view.placement->origin.x, bounds.origin.y + view.placement->origin.y},
              view.placement->size};
}

void drawTree(const std::shared_ptr<View>& view, CairoCanvas& canvas, Rect bounds) {
  if (!view || view->hidden) return;
  switch (view->kind()) {
    case View::Kind::box: {
      const auto& box = static_cast<const Box&>(*view);
      Path p;
      p.addRoundedRect(bounds, box.cornerRadius, box.cornerRadius);
      if (box.backgroundColor) canvas.fill(p, *box.backgroundColor);
      if (box.borderColor && box.borderWidth > 0) {
        StrokeStyle style;
        style.width = box.borderWidth;
        canvas.stroke(p, *box.borderColor, style);
      }
      if (box.content) drawTree(box.content, canvas, placedIn(*box.content, bounds));
      break;
    }
    case View::Kind::stack:
      for (const auto& child : static_cast<const StackView&>(*view).arranged) {
        if (child) drawTree(child, canvas, placedIn(*child, bounds));
      }
      break;
    case View::Kind::label: {
      // Only placed labels have a known frame here.
      if (!view->placement) break;
      const auto& label = static_cast<const Label&>(*view);
      canvas.drawText(label.text, label.font, label.color, bounds, label.alignment,
                      label.lineBreak == Label::LineBreak::wrap);
      break;
    }
    case View::Kind::button: {
      if (!view->placement) break;
      const auto& button = static_cast<const Button&>(*view);
      Path p;
      p.addRoundedRect(bounds, button.cornerRadius, button.cornerRadius);
      if (button.backgroundColor) canvas.fill(p, *button.backgroundColor);
      if (button.borderColor && button.borderWidth > 0) {
        StrokeStyle style;
        style.width = button.borderWidth;
        canvas.stroke(p, *button.borderColor, style);
      }
      const double line = button.font.size * 1.25;
      const Rect titleRect{{bounds.minX(), bounds.minY() + (bounds.size.height - line) / 2}, {bounds.size.width, line}};
      canvas.drawText(button.title, button.font, button.titleColor, titleRect, TextAlignment::center);
      break;
    }
    case View::Kind::custom: {
      const auto& custom = static_cast<const CustomView&>(*view);
      if (!custom.draw) break;
      canvas.save();
      Path clip;
      clip.addRect(custom.frame);
      canvas.clip(clip);
      custom.draw(canvas, custom.frame);
      canvas.restore();
      break;
    }
    default:
      break;
  }
}
}  // namespace

void StateWindow::drawContent(CairoCanvas& canvas) const { drawTree(content_, canvas, Rect{{0, 0}, frame_.size}); }

std::optional<std::vector<uint8_t>> StateWindow::renderPNG() {
  if (frame_.size.width <= 0 || frame_.size.height <= 0) return std::nullopt;
  CairoCanvas canvas(frame_.size, 1);
  drawContent(canvas);
  return canvas.pngData();
}

}  // namespace platform::app
