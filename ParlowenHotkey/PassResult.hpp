#pragma once

#include "ParlowenHotkey/DictationPayload.hpp"
#include "Platform/Core/Clock.hpp"

#include <optional>
#include <string>

namespace parlowen {

/// What one recognition pass gave: the English stream's finish, the routes
/// of a transcription and every background pass. No payload and no error
/// means there is nothing to apply.
struct PassResult {
  std::optional<DictationPayload> payload;
  std::optional<std::string> error;
  platform::WallClock::time_point startedAt;
  platform::WallClock::time_point endedAt;

  bool operator==(const PassResult&) const = default;
};

}  // namespace parlowen
