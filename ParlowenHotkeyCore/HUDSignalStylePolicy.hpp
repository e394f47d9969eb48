#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace parlowen {

/// Geometry, colour and motion constants of the default HUD, the
/// dual-language routes and the tests on a HUD state word. Lengths are in
/// points, alphas in 0...1, hues as fractions of the colour circle.
struct HUDSignalStylePolicy {
  HUDSignalStylePolicy() = delete;

  static constexpr std::int64_t audioBarCount = 15;
  static constexpr double audioBarWidth = 2.4;
  static constexpr double audioBarGap = 3.2;
  static constexpr std::int64_t englishMotionVariant = 0;
  static constexpr std::int64_t normalMotionVariantCount = 4;
  static constexpr std::int64_t recordingSquiggleVariant = 0;
  static constexpr std::int64_t motionVariantCount = 9;
  static constexpr std::int64_t hindiMotionVariant = 8;
  /// "hindi_preflight_oriserve_apex", "kestrow_local_mlx_inference", "apex_empty_english_rescue".
  static const std::set<std::string>& dualLanguageRoutes();
  static constexpr double visualOnlyPillWidth = 96;
  static constexpr double visualOnlyPillHeight = 26;
  static constexpr double statusPillWidth = 196;
  static constexpr double copyPillWidth = 232;
  static constexpr double undoPillSize = 30;
  static constexpr double undoBackingAlpha = 0.56;
  static constexpr double undoRingLineWidth = 1.25;
  static constexpr double undoRingAlpha = 0.92;
  static constexpr bool undoPulseEnabled = true;
  static constexpr double undoPulseMinOpacity = 0.18;
  static constexpr double undoPulseMaxOpacity = 0.58;
  static constexpr double undoPulseDurationSeconds = 0.95;
  static constexpr double textPillHeight = 28;
  static constexpr double toastHorizontalPadding = 10;
  static constexpr double toastActionWidth = 40;
  static constexpr double toastActionGap = 6;
  static constexpr double toastTextFontSize = 12;
  static constexpr double toastActionFontSize = 12;
  static constexpr double copyToastVerticalPad = 8;
  static constexpr double toastSingleLineTextHeight = 15;
  static constexpr std::int64_t englishProcessingLaneCount = 1;
  static constexpr std::int64_t hindiProcessingLaneCount = 2;
  static constexpr bool adaptiveSignalContrastEnabled = true;
  static constexpr double signalShadowAlpha = 0.38;
  static constexpr double signalShadowBlurRadius = 4;
  static constexpr double loadedSystemLoadRatio = 0.75;
  static constexpr double busySystemLoadRatio = 1.15;
  static constexpr double healthyHueBase = 0.52;
  static constexpr double warningHueBase = 0.12;
  static constexpr double dangerHueBase = 0.98;
  /// 15 bars of 2.4 and 14 gaps of 3.2.
  static constexpr double audioWaveVisualWidth = 80.8;
  static constexpr double workPrimaryStrokeWidth = 2.4;

  /// Trimmed and lower-cased: a "hindi_polish..." route unless it holds
  /// "rejected" or "error", else membership in `dualLanguageRoutes()`.
  static bool isDualLanguageRoute(std::string_view route);
  /// "REC" and "WORK", exactly.
  static bool isVisualOnlyState(std::string_view state);
  /// "UNDO", exactly.
  static bool isUndoState(std::string_view state);
  static bool usesGlassBackground(std::string_view state) { return !isVisualOnlyState(state); }
  /// The measured height's excess over one line (not below 0) plus `textPillHeight`.
  static double copyToastHeight(double forMeasuredTextHeight, double singleLine);
};

}  // namespace parlowen
