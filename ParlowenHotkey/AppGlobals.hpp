#pragma once

#include "ParlowenHotkey/LocalServiceConfiguration.hpp"
#include "Platform/App/AppServices.hpp"

#include <string>

namespace parlowen {

/// The process-wide values fixed by the entry before the delegate exists and
/// only read afterwards. The two switches are read once: changing the
/// environment or the settings later has no effect until the next launch.
struct AppGlobals {
  std::string appName = "Parlowen Local";
  /// Interval of the HUD motion timer in normal conditions, seconds.
  double hudDefaultMotionFrameInterval = 0.06;
  /// Interval of the HUD motion timer under thermal or load pressure, seconds.
  double hudPressureMotionFrameInterval = 0.1;
  int hudMotionVariantCount = 9;
  /// Width of the hue range of the HUD signal colours.
  double hudHueSpan = 0.24;
  /// How long a successful readiness probe of the local server stays valid, seconds.
  double nativeASRReadinessFreshnessSeconds = 600;
  std::string captureEvalAudioDefaultsKey = "parlowen.captureEvalAudio";
  std::string hotkeyRetainedAudioLimitEnv = "PARLOWEN_HOTKEY_RETAIN_AUDIO_LIMIT";
  bool meetingModeEnabled = false;
  bool hudScreenRefractionEnabled = false;
  /// Ports of the local services and the proc root of the native lookups.
  LocalServiceConfiguration localServices;
};

/// The values as the entry computes them, in its order: the name, the
/// constants, then `meetingModeEnabled` ("PARLOWEN_ENABLE_MEETING_MODE",
/// `envFlag`, default off) and `hudScreenRefractionEnabled`
/// ("PARLOWEN_HUD_SCREEN_REFRACTION", `runtimeFlag`, default off).
AppGlobals makeAppGlobals(const platform::app::AppServices& services);

}  // namespace parlowen
