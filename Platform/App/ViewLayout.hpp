#pragma once

#include "Platform/App/Views.hpp"

#include <memory>
#include <vector>

namespace platform::app {

/// A shown view and where it lies in its window (points, origin at the
/// bottom left).
struct PlacedView {
  std::shared_ptr<View> view;
  Rect frame;
};

/// Where each shown view of a tree lies in a window of `window` points: the
/// root fills the window, a box's content its insets, stacks their parts at
/// their fitting sizes from the top or the left (across the stack by its
/// alignment); views with a placement, and custom views at their frame, sit
/// at that rectangle of their parent and take no part in its layout. Parents
/// come before their parts, in tree order.
std::vector<PlacedView> layoutTree(const std::shared_ptr<View>& root, Size window, const TextMeasurer& measurer);

}  // namespace platform::app
