#pragma once

#include "ParlowenHotkey/PWTheme.hpp"
#include "ParlowenHotkey/PWView.hpp"
#include "Platform/App/Windows.hpp"
#include "Platform/App/Workspace.hpp"
#include "Platform/Core/Clock.hpp"

#include <memory>
#include <optional>

namespace parlowen {

/// An optional HUD background: the screen behind the panel, bent like a lens
/// at the rim, under a glass highlight. The capture needs the screen-capture
/// permission, which it never asks for.
class PWRefractedBackdropGlassView final : public PWView {
 public:
  PWRefractedBackdropGlassView(std::shared_ptr<platform::app::Workspace> workspace, platform::Clock& clock)
      : workspace_(std::move(workspace)), clock_(clock) {}

  platform::app::Color accent = PWTheme::cyan;
  bool isCompact = true;
  bool hasBackdrop = false;
  std::optional<platform::app::Image> backdropImage;
  /// Milliseconds the last capture and refraction took.
  double lastRenderCostMs = 0;

  /// Captures and refracts the screen behind `panel`; true when a backdrop is now held.
  bool refreshBackdrop(const platform::app::Window& panel, const platform::app::Color& accent, bool isCompact);
  /// The screen below the panel (the panel's frame); none when it is 1 point
  /// or less either way or when the capture fails.
  std::optional<platform::app::Image> captureBackdrop(const platform::app::Window& panel);
  /// The lens refraction of `image`, pixel for pixel; drawn later at `targetSize` points.
  static std::optional<platform::app::Image> refractBackdrop(const platform::app::Image& image,
                                                             platform::app::Size targetSize);
  /// Forgets the backdrop and redraws.
  void resetBackdrop();

  void draw(platform::app::Canvas& canvas, platform::app::Rect bounds) override;

 private:
  std::shared_ptr<platform::app::Workspace> workspace_;
  platform::Clock& clock_;
};

}  // namespace parlowen
