#pragma once

#include <cstdint>
#include <vector>

namespace sonavek {

/// One analysed window of a recording, handed from segmentation to the
/// embedding stage as soon as it is decoded. Each window has three local
/// speaker slots; clustering later decides which global speaker a slot is.
struct SegmentationChunk {
  /// Window index, from 0 in order of time.
  int64_t chunkIndex = 0;
  /// Start of the window in the recording: its first sample over the rate.
  double chunkOffsetSeconds = 0;
  /// Seconds per model output frame: the window length over the frame count.
  double frameDuration = 0;
  /// [frame][class]: the powerset classes' log-probabilities (the model's
  /// scores minus their log-sum-exp).
  std::vector<std::vector<float>> logProbs;
  /// [frame][speaker]: 1.0 for each local speaker of the frame's chosen
  /// class, 0.0 for the others.
  std::vector<std::vector<float>> speakerWeights;

  bool operator==(const SegmentationChunk&) const = default;
};

/// All windows of a recording, in window order: position c of every list
/// belongs to the window whose `chunkIndex` is c.
struct SegmentationOutput {
  /// [chunk][frame][class]
  std::vector<std::vector<std::vector<float>>> logProbs;
  /// [chunk][frame][speaker]
  std::vector<std::vector<std::vector<float>>> speakerWeights;
  int64_t numChunks = 0;
  /// Frames per window.
  int64_t numFrames = 0;
  /// Local speaker slots per window (3 as segmentation makes it).
  int64_t numSpeakers = 0;
  /// Start of each window, in seconds.
  std::vector<double> chunkOffsets;
  double frameDuration = 0;

  bool operator==(const SegmentationOutput&) const = default;
};

}  // namespace sonavek
