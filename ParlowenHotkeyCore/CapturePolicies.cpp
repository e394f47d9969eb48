/*
 * Implements the stateless capture rules declared alongside, and each function maps its arguments
 * straight to a decision. There is no shared state and no required order of calls. The rules cover
 * the start decision, the hold outcome, the recording cap read from text, the release debounce,
 * single-key modifier checks and the slow-processing delay.
 */
#include "ParlowenHotkeyCore/CapturePolicies.hpp"

#include "ParlowenHotkeyCore/Settings.hpp"

#include <cmath>

namespace parlowen {

CaptureStartPolicy::Decision CaptureStartPolicy::shouldCaptureImmediately(bool) {
  return Decision::captureNow;
}

CaptureStartPolicy::Decision CaptureStartPolicy::outcome(double heldSeconds, double minimumHoldSeconds) {
  // Example: with a 0.3 s minimum, a hold of 0.29 s is discarded as a tap and a hold of 0.3 s is
  // transcribed.
  return heldSeconds < minimumHoldSeconds ? Decision::discardAsTap : Decision::transcribe;
}

double RecordingDurationPolicy::normalizedMaxSeconds(const std::optional<std::string>& text,
                                                     double defaultSeconds) {
  if (!text) return defaultSeconds;
  const auto value = Settings::parseDouble(*text);
  // Unparsable text, NaN, zero and negatives all fall back, so "0" and "-5" give the default while
  // "60" gives 60.
  if (!value || std::isnan(*value) || *value <= 0) return defaultSeconds;
  return *value;
}

ReleaseDebouncePolicy::Outcome ReleaseDebouncePolicy::decide(
    bool keyIsBackDown, const std::optional<std::string>& runIDAtRelease,
    const std::optional<std::string>& activeRunIDNow) {
  // A key pressed again within the debounce window cancels the release, so it is absorbed before
  // the run IDs are compared.
  if (keyIsBackDown) return Outcome::absorb;
  // Equal IDs, both absent included, mean the released run is still the active one, so it is
  // stopped. A differing ID means another run, or none, has taken over.
  if (runIDAtRelease == activeRunIDNow) return Outcome::stop;
  return Outcome::alreadyMoot;
}

bool SingleKeyHotkeyPolicy::shouldBegin(SingleKeyHotkeyKind kind, bool control, bool function,
                                        bool shift, bool option, bool command) {
  // Shift or Option held with the key blocks the start, whatever the kind.
  if (shift || option) return false;
  switch (kind) {
    case SingleKeyHotkeyKind::control:
      // Control begins only without Function and Command, while Function tolerates Command but not
      // Control.
      return control && !function && !command;
    case SingleKeyHotkeyKind::function:
      return function && !control;
    case SingleKeyHotkeyKind::other:
      return false;
  }
  // Reached only for a kind value outside the three enumerators.
  return false;
}

bool SlowProcessingFeedbackPolicy::shouldShowFeedback(std::chrono::steady_clock::time_point startedAt,
                                                      std::chrono::steady_clock::time_point now,
                                                      double delaySeconds) {
  const double elapsed = std::chrono::duration<double>(now - startedAt).count();
  // An elapsed time equal to the delay already shows the feedback. A `now` earlier than
  // `startedAt` gives a negative elapsed time and no feedback for a non-negative delay.
  return elapsed >= delaySeconds;
}

}  // namespace parlowen
