#pragma once

#include "Platform/App/Drawing.hpp"
#include "Platform/App/Geometry.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::app {

/// A simple view tree that windows show. Views are plain data the
/// application changes on the main thread; after a change it calls
/// `Window::contentChanged()` so the backend shows the new state.
class View {
 public:
  enum class Kind { stack, label, button, box, textView, custom };
  explicit View(Kind kind) : kind_(kind) {}
  virtual ~View() = default;
  Kind kind() const { return kind_; }

  std::string identifier;  ///< for tests and diagnostics
  bool hidden = false;
  std::optional<Size> minimumSize;
  /// When set, the view sits at this rectangle of its parent (origin bottom
  /// left of the parent's bounds) and takes no part in the parent's layout:
  /// how panels such as the HUD place a label and a button exactly. A
  /// custom view always sits at its own `frame`.
  std::optional<Rect> placement;

 private:
  Kind kind_;
};

struct EdgeInsets {
  double top = 0, left = 0, bottom = 0, right = 0;
};

class StackView final : public View {
 public:
  enum class Axis { horizontal, vertical };
  enum class Alignment { leading, center, trailing, fill };
  StackView() : View(Kind::stack) {}
  Axis axis = Axis::vertical;
  double spacing = 0;
  Alignment alignment = Alignment::center;
  EdgeInsets insets;
  std::vector<std::shared_ptr<View>> arranged;
};

enum class TextAlignment { left, center, right };

class Label final : public View {
 public:
  enum class LineBreak { truncateTail, truncateHead, wrap };
  Label() : View(Kind::label) {}
  std::string text;
  Font font;
  double kerning = 0;
  Color color = Color::rgb(0, 0, 0);
  TextAlignment alignment = TextAlignment::left;
  LineBreak lineBreak = LineBreak::truncateTail;
  /// Wrapping width (points) and line limit (0: no limit) when wrapping.
  double preferredMaxWidth = 0;
  int maximumLines = 0;
};

class Button final : public View {
 public:
  Button() : View(Kind::button) {}
  std::string title;
  std::string symbolName;  ///< an icon name instead of a title
  Font font;
  Color titleColor = Color::rgb(0, 0, 0);
  std::optional<Color> backgroundColor;
  std::optional<Color> borderColor;
  double borderWidth = 0;
  double cornerRadius = 0;
  std::optional<Shadow> shadow;
  bool pulsing = false;  ///< a gentle repeating emphasis animation
  bool enabled = true;
  std::function<void()> action;
  /// What a click does: the action, when enabled and shown.
  void press() const {
    if (enabled && !hidden && action) action();
  }
};

class Box final : public View {
 public:
  Box() : View(Kind::box) {}
  std::optional<Color> backgroundColor;
  std::optional<Color> borderColor;
  double borderWidth = 0;
  double cornerRadius = 0;
  std::optional<Shadow> shadow;
  EdgeInsets insets;
  std::shared_ptr<View> content;
};

/// A scrollable, read-only text.
class TextView final : public View {
 public:
  TextView() : View(Kind::textView) {}
  std::string text;
  Font font;
  Color color = Color::rgb(0, 0, 0);
  /// Drawn behind the text; none keeps the backend's own.
  std::optional<Color> backgroundColor;
  /// Room between the view's edges and the text.
  EdgeInsets insets;
  /// Whether the user may select (and copy) the text; it is never editable.
  bool selectable = false;
  bool scrollToEnd = false;
};

/// A view that draws itself at a fixed frame in its parent (origin bottom left).
class CustomView final : public View {
 public:
  CustomView() : View(Kind::custom) {}
  Rect frame;
  std::function<void(Canvas&, Rect bounds)> draw;
};

/// The size `view` needs: labels by their measured text (wrapped at their
/// preferred width), buttons by title plus padding, stacks and boxes by their
/// parts and insets, custom views by their frame; raised to `minimumSize`.
/// Hidden views take no room.
Size fittingSize(const View& view, const TextMeasurer& measurer);

/// Walks the tree depth-first (arranged views in order, box content).
void forEachView(const std::shared_ptr<View>& root, const std::function<void(const std::shared_ptr<View>&)>& visit);
/// The first view with `identifier`.
std::shared_ptr<View> findView(const std::shared_ptr<View>& root, const std::string& identifier);

}  // namespace platform::app
