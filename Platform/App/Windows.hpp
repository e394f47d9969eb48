#pragma once

#include "Platform/App/Geometry.hpp"
#include "Platform/App/Views.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::app {

enum class WindowLevel { normal, floating };

/// What kind of window to make.
struct WindowOptions {
  /// Panels are borderless, float above other windows, never take the
  /// keyboard focus and may let the mouse through; titled windows have a
  /// title bar and a close button.
  enum class Style { panel, titled } style = Style::titled;
  std::string title;
  Size size;
  std::optional<Size> minimumSize;
  WindowLevel level = WindowLevel::normal;
  bool ignoresMouseEvents = false;
};

/// A window. Call on the main thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual int64_t windowNumber() const = 0;
  virtual const WindowOptions& options() const = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setContent(std::shared_ptr<View> content) = 0;
  virtual std::shared_ptr<View> content() const = 0;
  /// Shows the current state of the content after the application changed it.
  virtual void contentChanged() = 0;
  virtual Rect frame() const = 0;
  virtual void setFrame(Rect frame) = 0;
  virtual void setMinimumSize(Size size) = 0;
  virtual void setLevel(WindowLevel level) = 0;
  virtual void setIgnoresMouseEvents(bool ignores) = 0;
  virtual void setAlpha(double alpha) = 0;
  virtual void center() = 0;
  virtual void orderFront() = 0;
  virtual void orderBack() = 0;
  virtual void orderOut() = 0;
  virtual bool isVisible() const = 0;
  /// Gives the window the keyboard focus (titled windows only).
  virtual void makeKeyAndOrderFront() = 0;
  virtual bool isKey() const = 0;
  /// Closes the window; the will-close handler runs first.
  virtual void close() = 0;
  virtual void setWillClose(std::function<void()> handler) = 0;
  /// The content drawn into a PNG at the window's size, without showing it;
  /// none when it cannot be drawn.
  virtual std::optional<std::vector<uint8_t>> renderPNG() = 0;
};

/// A two-button question.
struct Alert {
  std::string message;
  std::string informativeText;
  std::string firstButton;
  std::string secondButton;
};

enum class AlertResponse { firstButton, secondButton };

class WindowServer {
 public:
  virtual ~WindowServer() = default;
  virtual std::shared_ptr<Window> makeWindow(const WindowOptions& options) = 0;
  /// Shows `alert`; the completion gets the answer on the main thread.
  virtual void runAlert(const Alert& alert, std::function<void(AlertResponse)> completion) = 0;
  /// Brings the application itself to the front (before showing a window).
  virtual void activateApplication() = 0;
};

}  // namespace platform::app
