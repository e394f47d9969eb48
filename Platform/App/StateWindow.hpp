#pragma once

#include "Platform/App/Windows.hpp"

namespace platform::app {
class CairoCanvas;
}

namespace platform::app {

/// A window that only keeps its state: what the stand-ins and fakes hand
/// out. `renderPNG` lays the content out as the display backend does
/// (`layoutTree`, text measured with Pango) and draws its boxes, labels,
/// buttons and custom views on a transparent Cairo canvas.
class StateWindow : public Window {
 public:
  StateWindow(int64_t number, WindowOptions options);

  int64_t windowNumber() const override { return number_; }
  const WindowOptions& options() const override { return options_; }
  void setTitle(const std::string& title) override { options_.title = title; }
  void setContent(std::shared_ptr<View> content) override { content_ = std::move(content); }
  std::shared_ptr<View> content() const override { return content_; }
  void contentChanged() override { ++contentChanges_; }
  Rect frame() const override { return frame_; }
  void setFrame(Rect frame) override { frame_ = frame; }
  void setMinimumSize(Size size) override { options_.minimumSize = size; }
  void setLevel(WindowLevel level) override { options_.level = level; }
  void setIgnoresMouseEvents(bool ignores) override { options_.ignoresMouseEvents = ignores; }
  void setAlpha(double alpha) override { alpha_ = alpha; }
  void center() override;
  void orderFront() override { visible_ = true; }
  void orderBack() override { visible_ = true; }
  void orderOut() override;
  bool isVisible() const override { return visible_; }
  void makeKeyAndOrderFront() override;
  bool isKey() const override { return key_; }
  void close() override;
  void setWillClose(std::function<void()> handler) override { willClose_ = std::move(handler); }
  std::optional<std::vector<uint8_t>> renderPNG() override;
  /// Draws the content (as `renderPNG` does) into `canvas`, over what it holds.
  void drawContent(CairoCanvas& canvas) const;

  double alpha() const { return alpha_; }
  bool isClosed() const { return closed_; }
  int contentChanges() const { return contentChanges_; }
  /// The screen `center` centres on.
  void setScreenFrame(Rect screen) { screen_ = screen; }

 private:
  int64_t number_;
  WindowOptions options_;
  std::shared_ptr<View> content_;
  Rect frame_;
  Rect screen_{{0, 0}, {1440, 900}};
  double alpha_ = 1;
  bool visible_ = false;
  bool key_ = false;
  bool closed_ = false;
  int contentChanges_ = 0;
  std::function<void()> willClose_;
};

}  // namespace platform::app
