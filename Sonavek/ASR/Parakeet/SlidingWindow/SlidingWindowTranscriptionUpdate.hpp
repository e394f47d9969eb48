#pragma once

#include "Sonavek/ASR/Parakeet/ASRResult.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace sonavek {

/// What the sliding-window recogniser publishes after every window.
struct SlidingWindowTranscriptionUpdate {
  /// The text of the one window just processed.
  std::string text;
  /// Whether the window passed the confirmation test.
  bool isConfirmed = false;
  float confidence = 0;
  /// When the update was made.
  std::chrono::system_clock::time_point timestamp;
  /// Token ids the window added to the stream (after overlap removal).
  std::vector<int> tokenIds;
  /// Their timings on the stream's time line.
  std::vector<TokenTiming> tokenTimings;

  /// The token texts of `tokenTimings`, in order.
  std::vector<std::string> tokens() const {
    std::vector<std::string> out;
    out.reserve(tokenTimings.size());
    for (const auto& t : tokenTimings) out.push_back(t.token);
    return out;
  }
  bool operator==(const SlidingWindowTranscriptionUpdate&) const = default;
};

}  // namespace sonavek
