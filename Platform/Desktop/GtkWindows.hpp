#pragma once

#include "Platform/App/MainLoop.hpp"
#include "Platform/App/Windows.hpp"

#include <functional>
#include <memory>

namespace platform::desktop {

/// A window in GTK3. Panels are undecorated popups above all other windows
/// that never take the focus: their content is drawn by the canvas (labels
/// and buttons through Pango), transparent where a compositor runs and
/// otherwise shaped to what is drawn; the mouse passes through them (an
/// empty input shape) unless they take mouse events, and then a click runs
/// the button under it. Pulsing buttons are animated on the frame clock.
/// Titled windows show the view tree as GTK widgets styled by CSS.
class GtkDesktopWindow final : public platform::app::Window {
 public:
  GtkDesktopWindow(int64_t number, platform::app::WindowOptions options);
  ~GtkDesktopWindow() override;

  int64_t windowNumber() const override;
  const platform::app::WindowOptions& options() const override;
  void setTitle(const std::string& title) override;
  void setContent(std::shared_ptr<platform::app::View> content) override;
  std::shared_ptr<platform::app::View> content() const override;
  void contentChanged() override;
  platform::app::Rect frame() const override;
  void setFrame(platform::app::Rect frame) override;
  void setMinimumSize(platform::app::Size size) override;
  void setLevel(platform::app::WindowLevel level) override;
  void setIgnoresMouseEvents(bool ignores) override;
  void setAlpha(double alpha) override;
  void center() override;
  void orderFront() override;
  void orderBack() override;
  void orderOut() override;
  bool isVisible() const override;
  void makeKeyAndOrderFront() override;
  bool isKey() const override;
  void close() override;
  void setWillClose(std::function<void()> handler) override;
  std::optional<std::vector<uint8_t>> renderPNG() override;

  /// The size GTK gives the content by its natural sizes (titled windows),
  /// or the tree's fitting size (panels).
  platform::app::Size fittingSize();
  /// The X window, 0 before the window is shown the first time.
  unsigned long xWindow() const;
  /// Called when the window gains the keyboard focus.
  void setFocusHandler(std::function<void()> handler);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// Windows and alerts in GTK3 (call `gtk_init` first: the server does on
/// construction). Alerts are message dialogs whose completion runs on the
/// main loop with the button chosen.
class GtkWindowServer final : public platform::app::WindowServer {
 public:
  explicit GtkWindowServer(std::shared_ptr<platform::app::MainLoop> loop);
  std::shared_ptr<platform::app::Window> makeWindow(const platform::app::WindowOptions& options) override;
  void runAlert(const platform::app::Alert& alert, std::function<void(platform::app::AlertResponse)> completion) override;
  /// Nothing to do on X11: the window shown next is raised and focused.
  void activateApplication() override {}
  /// Runs when one of our windows gains the focus (the application became active).
  void setActivationHandler(std::function<void()> handler);

 private:
  std::shared_ptr<platform::app::MainLoop> loop_;
  int64_t nextNumber_ = 1;
  std::shared_ptr<std::function<void()>> activation_;
};

/// The primary screen's height in points (for bottom-left coordinates).
double primaryScreenTop();

}  // namespace platform::desktop
