#pragma once

#include <chrono>
#include <optional>

namespace parlowen {

/// How the application treats its two possible local transcription servers,
/// told apart by the endpoint's port alone: the local Python server it
/// manages (8188) and a whisper.cpp server it starts only when allowed (8178).
struct WhisperSidecarPolicy {
  WhisperSidecarPolicy() = delete;

  /// Start attempts are timed on the monotonic clock, so setting the wall
  /// clock back cannot hold server starts off.
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr int nativeASRPort = 8188;
  static constexpr int legacyWhisperPort = 8178;
  static constexpr bool defaultAutostartEnabled = false;
  static constexpr double defaultStartupWaitSeconds = 4;
  static constexpr double defaultStartCooldownSeconds = 12;

  /// True when autostart is on and the port is absent or not the native port.
  static bool shouldAutostartLegacySidecar(std::optional<int> endpointPort, bool autostartEnabled);

  /// True when the last attempt lies less than the cooldown before now (or
  /// after now); false without an earlier attempt.
  static bool shouldThrottleStartAttempt(std::optional<TimePoint> lastAttemptAt, TimePoint now, double cooldownSeconds);
};

}  // namespace parlowen
