/*
 * Configures the timeline. Durations in seconds become whole frame counts through one saturating,
 * rounding conversion, and the activity type chooses how each prediction is scored when segment
 * activity is averaged. Constructors fill in a default of 1 slot and 0.08-second frames. The
 * seconds accessors convert through the stored frame duration. Chunk results hold a chunk's two
 * frame-major lists with their claimed frame counts, and their look-ups read 0 wherever a frame,
 * slot or list position is out of reach.
 */
#include "Sonavek/Diarizer/Core/DiarizerTimelineConfig.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace sonavek {

int64_t diarizerSecondsToFrames(float seconds, float frameDurationSeconds) {
  // A frame duration of 0 gives an infinity, which saturates below, or a NaN when the seconds are
  // also 0.
  const float quotient = seconds / frameDurationSeconds;
  if (std::isnan(quotient)) return 0;
  // Rounds half away from zero: for example, 0.4 s at 0.08 s frames gives 5 frames.
  const float rounded = std::round(quotient);
  // 2^63 is exactly representable; every float below it converts.
  constexpr float kTwoTo63 = 9223372036854775808.0f;
  if (rounded >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  // A strict comparison, since -2^63 itself converts exactly to the minimum.
  if (rounded < -kTwoTo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(rounded);
}

namespace {
float activityOfSigmoid(float p) { return p; }
float activityOfLogit(float p) {
  float q = p;
  // The clamp keeps the logarithm finite at 0 and 1: p = 0 scores about -13.8, and p = 0.5 scores
  // 0.
  if (q <= 1e-6f) q = 1e-6f;
  if (q > 0.999999f) q = 0.999999f;
  return std::log(q / (1.0f - q));
}
}  // namespace

DiarizerActivityFunction evaluationFunction(DiarizerActivityType type) {
  // Any type other than logits scores the raw probability.
  return type == DiarizerActivityType::logits ? &activityOfLogit : &activityOfSigmoid;
}

DiarizerTimelineConfig::DiarizerTimelineConfig(std::optional<int64_t> numSpeakers,
                                               std::optional<float> frameDurationSeconds, float onsetThreshold,
                                               float offsetThreshold, int64_t onsetPadFrames,
                                               int64_t offsetPadFrames, int64_t minFramesOn, int64_t minFramesOff,
                                               DiarizerActivityType activityType,
                                               std::optional<int64_t> maxStoredFrames, bool storeSegments)
    : numSpeakers(numSpeakers.value_or(1)),
      frameDurationSeconds(frameDurationSeconds.value_or(0.08f)),
      onsetThreshold(onsetThreshold),
      offsetThreshold(offsetThreshold),
      onsetPadFrames(onsetPadFrames),
      offsetPadFrames(offsetPadFrames),
      minFramesOn(minFramesOn),
      minFramesOff(minFramesOff),
      maxStoredFrames(maxStoredFrames),
      activityType(activityType),
      storeSegments(storeSegments) {}

DiarizerTimelineConfig DiarizerTimelineConfig::inSeconds(std::optional<int64_t> numSpeakers,
                                                         std::optional<float> frameDurationSeconds,
                                                         float onsetThreshold, float offsetThreshold,
                                                         float onsetPadSeconds, float offsetPadSeconds,
                                                         float minDurationOn, float minDurationOff,
                                                         DiarizerActivityType activityType,
                                                         std::optional<int64_t> maxStoredFrames, bool storeSegments) {
  // The frame duration is resolved once, so every conversion and the stored duration agree.
  const float frame = frameDurationSeconds.value_or(0.08f);
  return DiarizerTimelineConfig(numSpeakers, frame, onsetThreshold, offsetThreshold,
                                diarizerSecondsToFrames(onsetPadSeconds, frame),
                                diarizerSecondsToFrames(offsetPadSeconds, frame),
                                diarizerSecondsToFrames(minDurationOn, frame),
                                diarizerSecondsToFrames(minDurationOff, frame), activityType, maxStoredFrames,
                                storeSegments);
}

DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(int64_t numSpeakers, float frameDurationSeconds) {
  // The remaining parameters take their declared defaults.
  return DiarizerTimelineConfig(numSpeakers, frameDurationSeconds);
}

DiarizerTimelineConfig DiarizerTimelineConfig::sortformerDefault() { return defaultConfig(4, 0.08f); }

float DiarizerTimelineConfig::onsetPadSeconds() const {
  return frameDurationSeconds * static_cast<float>(onsetPadFrames);
}
void DiarizerTimelineConfig::setOnsetPadSeconds(float seconds) {
  // The result is stored as frames, so reading it back rounds: 0.1 s at 0.08 s frames becomes 1
  // frame and reads back as 0.08 s.
  onsetPadFrames = diarizerSecondsToFrames(seconds, frameDurationSeconds);
}
float DiarizerTimelineConfig::offsetPadSeconds() const {
  return frameDurationSeconds * static_cast<float>(offsetPadFrames);
}
void DiarizerTimelineConfig::setOffsetPadSeconds(float seconds) {
  offsetPadFrames = diarizerSecondsToFrames(seconds, frameDurationSeconds);
}
float DiarizerTimelineConfig::minDurationOn() const { return frameDurationSeconds * static_cast<float>(minFramesOn); }
void DiarizerTimelineConfig::setMinDurationOn(float seconds) {
  minFramesOn = diarizerSecondsToFrames(seconds, frameDurationSeconds);
}
float DiarizerTimelineConfig::minDurationOff() const {
  return frameDurationSeconds * static_cast<float>(minFramesOff);
}
void DiarizerTimelineConfig::setMinDurationOff(float seconds) {
  minFramesOff = diarizerSecondsToFrames(seconds, frameDurationSeconds);
}

// The frame counts are stored as given and are not checked against the list sizes; the look-ups
// guard instead.
DiarizerChunkResult::DiarizerChunkResult(int64_t startFrame, std::vector<float> finalizedPredictions,
                                         int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                                         int64_t tentativeFrameCount)
    : finalizedPredictions_(std::move(finalizedPredictions)),
      finalizedFrameCount_(finalizedFrameCount),
      startFrame_(startFrame),
      tentativePredictions_(std::move(tentativePredictions)),
      tentativeFrameCount_(tentativeFrameCount) {}

namespace {
// A value of a flat frame-major list; 0 outside the frames, the slots or the
// list itself (counts that claim more than the list holds read as silence).
float chunkValueAt(const std::vector<float>& values, int64_t frameCount, int64_t speaker, int64_t frame,
                   int64_t numSpeakers) {
  if (frame < 0 || speaker < 0 || frame >= frameCount || speaker >= numSpeakers) return 0;
  // The unsigned 128-bit product cannot overflow: for example, frame 2 and slot 1 with 4 slots
  // give position 9.
  const unsigned __int128 position =
      static_cast<unsigned __int128>(frame) * static_cast<unsigned __int128>(numSpeakers) + speaker;
  if (position >= values.size()) return 0;
  return values[static_cast<size_t>(position)];
}
}  // namespace

float DiarizerChunkResult::probability(int64_t speaker, int64_t frame, int64_t numSpeakers) const {
  // Reads the finalized list within its claimed frame count; frames are relative to the chunk.
  return chunkValueAt(finalizedPredictions_, finalizedFrameCount_, speaker, frame, numSpeakers);
}

float DiarizerChunkResult::tentativeProbability(int64_t speaker, int64_t frame, int64_t numSpeakers) const {
  // The same look-up over the tentative list and its own count.
  return chunkValueAt(tentativePredictions_, tentativeFrameCount_, speaker, frame, numSpeakers);
}

}  // namespace sonavek
