#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ParlowenHotkeyCore/Settings.hpp"

namespace parlowen {

/// The live caption above the HUD's orb: its switch, timing, geometry and text.
struct LivePartialPolicy {
  LivePartialPolicy() = delete;

  /// The caption is off unless switched on.
  static constexpr bool enabled = false;
  static constexpr std::string_view flagName = "PARLOWEN_HOTKEY_LIVE_PARTIALS";
  static constexpr double pollIntervalSeconds = 0.6;
  static constexpr double firstPollDelaySeconds = 4;
  static constexpr double captionWidth = 420;
  static constexpr double captionHeight = 26;
  static constexpr double captionGapAboveOrb = 8;
  static constexpr double captionFontSize = 12;
  static constexpr double captionHorizontalPadding = 12;
  static constexpr std::int64_t maxCaptionCharacters = 88;

  /// The switch's value, trimmed of blanks and tabs (not line breaks) and
  /// lower-cased, is "1", "true", "yes" or "on".
  static bool isEnabled(const Environment& environment);
  /// The white-space-collapsed text, or its tail of at most `maxCharacters`
  /// characters behind an ellipsis, starting at a word when one begins early in the tail.
  static std::string captionText(std::string_view from, std::int64_t maxCharacters);
  static bool shouldRenderCaption(std::string_view text);
  static bool shouldPoll(bool featureEnabled, bool englishStreamEnabled, bool hasStreamChunkDirectory) {
    return featureEnabled && englishStreamEnabled && hasStreamChunkDirectory;
  }
};

}  // namespace parlowen
