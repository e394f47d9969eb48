#pragma once

#include "ParlowenHotkey/PWTheme.hpp"
#include "ParlowenHotkey/PWView.hpp"

namespace parlowen {

/// The highlight and rims drawn over the HUD's glass background.
class PWLiquidGlassOverlayView final : public PWView {
 public:
  const platform::app::Color& accent() const { return accent_; }
  bool isCompact() const { return isCompact_; }
  /// Each setter redraws only when the value changes.
  void setAccent(const platform::app::Color& accent);
  void setIsCompact(bool compact);

  void draw(platform::app::Canvas& canvas, platform::app::Rect bounds) override;

 private:
  platform::app::Color accent_ = PWTheme::cyan;
  bool isCompact_ = true;
};

}  // namespace parlowen
