#pragma once

#include "Sonavek/Unified/UnifiedConfig.hpp"

#include <cstdint>
#include <vector>

namespace sonavek {

/// How the offline Unified recogniser cuts a recording: windows of just
/// under 15 s that overlap by 2 s, both whole encoder frames, so every
/// window starts on a frame boundary (239,360, 32,000 and 207,360 samples
/// with 16 kHz and 1280-sample frames).
struct UnifiedBatchLayout {
  UnifiedConfig config;

  /// frameSamples × ((15 × sampleRate) / frameSamples).
  int64_t windowSamples() const { return config.frameSamples * ((15 * config.sampleRate) / config.frameSamples); }
  /// frameSamples × (min(W / 2, 2 × sampleRate) / frameSamples).
  int64_t overlapSamples() const;
  /// W − overlapSamples.
  int64_t strideSamples() const { return windowSamples() - overlapSamples(); }

  /// The start of every window: 0 first (when there is any audio), then
  /// k × stride for as long as audio remains after the end of window k − 1
  /// (k × stride + overlap < totalSamples).
  std::vector<int64_t> chunkStarts(int64_t totalSamples) const;
};

}  // namespace sonavek
