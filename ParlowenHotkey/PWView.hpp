#pragma once

#include "Platform/App/Views.hpp"

#include <functional>
#include <memory>

namespace parlowen {

/// A view that draws itself: the base of the HUD's three custom views. It
/// owns the platform view that the panel's tree holds (`view`), which draws
/// through `draw` for as long as this object lives. `setNeedsDisplay()`
/// asks the window to show the new state (through `onNeedsDisplay`, which
/// the HUD sets) and counts the requests.
class PWView : public std::enable_shared_from_this<PWView> {
 public:
  virtual ~PWView() = default;
  /// Draws the current state into `bounds` (the view's frame in the canvas).
  virtual void draw(platform::app::Canvas& canvas, platform::app::Rect bounds) = 0;

  /// The platform view; call `attach()` once after construction.
  const std::shared_ptr<platform::app::CustomView>& view() const { return view_; }
  void attach();
  void setNeedsDisplay();
  int displayRequests() const { return displayRequests_; }
  std::function<void()> onNeedsDisplay;

  platform::app::Rect frame() const { return view_->frame; }
  void setFrame(platform::app::Rect frame) { view_->frame = frame; }
  bool isHidden() const { return view_->hidden; }
  void setHidden(bool hidden) { view_->hidden = hidden; }

 protected:
  PWView() : view_(std::make_shared<platform::app::CustomView>()) {}

 private:
  std::shared_ptr<platform::app::CustomView> view_;
  int displayRequests_ = 0;
};

/// Makes a view of type `T` with its platform view attached.
template <typename T, typename... Args>
std::shared_ptr<T> makePWView(Args&&... args) {
  auto v = std::shared_ptr<T>(new T(std::forward<Args>(args)...));
  v->attach();
  return v;
}

}  // namespace parlowen
