#pragma once

#include "Platform/App/Drawing.hpp"

namespace parlowen {

/// The application's palette: accents for the HUD's states and the surfaces
/// and texts of its panels and windows.
struct PWTheme {
  PWTheme() = delete;
  using Color = platform::app::Color;

  static const Color ink;          ///< dark surface; the undo pill's background at alpha 0.56
  static const Color paper;        ///< light window surface
  static const Color paperCard;    ///< card surface
  static const Color coral;        ///< failure and pressure accent
  static const Color mint;         ///< success and copy accent
  static const Color cyan;         ///< normal recording accent
  static const Color amber;        ///< caution accent
  static const Color violet;       ///< information and second-pass accent
  static const Color textOnInk;    ///< text and symbols on `ink`
  static const Color toastText;    ///< HUD and caption text
  static const Color toastAction;  ///< HUD button text and tint
  static const Color glassFill;    ///< tint of the glass backgrounds
  static const Color glassStroke;  ///< rim of the refracted background
};

}  // namespace parlowen
