#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sonavek {

/// Seconds to prediction frames: the quotient in single precision, rounded
/// half away from zero. A quotient that an integer cannot hold saturates: NaN
/// (0 ÷ 0) gives 0, anything beyond the 64-bit range its nearest bound (a
/// zero frame duration turns a positive time into the largest frame).
int64_t diarizerSecondsToFrames(float seconds, float frameDurationSeconds);

/// How a probability becomes the activity score averaged into a segment.
enum class DiarizerActivityType {
  sigmoids,  ///< the probability itself
  logits,    ///< ln(q ÷ (1 − q)) with q the probability clamped to [1e-6, 0.999999]
};

using DiarizerActivityFunction = float (*)(float);
/// The score function of an activity type.
DiarizerActivityFunction evaluationFunction(DiarizerActivityType type);

/// Settings of one diarization timeline. Probabilities are flat frame-major
/// lists with `numSpeakers` values a frame.
struct DiarizerTimelineConfig {
  /// Speaker slots; values per frame in every prediction list.
  int64_t numSpeakers = 1;
  /// Seconds covered by one prediction frame.
  float frameDurationSeconds = 0.08f;
  /// A silent slot turns active on a probability strictly above this.
  float onsetThreshold = 0.5f;
  /// An active slot stays active while the probability is at least this.
  float offsetThreshold = 0.5f;
  /// Frames added before a run's first active frame.
  int64_t onsetPadFrames = 0;
  /// Frames added after a run's last active frame.
  int64_t offsetPadFrames = 0;
  /// Runs with fewer active frames than this are dropped (padding excluded).
  int64_t minFramesOn = 0;
  /// A run whose padded start lies at most this many frames after the padded
  /// end of the segment before it is joined to that segment.
  int64_t minFramesOff = 0;
  /// Finalized frames of predictions kept in memory: absent keeps all, 0 none.
  std::optional<int64_t> maxStoredFrames;
  DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
  /// Whether emitted segments are recorded in the timeline's speakers (and a
  /// timeline made from a snapshot takes its speakers).
  bool storeSegments = true;

  /// In frames. An absent slot count is 1, an absent frame duration 0.08 s.
  explicit DiarizerTimelineConfig(std::optional<int64_t> numSpeakers = std::nullopt,
                         std::optional<float> frameDurationSeconds = std::nullopt, float onsetThreshold = 0.5f,
                         float offsetThreshold = 0.5f, int64_t onsetPadFrames = 0, int64_t offsetPadFrames = 0,
                         int64_t minFramesOn = 0, int64_t minFramesOff = 0,
                         DiarizerActivityType activityType = DiarizerActivityType::sigmoids,
                         std::optional<int64_t> maxStoredFrames = std::nullopt, bool storeSegments = true);

  /// In seconds: the four durations become frame counts by
  /// `diarizerSecondsToFrames` with the resolved frame duration.
  static DiarizerTimelineConfig inSeconds(std::optional<int64_t> numSpeakers = std::nullopt,
                                          std::optional<float> frameDurationSeconds = std::nullopt,
                                          float onsetThreshold = 0.5f, float offsetThreshold = 0.5f,
                                          float onsetPadSeconds = 0, float offsetPadSeconds = 0,
                                          float minDurationOn = 0, float minDurationOff = 0,
                                          DiarizerActivityType activityType = DiarizerActivityType::sigmoids,
                                          std::optional<int64_t> maxStoredFrames = std::nullopt,
                                          bool storeSegments = true);

  /// Thresholds 0.5, no padding, minimums 0, no storage limit, sigmoids,
  /// segments stored.
  static DiarizerTimelineConfig defaultConfig(int64_t numSpeakers, float frameDurationSeconds);
  /// `defaultConfig(4, 0.08)`.
  static DiarizerTimelineConfig sortformerDefault();

  /// The frame settings in seconds: frame duration × frames on reading, the
  /// seconds-to-frames rule on writing.
  float onsetPadSeconds() const;
  void setOnsetPadSeconds(float seconds);
  float offsetPadSeconds() const;
  void setOffsetPadSeconds(float seconds);
  float minDurationOn() const;
  void setMinDurationOn(float seconds);
  float minDurationOff() const;
  void setMinDurationOff(float seconds);
};

/// The probabilities of one processed chunk: finalized frames that will not
/// change any more, then tentative frames that the next chunk replaces.
class DiarizerChunkResult {
 public:
  DiarizerChunkResult() = default;
  DiarizerChunkResult(int64_t startFrame, std::vector<float> finalizedPredictions, int64_t finalizedFrameCount,
                      std::vector<float> tentativePredictions, int64_t tentativeFrameCount);

  const std::vector<float>& finalizedPredictions() const { return finalizedPredictions_; }
  int64_t finalizedFrameCount() const { return finalizedFrameCount_; }
  /// Absolute frame number of the first finalized frame.
  int64_t startFrame() const { return startFrame_; }
  const std::vector<float>& tentativePredictions() const { return tentativePredictions_; }
  int64_t tentativeFrameCount() const { return tentativeFrameCount_; }
  /// Absolute frame number of the first tentative frame.
  int64_t tentativeStartFrame() const { return startFrame_ + finalizedFrameCount_; }

  /// The finalized probability of a slot at a frame counted from the chunk's
  /// first finalized frame; 0 outside the chunk's frames and slots.
  float probability(int64_t speaker, int64_t frame, int64_t numSpeakers) const;
  /// The same over the tentative frames, counted from the first of them.
  float tentativeProbability(int64_t speaker, int64_t frame, int64_t numSpeakers) const;

 private:
  std::vector<float> finalizedPredictions_;
  int64_t finalizedFrameCount_ = 0;
  int64_t startFrame_ = 0;
  std::vector<float> tentativePredictions_;
  int64_t tentativeFrameCount_ = 0;
};

}  // namespace sonavek
