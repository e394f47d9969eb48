/*
 * Turns run data into event values: mode raw values, level statistics as rounded event fields with
 * a silence verdict, and time-stamped run ids.
 */
#include "ParlowenHotkey/RunRecords.hpp"

#include "Platform/Core/DateText.hpp"
#include "Platform/Core/Environment.hpp"

#include <cmath>

namespace parlowen {

// Rounds to three decimals. For example, 1.23456 becomes 1234.56 when scaled, which rounds to
// 1235, giving 1.235.
double roundedToThousandths(double value) { return std::round(value * 1000.0) / 1000.0; }

const char* rawValue(RunMode mode) { return mode == RunMode::meeting ? "meeting" : "dictation"; }

std::optional<RunMode> runModeFromRawValue(const std::string& raw) {
  if (raw == "dictation") return RunMode::dictation;
  if (raw == "meeting") return RunMode::meeting;
  return std::nullopt;
}

bool AudioSignalMetrics::probablySilent() const {
  // Both conditions must hold. A loud click in an otherwise silent clip keeps the peak at or above
  // 0.004, so the clip is not called silent.
  return silentWindowRatio >= silentWindowRatioFloor && peak < silentPeakLimit;
}

EventFields AudioSignalMetrics::fields() const {
  return EventFields{
      {"audio_duration_seconds", roundedToThousandths(durationSeconds)},
      {"audio_peak", roundedToThousandths(peak)},
      {"audio_rms_max", roundedToThousandths(rmsMax)},
      {"audio_silent_window_ratio", roundedToThousandths(silentWindowRatio)},
      {"audio_probably_silent", probablySilent()},
  };
}

std::string timestampRunID(const platform::Clock& clock) {
  // The UUID's first six characters follow the stamp, so two runs started in the same second still
  // differ.
  return platform::dates::compactStamp(clock.now(), platform::dates::Zone::local) + "-" +
         platform::uuidString().substr(0, 6);
}

}  // namespace parlowen
