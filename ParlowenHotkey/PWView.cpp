/*
 * Routes the platform view's draw callback through a weak pointer, so a destroyed view simply
 * stops drawing, and counts and forwards redraw requests.
 */
#include "ParlowenHotkey/PWView.hpp"

namespace parlowen {

void PWView::attach() {
  std::weak_ptr<PWView> weak = weak_from_this();
  view_->draw = [weak](platform::app::Canvas& canvas, platform::app::Rect bounds) {
    if (const auto self = weak.lock()) self->draw(canvas, bounds);
  };
}

void PWView::setNeedsDisplay() {
  ++displayRequests_;
  if (onNeedsDisplay) onNeedsDisplay();
}

}  // namespace parlowen
