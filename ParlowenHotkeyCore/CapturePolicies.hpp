#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace parlowen {

/// Whether the audio hardware is warmed at launch, and when a capture's
/// start-up time puts the first clip at risk.
struct AudioWarmPolicy {
  AudioWarmPolicy() = delete;
  /// Longest capture start-up in milliseconds that does not put the first clip at risk.
  static constexpr std::int64_t acceptableStartupMs = 300;

  static bool firstClipIsAtRisk(std::int64_t startupMs) { return startupMs > acceptableStartupMs; }
  /// Warming prepares the engine only; it never records.
  static bool warmingIsAllowedToRecord() { return false; }
  static bool shouldWarmAtLaunch(bool enabled) { return enabled; }
};

/// Judging a capture's start-up latency.
struct CaptureLatencyPolicy {
  CaptureLatencyPolicy() = delete;
  static constexpr double firstWordAtRiskMs = 300;
  /// Readable targets only; no rule compares with them.
  static constexpr double sharedEngineTargetMs = 120;
  static constexpr double audioUnitTargetMs = 30;

  static bool firstWordAtRisk(double startupMs) { return startupMs > firstWordAtRiskMs; }
  /// A start-up that did not reuse the shared engine is never acceptable, however fast.
  static bool acceptable(double startupMs, bool reusesEngine) {
    return reusesEngine && startupMs <= firstWordAtRiskMs;
  }
};

/// Whether a key-down starts capture at once, and whether a hold counts.
struct CaptureStartPolicy {
  CaptureStartPolicy() = delete;
  enum class Decision { captureNow, discardAsTap, transcribe };

  /// Capture always starts on key-down, whatever the flag says.
  static Decision shouldCaptureImmediately(bool immediateCaptureEnabled);
  /// A hold exactly as long as the minimum is transcribed; NaN also transcribes.
  static Decision outcome(double heldSeconds, double minimumHoldSeconds);
};

/// How long a recording may run before the automatic stop.
struct RecordingDurationPolicy {
  RecordingDurationPolicy() = delete;
  static constexpr double defaultDictationMaxSeconds = 900;
  static constexpr double defaultMeetingMaxSeconds = 7200;

  /// The raw environment text read as a whole as a number (no trimming; a
  /// leading blank fails); a value above 0 (infinity included) is used,
  /// anything else gives `defaultSeconds`.
  static double normalizedMaxSeconds(const std::optional<std::string>& text, double defaultSeconds);
};

/// What a hotkey release means once its debounce has passed.
struct ReleaseDebouncePolicy {
  ReleaseDebouncePolicy() = delete;
  enum class Outcome { stop, absorb, alreadyMoot };

  static Outcome decide(bool keyIsBackDown, const std::optional<std::string>& runIDAtRelease,
                        const std::optional<std::string>& activeRunIDNow);
};

enum class SingleKeyHotkeyKind { control, function, other };

/// Which modifier press begins a single-key hold.
struct SingleKeyHotkeyPolicy {
  SingleKeyHotkeyPolicy() = delete;
  /// The flags are the modifiers held at the moment of the press.
  static bool shouldBegin(SingleKeyHotkeyKind kind, bool control, bool function, bool shift,
                          bool option, bool command);
};

/// When the HUD tells the user that slow processing goes on.
struct SlowProcessingFeedbackPolicy {
  SlowProcessingFeedbackPolicy() = delete;
  static constexpr double defaultDelaySeconds = 5;

  /// Elapsed time is measured on the monotonic clock.
  static bool shouldShowFeedback(std::chrono::steady_clock::time_point startedAt,
                                 std::chrono::steady_clock::time_point now, double delaySeconds);
};

}  // namespace parlowen
