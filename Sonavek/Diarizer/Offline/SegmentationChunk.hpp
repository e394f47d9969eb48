#pragma once

#include <algorithm>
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

/// Every window's speaker weights in one flat block, [window][frame][slot]
/// with `slots()` values per frame: what reconstruction reads of a run,
/// without a heap block per frame (a long recording has hundreds of
/// thousands of window frames). A row shorter than `slots()` is padded with
/// zeros, which add nothing to a frame's speaker count or votes.
class PackedSpeakerWeights {
 public:
  explicit PackedSpeakerWeights(int64_t slots = 0) : slots_(std::max<int64_t>(slots, 0)) {}

  /// The weights of a whole output, `slots()` being its longest row.
  static PackedSpeakerWeights pack(const std::vector<std::vector<std::vector<float>>>& windows);

  /// Appends one window ([frame][slot]); values past `slots()` in a row are
  /// not kept.
  void appendWindow(const std::vector<std::vector<float>>& frames);

  int64_t slots() const { return slots_; }
  int64_t windowCount() const { return static_cast<int64_t>(windowStarts_.size()) - 1; }
  int64_t frameCount(int64_t window) const {
    return windowStarts_[static_cast<size_t>(window) + 1] - windowStarts_[static_cast<size_t>(window)];
  }
  /// The `slots()` weights of one frame of one window.
  const float* frame(int64_t window, int64_t frame) const {
    return values_.data() + (windowStarts_[static_cast<size_t>(window)] + frame) * slots_;
  }

  bool operator==(const PackedSpeakerWeights&) const = default;

 private:
  int64_t slots_ = 0;
  std::vector<float> values_;
  /// The first frame of each window, counted over all windows, then the total.
  std::vector<int64_t> windowStarts_{0};
};

}  // namespace sonavek
