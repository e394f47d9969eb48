/*
 * Computes the preferred size of each view kind from text measurements and children, and offers a
 * depth-first walk and lookup by identifier over the tree. Stacks and boxes recurse into their
 * parts, so a view's size depends on its whole shown subtree. Every shown view is finally raised
 * to its minimumSize, while hidden ones return zero before that.
 */
#include "Platform/App/Views.hpp"

#include <algorithm>

namespace platform::app {

namespace {
constexpr double kButtonPaddingX = 12;
constexpr double kButtonPaddingY = 5;
constexpr double kSymbolSize = 16;
}  // namespace

Size fittingSize(const View& view, const TextMeasurer& measurer) {
  if (view.hidden) return {};
  Size s;
  switch (view.kind()) {
    case View::Kind::stack: {
      const auto& stack = static_cast<const StackView&>(view);
      double along = 0, across = 0;
      int shown = 0;
      for (const auto& child : stack.arranged) {
        // Hidden, null and placed parts add no size, and spacing is counted only between the parts
        // that are shown.
        if (!child || child->hidden || child->placement) continue;
        const Size c = fittingSize(*child, measurer);
        const bool h = stack.axis == StackView::Axis::horizontal;
        along += h ? c.width : c.height;
        across = std::max(across, h ? c.height : c.width);
        ++shown;
      }
      // Example: three shown parts with spacing 8 add 16.
      if (shown > 1) along += stack.spacing * (shown - 1);
      const double insetW = stack.insets.left + stack.insets.right, insetH = stack.insets.top + stack.insets.bottom;
      s = stack.axis == StackView::Axis::horizontal ? Size{along + insetW, across + insetH}
                                                    : Size{across + insetW, along + insetH};
      break;
    }
    case View::Kind::label: {
      const auto& label = static_cast<const Label&>(view);
      // Positive kerning widens the text by one step per byte of the string; negative kerning is
      // ignored.
      const double natural = measurer.width(label.text, label.font) + std::max(0.0, label.kerning) * label.text.size();
      if (label.lineBreak == Label::LineBreak::wrap && label.preferredMaxWidth > 0) {
        double height = measurer.height(label.text, label.font, label.preferredMaxWidth);
        if (label.maximumLines > 0) {
          // The height of an empty string serves as one line's height, so the wrapped height is
          // capped at that times maximumLines.
          const double line = measurer.height("", label.font, label.preferredMaxWidth);
          height = std::min(height, line * label.maximumLines);
        }
        s = {std::min(natural, label.preferredMaxWidth), height};
      } else {
        const double width = label.preferredMaxWidth > 0 ? std::min(natural, label.preferredMaxWidth) : natural;
        // Unwrapped labels are one line tall; the huge width keeps the measurer from wrapping.
        s = {width, measurer.height("", label.font, 1e9)};
      }
      break;
    }
    case View::Kind::button: {
      const auto& button = static_cast<const Button&>(view);
      const double line = measurer.height("", button.font, 1e9);
      // Without a title the button is sized for a 16-point symbol. Example: a 40-point title gives
      // a width of 64, and a 14-point line a height of 26, since the symbol size wins over the
      // line.
      const double content = button.title.empty() ? kSymbolSize : measurer.width(button.title, button.font);
      s = {content + 2 * kButtonPaddingX, std::max(line, kSymbolSize) + 2 * kButtonPaddingY};
      break;
    }
    case View::Kind::box: {
      const auto& box = static_cast<const Box&>(view);
      const Size c = box.content ? fittingSize(*box.content, measurer) : Size{};
      s = {c.width + box.insets.left + box.insets.right, c.height + box.insets.top + box.insets.bottom};
      break;
    }
    // Text views ask for no room of their own; only minimumSize gives them a size.
    case View::Kind::textView:
      s = {};
      break;
    case View::Kind::custom:
      s = static_cast<const CustomView&>(view).frame.size;
      break;
  }
  if (view.minimumSize) {
    s.width = std::max(s.width, view.minimumSize->width);
    s.height = std::max(s.height, view.minimumSize->height);
  }
  return s;
}

void forEachView(const std::shared_ptr<View>& root, const std::function<void(const std::shared_ptr<View>&)>& visit) {
  if (!root) return;
  // Visits in preorder and includes hidden views; null parts are skipped by the check above.
  visit(root);
  if (root->kind() == View::Kind::stack) {
    for (const auto& child : static_cast<const StackView&>(*root).arranged) forEachView(child, visit);
  } else if (root->kind() == View::Kind::box) {
    forEachView(static_cast<const Box&>(*root).content, visit);
  }
}

std::shared_ptr<View> findView(const std::shared_ptr<View>& root, const std::string& identifier) {
  std::shared_ptr<View> found;
  forEachView(root, [&](const std::shared_ptr<View>& v) {
    // Only the first match in preorder is kept, though the walk still visits the rest of the tree.
    if (!found && v->identifier == identifier) found = v;
  });
  return found;
}

}  // namespace platform::app
