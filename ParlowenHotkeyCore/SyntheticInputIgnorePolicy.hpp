#pragma once

#include <optional>
#include <string_view>

namespace parlowen {

/// Tells the application's own Command-V and Command-Z apart from user input.
struct SyntheticInputIgnorePolicy {
  SyntheticInputIgnorePolicy() = delete;
  static constexpr int commandVKeyCode = 9;
  static constexpr int commandZKeyCode = 6;

  static bool shouldIgnoreUserInputEvent(std::string_view eventKind, std::optional<int> keyCode, bool commandDown,
                                         bool withinSyntheticWindow);
};

}  // namespace parlowen
