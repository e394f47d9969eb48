#pragma once

#include "ParlowenHotkeyCore/Settings.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace parlowen {

/// When an edited version of a pasted text is recorded as a correction.
struct CorrectionCapturePolicy {
  CorrectionCapturePolicy() = delete;

  /// Seconds after the paste at which the field is read again.
  static constexpr std::array<double, 2> snapshotDelaysSeconds{8, 25};
  /// Longest text written into a correction event, in characters.
  static constexpr int64_t maxCapturedCharacters = 2000;
  /// Share of the pasted tokens an edit must keep.
  static constexpr double minimumKeptTokenShare = 0.6;
  static constexpr std::string_view environmentKey = "PARLOWEN_CORRECTION_CAPTURE";

  static bool isEnabled(const Environment& environment);
  static bool shouldSchedule(bool verified, bool enabled);
  static bool isPlausibleEditedVersion(std::string_view pasted, std::string_view current);
  static bool shouldEmit(std::string_view pasted, const std::optional<std::string>& snapshot);
  static std::string bounded(std::string_view text);

  static std::set<std::string> tokenSet(std::string_view text);
  static std::string normalizedForCompare(std::string_view text);
};

}  // namespace parlowen
