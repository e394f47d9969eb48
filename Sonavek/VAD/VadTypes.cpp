/*
 * Implements the detector's value types: presets kept as function-local statics, a constructor
 * that checks the segmentation settings, conversion of those settings from seconds into 16 kHz
 * sample counts with range checks, and the zeroed model and stream states that start a run. Every
 * refusal is a `std::invalid_argument` whose text names the field, the rule it breaks and the
 * offending value. `sampleCounts()` is where durations become the integers that segmentation and
 * streaming compare against, so it also enforces the finiteness that the constructor lets through.
 */
#include "Sonavek/VAD/VadTypes.hpp"

#include "Platform/Core/NumberText.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sonavek {

namespace {

// The only rate used for conversions here; the sample counts do not depend on any detector
// setting.
constexpr double kVadCountRate = 16000.0;

// Produces messages such as "VadSegmentationConfig.speechPadding must be 0 or more (got -1)", with
// the value printed through "%g".
[[noreturn]] void refuseField(const char* field, const std::string& rule, double value) {
  throw std::invalid_argument(std::string("VadSegmentationConfig.") + field + " " + rule + " (got " +
                              platform::numtext::format("%g", value) + ")");
}

/// `seconds` × 16000 truncated towards zero; refuses what has no such count.
int64_t secondsToSamples(double seconds, const char* field) {
  // Example: 0.15 s gives 2400 samples and 14 s gives 224000; infinity, NaN and products too large
  // for int64_t are refused rather than converted.
  const double product = seconds * kVadCountRate;
  // 2^63 is exactly representable; every double below it truncates into range.
  if (!std::isfinite(product) || product >= 9223372036854775808.0 || product <= -9223372036854775809.0) {
    refuseField(field, "must be a finite number of seconds whose samples fit 64 bits", seconds);
  }
  // The cast truncates, so 0.00005 s (0.8 samples) becomes 0.
  return static_cast<int64_t>(product);
}

}  // namespace

// Built once on first use and returned by reference, so every caller shares the same preset
// object.
const VadConfig& VadConfig::defaultConfig() {
  static const VadConfig preset;
  return preset;
}

VadSegmentationConfig::VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                                             double maxSpeechDuration, double speechPadding,
                                             float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                                             float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                                             bool useMaxPossibleSilenceAtMaxSpeech)
    : minSpeechDuration(minSpeechDuration),
      minSilenceDuration(minSilenceDuration),
      maxSpeechDuration(maxSpeechDuration),
      speechPadding(speechPadding),
      silenceThresholdForSplit(silenceThresholdForSplit),
      negativeThreshold(negativeThreshold),
      negativeThresholdOffset(negativeThresholdOffset),
      minSilenceAtMaxSpeech(minSilenceAtMaxSpeech),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossibleSilenceAtMaxSpeech) {
  // Written as "holds" tests so that a NaN fails each of them.
  if (!(silenceThresholdForSplit >= 0.0f && silenceThresholdForSplit <= 1.0f))
    refuseField("silenceThresholdForSplit", "must lie in 0...1", silenceThresholdForSplit);
  // Infinite values pass these checks; `sampleCounts()` refuses them later, except a positive
  // infinite `maxSpeechDuration`.
  if (!(minSpeechDuration >= 0.0)) refuseField("minSpeechDuration", "must be 0 or more", minSpeechDuration);
  if (!(minSilenceDuration >= 0.0)) refuseField("minSilenceDuration", "must be 0 or more", minSilenceDuration);
  if (!(maxSpeechDuration > 0.0)) refuseField("maxSpeechDuration", "must be above 0", maxSpeechDuration);
  if (!(speechPadding >= 0.0)) refuseField("speechPadding", "must be 0 or more", speechPadding);
  if (negativeThreshold && !(*negativeThreshold >= 0.0f && *negativeThreshold <= 1.0f))
    refuseField("negativeThreshold", "must lie in 0...1", *negativeThreshold);
  if (!(negativeThresholdOffset >= 0.0f))
    refuseField("negativeThresholdOffset", "must be 0 or more", negativeThresholdOffset);
  if (!(minSilenceAtMaxSpeech >= 0.0))
    refuseField("minSilenceAtMaxSpeech", "must be 0 or more", minSilenceAtMaxSpeech);
}

const VadSegmentationConfig& VadSegmentationConfig::defaultConfig() {
  static const VadSegmentationConfig preset;
  return preset;
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
  if (negativeThreshold) return *negativeThreshold;
  return std::max(baseThreshold - negativeThresholdOffset, 0.01f);
}

float VadSegmentationConfig::speechThreshold(float detectorThreshold) const {
  if (!negativeThreshold) return detectorThreshold;
  return std::min(*negativeThreshold + negativeThresholdOffset, 1.0f);
}

// With the preset, minSpeech is 2400, minSilence is 12000 and speechPad is 1600 samples. Each
// field is converted in turn, so the first one that cannot be converted is the one named in the
// error.
VadSampleCounts VadSegmentationConfig::sampleCounts() const {
  VadSampleCounts counts;
  counts.minSpeech = secondsToSamples(minSpeechDuration, "minSpeechDuration");
  counts.minSilence = secondsToSamples(minSilenceDuration, "minSilenceDuration");
  counts.speechPad = secondsToSamples(speechPadding, "speechPadding");
  counts.candidateSilence = secondsToSamples(minSilenceAtMaxSpeech, "minSilenceAtMaxSpeech");
  // Only a positive infinite maximum skips the limit and leaves `maxSpeech` absent.
  if (!(std::isinf(maxSpeechDuration) && maxSpeechDuration > 0)) {
    const int64_t total = secondsToSamples(maxSpeechDuration, "maxSpeechDuration");
    // Wide arithmetic: two pads of a huge padding must not wrap around.
    const __int128 limit = static_cast<__int128>(total) - 4096 - 2 * static_cast<__int128>(counts.speechPad);
    // The limit keeps room for one chunk and both pads: 224000 − 4096 − 2 × 1600 = 216704 with the
    // preset; anything negative becomes 0.
    counts.maxSpeech = limit < 0 ? int64_t{0} : static_cast<int64_t>(limit);
  }
  return counts;
}

// The 128-element vectors match the hidden and cell width that the model call requires.
VadState VadState::initial() {
  return VadState(std::vector<float>(128, 0.0f), std::vector<float>(128, 0.0f),
                  std::vector<float>(contextLength, 0.0f));
}

// Truncates toward zero: 1.25 s at 16000 Hz is sample 20000.
int64_t VadSegment::startSample(int sampleRate) const {
  return static_cast<int64_t>(startTime * static_cast<double>(sampleRate));
}

int64_t VadSegment::endSample(int sampleRate) const {
  return static_cast<int64_t>(endTime * static_cast<double>(sampleRate));
}

// Because each end is truncated before the subtraction, the count can differ by one from
// `duration()` × rate truncated.
int64_t VadSegment::sampleCount(int sampleRate) const { return endSample(sampleRate) - startSample(sampleRate); }

VadStreamState VadStreamState::initial() { return VadStreamState(VadState::initial(), false, std::nullopt, 0); }

// Any kind other than `speechStart` yields "speechEnd".
std::string name(VadStreamEvent::Kind kind) {
  return kind == VadStreamEvent::Kind::speechStart ? "speechStart" : "speechEnd";
}

}  // namespace sonavek
