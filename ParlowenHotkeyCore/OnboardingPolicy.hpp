#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace parlowen {

/// The push-to-talk hotkeys offered in onboarding and the permissions each needs.
struct OnboardingPolicy {
  OnboardingPolicy() = delete;

  enum class Permission { microphone, accessibility, inputMonitoring };
  enum class Hotkey { fn, controlSpace };

  /// The three permissions in declaration order.
  static constexpr std::array<Permission, 3> allPermissions = {
      Permission::microphone, Permission::accessibility, Permission::inputMonitoring};

  static std::string_view rawValue(Permission permission);
  static std::string_view rawValue(Hotkey hotkey);
  /// Exact raw values only (letter case counts, no trimming).
  static std::optional<Permission> permission(std::string_view rawValue);
  static std::optional<Hotkey> hotkey(std::string_view rawValue);

  static std::string_view label(Hotkey hotkey);
  static bool needsInputMonitoring(Hotkey hotkey) { return hotkey == Hotkey::fn; }
  static std::string_view note(Hotkey hotkey);

  /// Microphone, accessibility, and for `fn` input monitoring.
  static std::vector<Permission> requiredPermissions(Hotkey hotkey);
  static bool isSatisfied(Hotkey hotkey, const std::set<Permission>& granted);
  /// The address of the permission's system settings pane.
  static std::string_view settingsURLString(Permission permission);
};

/// Whether a remembered transcript is worth offering through copy-latest.
struct HistoryMenuPolicy {
  HistoryMenuPolicy() = delete;

  /// Absent for an absent or blank text; any other text unchanged (not trimmed).
  static std::optional<std::string> usableTranscript(const std::optional<std::string>& text);
  static bool copyLatestEnabled(const std::optional<std::string>& memoryTranscript,
                                const std::optional<std::string>& cachedHistoryTranscript);
};

}  // namespace parlowen
