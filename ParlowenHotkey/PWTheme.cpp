/*
 * Defines the palette constants, most from 0–255 channel values through rgb255, with alpha always
 * given as a fraction.
 */
#include "ParlowenHotkey/PWTheme.hpp"

namespace parlowen {

namespace {
// Divides each channel by 255, so 255 gives 1.0 and 39 about 0.153; alpha passes through unchanged
// and defaults to opaque.
constexpr platform::app::Color rgb255(double r, double g, double b, double a = 1) {
  return platform::app::Color{r / 255.0, g / 255.0, b / 255.0, a};
}
}  // namespace

const platform::app::Color PWTheme::ink = rgb255(16, 17, 22);
const platform::app::Color PWTheme::paper = rgb255(247, 248, 252);
const platform::app::Color PWTheme::paperCard = rgb255(255, 255, 255);
const platform::app::Color PWTheme::coral = rgb255(255, 62, 91);
const platform::app::Color PWTheme::mint = rgb255(181, 255, 88);
const platform::app::Color PWTheme::cyan = rgb255(39, 226, 255);
const platform::app::Color PWTheme::amber = rgb255(255, 202, 69);
const platform::app::Color PWTheme::violet = rgb255(183, 139, 255);
// Given directly as fractions: white at 0.96 alpha.
const platform::app::Color PWTheme::textOnInk = platform::app::Color{1, 1, 1, 0.96};
const platform::app::Color PWTheme::toastText = rgb255(20, 22, 28, 0.88);
const platform::app::Color PWTheme::toastAction = rgb255(20, 22, 28, 0.72);
const platform::app::Color PWTheme::glassFill = rgb255(255, 255, 255, 0.035);
const platform::app::Color PWTheme::glassStroke = rgb255(255, 255, 255, 0.18);

}  // namespace parlowen
