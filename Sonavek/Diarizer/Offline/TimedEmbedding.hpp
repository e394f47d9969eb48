#pragma once

#include <cstdint>
#include <vector>

namespace sonavek {

/// One speaker embedding of one window: a local speaker slot's masked
/// speech, placed in time, with its PLDA features.
struct TimedEmbedding {
  int64_t chunkIndex = 0;
  /// Local speaker slot, 0 to 2.
  int64_t speakerIndex = 0;
  /// First frame whose mask weight is above 0.001 (0 when none is).
  int64_t startFrame = 0;
  /// Last such frame, inclusive (`startFrame` when none is).
  int64_t endFrame = 0;
  /// The mask the embedding was computed from, one weight per segmentation
  /// frame, before any resampling to the embedding model's frame count.
  std::vector<float> frameWeights;
  /// Window offset + startFrame × frame duration, in seconds.
  double startTime = 0;
  /// Window offset + (endFrame + 1) × frame duration, in seconds.
  double endTime = 0;
  std::vector<float> embedding256;
  std::vector<double> rho128;

  bool operator==(const TimedEmbedding&) const = default;
};

}  // namespace sonavek
