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
void drawTree(const std::shared_ptr<View>& view, Canvas& canvas, Rect bounds) {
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
      drawTree(box.content, canvas, bounds);
      break;
    }
    case View::Kind::stack:
      for (const auto& child : static_cast<const StackView&>(*view).arranged) drawTree(child, canvas, bounds);
      break;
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

std::optional<std::vector<uint8_t>> StateWindow::renderPNG() {
  if (frame_.size.width <= 0 || frame_.size.height <= 0) return std::nullopt;
  CairoCanvas canvas(frame_.size, 1);
  drawTree(content_, canvas, Rect{{0, 0}, frame_.size});
  return canvas.pngData();
}

}  // namespace platform::app
