#pragma once

#include "Platform/ML/ModelConfiguration.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// The value types of voice activity detection: the detector's settings, the
/// rules that turn per-chunk speech probabilities into speech segments, the
/// model state carried from chunk to chunk, and what streaming detection
/// keeps and reports. All audio is 16 kHz mono; every sample count is at
/// that rate.
namespace sonavek {

/// The detector's settings.
struct VadConfig {
  /// Speech probability at or above which a chunk counts as voice; also the
  /// speech threshold of segmentation and streaming when no negative
  /// threshold is configured.
  float defaultThreshold = 0.85f;
  /// Carried for callers; the detector does not consult it.
  bool debugMode = false;
  platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::cpuAndNeuralEngine;

  VadConfig() = default;
  VadConfig(float defaultThreshold, bool debugMode, platform::ml::ComputeUnits computeUnits)
      : defaultThreshold(defaultThreshold), debugMode(debugMode), computeUnits(computeUnits) {}

  /// (0.85, false, CPU and Neural Engine).
  static const VadConfig& defaultConfig();
};

/// The segmentation configuration turned into sample counts at 16 kHz
/// (each product truncated towards zero).
struct VadSampleCounts {
  int64_t minSpeech = 0;
  int64_t minSilence = 0;
  int64_t speechPad = 0;
  int64_t candidateSilence = 0;
  /// Absent: no limit (an infinite maximum speech duration).
  std::optional<int64_t> maxSpeech;
};

/// The rules of speech segmentation and streaming events.
struct VadSegmentationConfig {
  double minSpeechDuration = 0.15;
  double minSilenceDuration = 0.75;
  /// Positive infinity: no limit.
  double maxSpeechDuration = 14.0;
  double speechPadding = 0.1;
  float silenceThresholdForSplit = 0.3f;
  std::optional<float> negativeThreshold;
  float negativeThresholdOffset = 0.15f;
  double minSilenceAtMaxSpeech = 0.098;
  bool useMaxPossibleSilenceAtMaxSpeech = true;

  /// The preset.
  VadSegmentationConfig() = default;
  /// Throws `std::invalid_argument` naming the first field that breaks an
  /// invariant: `silenceThresholdForSplit` and a present
  /// `negativeThreshold` lie in 0...1; the minimum durations, the padding
  /// and the offset are 0 or more; `maxSpeechDuration` is above 0. A value
  /// that is not a number breaks every one of them.
  VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration, double maxSpeechDuration,
                        double speechPadding, float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                        float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                        bool useMaxPossibleSilenceAtMaxSpeech);

  static const VadSegmentationConfig& defaultConfig();

  /// The configured negative threshold, else `baseThreshold` minus the
  /// offset but never below 0.01.
  float effectiveNegativeThreshold(float baseThreshold) const;
  /// The speech threshold that goes with this configuration: the detector's
  /// threshold without a negative threshold, else negative threshold plus
  /// offset, capped at 1.
  float speechThreshold(float detectorThreshold) const;
  /// The derived sample counts. Throws `std::invalid_argument` naming the
  /// field when seconds are not finite (but an infinite maximum speech
  /// duration, which means no limit) or their samples do not fit 64 bits.
  VadSampleCounts sampleCounts() const;
};

/// The model's recurrent state between chunks.
struct VadState {
  static constexpr int contextLength = 64;

  std::vector<float> hiddenState;
  std::vector<float> cellState;
  /// The last samples of the previous chunk.
  std::vector<float> context;

  VadState() = default;
  VadState(std::vector<float> hiddenState, std::vector<float> cellState, std::vector<float> context)
      : hiddenState(std::move(hiddenState)), cellState(std::move(cellState)), context(std::move(context)) {}

  /// 128 zeros, 128 zeros and 64 zeros.
  static VadState initial();
};

/// The outcome of one chunk.
struct VadResult {
  float probability = 0.0f;
  /// probability ≥ the detector's `defaultThreshold`.
  bool isVoiceActive = false;
  /// Seconds spent on the chunk.
  double processingTime = 0.0;
  /// The state to pass with the next chunk.
  VadState outputState;
};

/// One speech segment, in seconds from the start of the audio.
struct VadSegment {
  double startTime = 0.0;
  double endTime = 0.0;

  VadSegment() = default;
  VadSegment(double startTime, double endTime) : startTime(startTime), endTime(endTime) {}

  double duration() const { return endTime - startTime; }
  /// The time times the rate, truncated towards zero.
  int64_t startSample(int sampleRate = 16000) const;
  int64_t endSample(int sampleRate = 16000) const;
  /// `endSample` − `startSample`, each truncated before the subtraction.
  int64_t sampleCount(int sampleRate = 16000) const;
};

/// What a caller keeps between streaming chunks.
struct VadStreamState {
  VadState modelState;
  /// Speech is in progress.
  bool triggered = false;
  /// While a silence inside speech lasts: `processedSamples` as it stood
  /// after the first silent chunk of that silence.
  std::optional<int64_t> tempEndSample;
  /// Samples fed to the stream so far.
  int64_t processedSamples = 0;

  VadStreamState() = default;
  VadStreamState(VadState modelState, bool triggered, std::optional<int64_t> tempEndSample, int64_t processedSamples)
      : modelState(std::move(modelState)),
        triggered(triggered),
        tempEndSample(tempEndSample),
        processedSamples(processedSamples) {}

  /// (`VadState::initial()`, false, none, 0).
  static VadStreamState initial();
};

struct VadStreamEvent {
  enum class Kind { speechStart, speechEnd };

  Kind kind = Kind::speechStart;
  /// Stream position of the event, in samples.
  int64_t sampleIndex = 0;
  /// Seconds; present only when the caller asked for seconds.
  std::optional<double> time;

  VadStreamEvent() = default;
  VadStreamEvent(Kind kind, int64_t sampleIndex, std::optional<double> time)
      : kind(kind), sampleIndex(sampleIndex), time(time) {}

  bool isStart() const { return kind == Kind::speechStart; }
  bool isEnd() const { return kind == Kind::speechEnd; }
};

/// "speechStart" or "speechEnd".
std::string name(VadStreamEvent::Kind kind);

struct VadStreamResult {
  /// The state to pass with the next chunk.
  VadStreamState state;
  /// At most one event per chunk.
  std::optional<VadStreamEvent> event;
  float probability = 0.0f;
};

}  // namespace sonavek
