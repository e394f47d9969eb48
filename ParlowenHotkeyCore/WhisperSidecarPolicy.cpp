/*
 * Holds two small checks for starting a local transcription server: whether autostart applies to
 * the configured port, and whether a new start attempt falls within the cooldown.
 */
#include "ParlowenHotkeyCore/WhisperSidecarPolicy.hpp"

namespace parlowen {

bool WhisperSidecarPolicy::shouldAutostartLegacySidecar(std::optional<int> endpointPort, bool autostartEnabled) {
  // An absent port compares unequal to the native port, so it allows autostart.
  return autostartEnabled && endpointPort != nativeASRPort;
}

bool WhisperSidecarPolicy::shouldThrottleStartAttempt(std::optional<TimePoint> lastAttemptAt, TimePoint now,
                                                      double cooldownSeconds) {
  if (!lastAttemptAt) return false;
  const double elapsed = std::chrono::duration<double>(now - *lastAttemptAt).count();
  // For example, with a cooldown of 12 s, a last attempt 5 s ago throttles, while one exactly 12 s
  // ago does not.
  return elapsed < cooldownSeconds;
}

}  // namespace parlowen
