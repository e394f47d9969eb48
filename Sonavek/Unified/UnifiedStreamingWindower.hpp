#pragma once

#include "Sonavek/Unified/UnifiedConfig.hpp"

#include <cstdint>
#include <optional>

namespace sonavek {

/// Plans the windows of the streaming Unified recogniser: each window ends a
/// chunk after the previous one (the first also fills its right context),
/// reaches back at most one window length, and starts on an encoder frame.
/// Indices are global: samples and frames since the last reset.
struct UnifiedStreamingWindower {
  struct Plan {
    int64_t startSample = 0;  ///< a multiple of frameSamples
    int64_t endSample = 0;    ///< one past the window's last sample
    int64_t startFrame = 0;   ///< startSample / frameSamples
    int64_t rightContextFrames = 0;  ///< rightFrames, or 0 for the final window
    bool operator==(const Plan&) const = default;
  };

  UnifiedConfig config;
  /// One past the last sample handed to a window.
  int64_t consumedSamples = 0;
  /// The first encoder frame not yet decoded; advanced by the recogniser.
  int64_t decodedFrames = 0;
  /// The last window of the stream has been planned.
  bool finalFlushEmitted = false;

  /// The next window of a stream of `totalSamples` samples so far, or none.
  /// With `isFinal`, what is left (including the held-back right context)
  /// goes into one final window, also when no new sample came.
  std::optional<Plan> nextWindow(int64_t totalSamples, bool isFinal);
};

}  // namespace sonavek
