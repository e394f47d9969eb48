#pragma once

#include "ParlowenHotkey/PWTheme.hpp"
#include "ParlowenHotkey/PWView.hpp"
#include "ParlowenHotkey/RandomSource.hpp"
#include "Platform/App/EnvironmentSource.hpp"
#include "Platform/App/ProcessFacts.hpp"
#include "Platform/Core/Clock.hpp"

#include <memory>
#include <optional>
#include <string>

namespace parlowen {

/// The HUD's animated signal: four kinds of audio bars and waves while
/// recording, a travelling ribbon (or, for variant 8, the Hindi top line)
/// while the machine works, and the orb when PARLOWEN_ORB_HUD is on. It
/// holds no timer: the HUD sets its fields and advances `phase`.
class PWHUDSignalView final : public PWView {
 public:
  /// What the drawing reads besides its fields.
  struct Context {
    std::shared_ptr<platform::app::EnvironmentSource> environment;  ///< PARLOWEN_ORB_HUD
    std::shared_ptr<platform::app::ProcessFacts> process;          ///< thermal state, reduce motion
    platform::Clock* clock = nullptr;                              ///< `orbWorkStartedAt`
    std::shared_ptr<RandomSource> random;                          ///< `orbSessionSeed`
    double hueSpan = 0.24;
    int motionVariantCount = 9;
  };
  explicit PWHUDSignalView(Context context) : context_(std::move(context)) {}

  std::string state = "REC";
  platform::app::Color accent = PWTheme::coral;
  double level = 0.35;       ///< input level 0…1
  double phase = 0;          ///< animation clock, advanced by the HUD
  double colorShift = 0;     ///< base hue 0…1 of the bars and waves
  int variant = 0;
  double recipeSeed = 0;     ///< per-run random number that varies the shapes
  std::optional<platform::app::Color> orbSecondaryAccent;
  bool orbDualLanguage = false;
  std::optional<platform::WallClock::time_point> orbWorkStartedAt;

  /// A value in [0, 1) drawn once per process on first use (from the first
  /// source that asks); `setOrbSessionSeed` fixes it, for tests and previews.
  static double orbSessionSeed(RandomSource& random);
  static void setOrbSessionSeed(double seed);

  /// The colour with its hue turned by `degrees`, saturation, brightness and alpha kept.
  static platform::app::Color orbHueShifted(const platform::app::Color& color, double degrees);

  void draw(platform::app::Canvas& canvas, platform::app::Rect bounds) override;
  void drawSignalWithAdaptiveContrast(platform::app::Canvas& canvas, platform::app::Rect bounds);
  void drawSignalArtwork(platform::app::Canvas& canvas, platform::app::Rect bounds);
  void drawOrbSignal(platform::app::Canvas& canvas, platform::app::Rect bounds);
  void drawAudioWave(platform::app::Canvas& canvas, platform::app::Rect bounds);
  void drawAudioBarWave(platform::app::Canvas& canvas, platform::app::Rect band, double maxHeight);
  void drawAudioMirrorBars(platform::app::Canvas& canvas, platform::app::Rect band, double maxHeight);
  void drawAudioMirroredSquiggle(platform::app::Canvas& canvas, platform::app::Rect band, double maxHeight);
  void drawAudioDotWave(platform::app::Canvas& canvas, platform::app::Rect band, double maxHeight);
  void drawThinkingRibbon(platform::app::Canvas& canvas, platform::app::Rect bounds);
  void drawThinkingHindiTopline(platform::app::Canvas& canvas, platform::app::Rect bounds);

  /// The band the non-orb signals draw in: centred, at most 80.8 wide, full height.
  static platform::app::Rect band(platform::app::Rect bounds);
  /// fract(43758.5453 · sin((recipeSeed + k) · 12.9898)).
  double seededNumber(double k) const;
  /// The signal colour for position `x` at `alpha`.
  platform::app::Color signalColor(double x, double alpha) const;
  bool orbMode() const;

 private:
  Context context_;
};

}  // namespace parlowen
