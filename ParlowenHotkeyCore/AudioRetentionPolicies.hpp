#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace parlowen {

/// How many successful dictation clips stay on disk, and which are pruned.
struct RetainedAudioPolicy {
  RetainedAudioPolicy() = delete;
  static constexpr std::int64_t defaultMaxSuccessfulHotkeyClips = 200;

  /// The override text trimmed and read as a whole as a signed base-10
  /// integer; a value above 0 is used as it is, anything else gives
  /// `defaultValue` raised to at least 1.
  static std::int64_t normalizedLimit(const std::optional<std::string>& text, std::int64_t defaultValue);

  /// The ".wav" clips (any letter case, regular files only, hidden files
  /// skipped) of `folder` beyond the `keepingMax` newest (at least 1), oldest
  /// first; equal dates are ordered by file name, a clip without a readable
  /// date counts as the oldest. Only lists: nothing is deleted. An unreadable
  /// or missing folder gives an empty list.
  static std::vector<std::filesystem::path> filesToPrune(const std::filesystem::path& folder,
                                                         std::int64_t keepingMax);
};

/// The failure marker that holds a failed run's audio for recovery.
struct FailureAudioPolicy {
  FailureAudioPolicy() = delete;
  static constexpr std::string_view markerName = ".parlowen-failed";

  /// The active run's audio is never purged; unmarked audio always may be;
  /// marked audio once it is at least `ttlHours` old.
  static bool mayPurge(std::string_view runID, const std::optional<std::string>& activeRunID,
                       bool isMarkedFailed, double ageHours, double ttlHours);
};

/// Reading the stored preference that keeps every clip for evaluation.
struct CaptureEvalAudioPolicy {
  CaptureEvalAudioPolicy() = delete;
  static constexpr bool defaultEnabled = false;

  /// A stored object as user defaults hand it out: a Boolean, a number
  /// (integer or floating point), a text, or any other kind (monostate).
  using StoredValue = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

  static bool isEnabled(const std::optional<StoredValue>& storedValue);
};

}  // namespace parlowen
