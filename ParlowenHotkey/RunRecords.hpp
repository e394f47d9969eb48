#pragma once

#include "ParlowenHotkey/EventFields.hpp"
#include "Platform/App/Accessibility.hpp"
#include "Platform/Core/Clock.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace parlowen {

/// What kind of run a recording is; its raw value is what events and
/// history rows write in their "mode" fields.
enum class RunMode { dictation, meeting };

/// "dictation" or "meeting".
const char* rawValue(RunMode mode);
/// The mode with exactly that raw value (case-sensitive); none otherwise.
std::optional<RunMode> runModeFromRawValue(const std::string& raw);

/// The run in progress: made when recording starts, fixed from then on and
/// handed through the whole pipeline as a value. Work scheduled for later
/// captures `runID` and does nothing once the delegate's current run no
/// longer carries it.
struct ActiveRun {
  std::string runID;
  RunMode mode = RunMode::dictation;
  /// The full clip: the run id followed by ".wav".
  std::filesystem::path audioURL;
  /// The folder of the numbered chunk files; none for file capture.
  std::optional<std::filesystem::path> streamChunkDirectory;
  /// The front application when recording started; none when there was none.
  std::optional<int32_t> targetPID;
  std::string targetBundleID;
  std::string targetName = "Unknown";
  /// The focused text element of the front application at the start.
  std::optional<platform::app::AccessibilityElement> focusedElement;
  platform::WallClock::time_point startedAt;

  bool operator==(const ActiveRun&) const = default;
};

/// Level statistics of a finished clip (full scale is 1).
struct AudioSignalMetrics {
  double durationSeconds = 0;
  /// Largest absolute sample after averaging the channels.
  double peak = 0;
  /// Largest RMS of the clip's 100 ms windows.
  double rmsMax = 0;
  /// Share of 100 ms windows whose RMS is below 0.002.
  double silentWindowRatio = 0;

  /// Below this peak, with enough silent windows, a clip is probably silent.
  static constexpr double silentPeakLimit = 0.004;
  static constexpr double silentWindowRatioFloor = 0.95;

  /// Judged on the unrounded values.
  bool probablySilent() const;
  /// "audio_duration_seconds", "audio_peak", "audio_rms_max",
  /// "audio_silent_window_ratio" (each rounded to thousandths, halves away
  /// from zero) and "audio_probably_silent".
  EventFields fields() const;
  bool operator==(const AudioSignalMetrics&) const = default;
};

/// A new run id: the local time as "yyyyMMdd-HHmmss", "-", and the first six
/// (upper-case hexadecimal) characters of a new random UUID; 22 characters
/// that sort by start time to the second.
std::string timestampRunID(const platform::Clock& clock = platform::Clock::system());

}  // namespace parlowen
