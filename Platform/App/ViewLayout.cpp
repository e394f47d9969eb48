/*
 * Turns a view tree into a flat list of frames by recursing from the root: each view is appended
 * before its parts, boxes pass their inset area to their content, and stacks place their parts one
 * after another at their fitting sizes. Views with a fixed rectangle are positioned against the
 * parent's outer frame instead and skip the flow. Y grows upward from the bottom left, so vertical
 * stacks fill downward from the top edge.
 */
#include "Platform/App/ViewLayout.hpp"

#include <algorithm>
#include <optional>

namespace platform::app {

namespace {

/// Where a view with a placement or a custom frame sits in its parent's frame; none for views laid out.
std::optional<Rect> fixedRect(const View& view, Rect parent) {
  std::optional<Rect> local = view.placement;
  // A custom view's frame overrides any placement it also has.
  if (view.kind() == View::Kind::custom) local = static_cast<const CustomView&>(view).frame;
  if (!local) return std::nullopt;
  return Rect{{parent.origin.x + local->origin.x, parent.origin.y + local->origin.y}, local->size};
}

void place(const std::shared_ptr<View>& view, Rect frame, const TextMeasurer& measurer, std::vector<PlacedView>& out) {
  // Hidden views and their whole subtree are left out of the result.
  if (!view || view->hidden) return;
  out.push_back({view, frame});
  switch (view->kind()) {
    case View::Kind::box: {
      const auto& box = static_cast<const Box&>(*view);
      if (!box.content) break;
      // Insets shrink the frame but never below zero size; the bottom inset moves the origin up
      // since y grows upward.
      Rect inner{{frame.origin.x + box.insets.left, frame.origin.y + box.insets.bottom},
                 {std::max(0.0, frame.size.width - box.insets.left - box.insets.right),
                  std::max(0.0, frame.size.height - box.insets.top - box.insets.bottom)}};
      // The fixed rectangle is taken relative to the box's full frame, not its inset area.
      if (auto fixed = fixedRect(*box.content, frame)) inner = *fixed;
      place(box.content, inner, measurer, out);
      break;
    }
    case View::Kind::stack: {
      const auto& stack = static_cast<const StackView&>(*view);
      const bool horizontal = stack.axis == StackView::Axis::horizontal;
      const double left = frame.origin.x + stack.insets.left;
      // Vertical stacks lay out from the top edge, so this is the y just inside the top inset.
      const double top = frame.maxY() - stack.insets.top;
      const double width = std::max(0.0, frame.size.width - stack.insets.left - stack.insets.right);
      const double height = std::max(0.0, frame.size.height - stack.insets.top - stack.insets.bottom);
      // Distance already used along the axis, including the spacing after each placed part.
      double along = 0;
      for (const auto& child : stack.arranged) {
        if (!child || child->hidden) continue;
        if (auto fixed = fixedRect(*child, frame)) {
          place(child, *fixed, measurer, out);  // placed views take no part in the stack's layout
          continue;
        }
        Size size = fittingSize(*child, measurer);
        Rect r;
        if (horizontal) {
          if (stack.alignment == StackView::Alignment::fill) size.height = height;
          double y = frame.origin.y + stack.insets.bottom;
          if (stack.alignment == StackView::Alignment::center) y += (height - size.height) / 2;
          // With y growing upward, leading puts the part at the top of the row and trailing leaves
          // it at the bottom. Example: height 30, part 10 tall: center adds 10, leading adds 20.
          if (stack.alignment == StackView::Alignment::leading) y += height - size.height;
          r = {{left + along, y}, size};
          along += size.width + stack.spacing;
        } else {
          if (stack.alignment == StackView::Alignment::fill) size.width = width;
          double x = left;
          if (stack.alignment == StackView::Alignment::center) x += (width - size.width) / 2;
          if (stack.alignment == StackView::Alignment::trailing) x += width - size.width;
          // Each part goes below the previous one: with top 100, a 20-point first part spans y 80
          // to 100, and the spacing is subtracted before the next.
          r = {{x, top - along - size.height}, size};
          along += size.height + stack.spacing;
        }
        place(child, r, measurer, out);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

std::vector<PlacedView> layoutTree(const std::shared_ptr<View>& root, Size window, const TextMeasurer& measurer) {
  std::vector<PlacedView> out;
  if (!root) return out;
  const Rect bounds{{0, 0}, window};
  // The root uses its own fixed rectangle within the window when it has one, otherwise the whole
  // window.
  place(root, fixedRect(*root, bounds).value_or(bounds), measurer, out);
  return out;
}

}  // namespace platform::app
