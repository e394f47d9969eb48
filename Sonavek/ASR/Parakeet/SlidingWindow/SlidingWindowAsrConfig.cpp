/*
 * Builds and checks the sliding-window recogniser's settings. The two presets are function-local
 * statics, built once and returned by reference. `custom` and the two-argument constructor fix the
 * context and confirmation values and derive the hypothesis chunk from the chunk length. Durations
 * become 16 kHz sample counts by truncation. Inside `validate`, the window is measured only after
 * each of its three durations has passed the finiteness and size checks. `asrConfig` hands the
 * batch recogniser its default settings with this record's sample rate and decoding settings.
 */
#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"

#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"

#include "Platform/Core/NumberText.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace sonavek {

namespace {

// Truncates toward zero, so 11.0 s gives 176000 samples and 0.00003 s (0.48 of a sample) gives 0.
// The cast is defined only while the product fits in int64_t, which `validate` checks before it
// measures the window.
int64_t secondsToSamples(double seconds) {
  return static_cast<int64_t>(seconds * SlidingWindowAsrConfig::sampleRate);
}

}  // namespace

SlidingWindowAsrConfig::SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds,
                                               double leftContextSeconds, double rightContextSeconds,
                                               double minContextForConfirmation, double confirmationThreshold,
                                               std::optional<TdtConfig> tdtConfig)
    : chunkSeconds(chunkSeconds),
      hypothesisChunkSeconds(hypothesisChunkSeconds),
      leftContextSeconds(leftContextSeconds),
      rightContextSeconds(rightContextSeconds),
      minContextForConfirmation(minContextForConfirmation),
      confirmationThreshold(confirmationThreshold),
      tdtConfig(std::move(tdtConfig)) {}

// The threshold comes first and the duration second, the reverse of `custom`.
// `hypothesisChunkSeconds` is not in the initialiser list: it holds its member default until the
// body overwrites it.
SlidingWindowAsrConfig::SlidingWindowAsrConfig(double confirmationThreshold, double chunkDuration)
    : chunkSeconds(chunkDuration),
      leftContextSeconds(2.0),
      rightContextSeconds(2.0),
      minContextForConfirmation(10.0),
      confirmationThreshold(confirmationThreshold) {
  const double half = chunkDuration * 0.5;
  // Examples: a chunk of 11.0 gives a half of 5.5 and so 1.0, and a chunk of 1.2 gives 0.6. The
  // NaN test is needed because std::min(NaN, 1.0) returns its first argument, NaN, since every
  // comparison with NaN is false.
  hypothesisChunkSeconds = std::isnan(half) ? 1.0 : std::min(half, 1.0);
}

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::defaultConfig() {
  // The arguments are: chunk 11 s, hypothesis 2 s, left 2 s, right 2 s, 10 s before confirmation,
  // threshold 0.85. The window is 15 s, or 240000 samples, which equals the maximum and passes,
  // because the limit check is strictly greater-than.
  static const SlidingWindowAsrConfig config(11.0, 2.0, 2.0, 2.0, 10.0, 0.85);
  return config;
}

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::streaming() {
  // The same geometry as the default, with a 1 s hypothesis chunk and a lower confirmation
  // threshold of 0.8.
  static const SlidingWindowAsrConfig config(11.0, 1.0, 2.0, 2.0, 10.0, 0.8);
  return config;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
  return SlidingWindowAsrConfig(confirmationThreshold, chunkDuration);
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(const TdtConfig& tdt) const {
  // Every field is copied and only the decoding settings are replaced, so one preset can seed
  // several differently decoded configurations.
  SlidingWindowAsrConfig copy = *this;
  copy.tdtConfig = tdt;
  return copy;
}

int64_t SlidingWindowAsrConfig::windowSamples() const {
  // Each part is truncated on its own, so the sum can fall up to two samples short of truncating
  // the total duration once.
  return secondsToSamples(leftContextSeconds) + secondsToSamples(chunkSeconds) + secondsToSamples(rightContextSeconds);
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
  ASRConfig config = ASRConfig::defaultConfig();
  config.sampleRate = sampleRate;
  // Absent decoding settings fall back to the decoder's defaults, as the field's documentation
  // says.
  config.tdtConfig = tdtConfig.value_or(TdtConfig::defaultConfig());
  return config;
}

void SlidingWindowAsrConfig::validate() const {
  // Durations the sample arithmetic cannot hold are refused before the
  // window is measured: a duration must be finite, not negative, and a
  // 15 s window bounds each part anyway.
  const std::pair<const char*, double> durations[] = {{"chunkSeconds", chunkSeconds},
                                                      {"leftContextSeconds", leftContextSeconds},
                                                      {"rightContextSeconds", rightContextSeconds}};
  for (const auto& [name, seconds] : durations) {
    // NaN and both infinities fail isfinite. Negative zero passes, because -0.0 < 0 is false.
    if (!std::isfinite(seconds) || seconds < 0) {
      throw SlidingWindowAsrError::invalidConfiguration(std::string(name) + " must be a finite, non-negative duration (got " +
                                                        platform::numtext::shortest(seconds) + ")");
    }
    // Beyond this the product with the sample rate no longer fits 64 bits.
    if (seconds * sampleRate >= 9.0e18) {
      throw SlidingWindowAsrError::invalidConfiguration(std::string(name) + " is too large (got " +
                                                        platform::numtext::shortest(seconds) + "s)");
    }
  }
  const int64_t samples = windowSamples();
  // A window of exactly 240000 samples is accepted; one more sample is refused.
  if (samples > maximumWindowSamples) {
    const double sum = leftContextSeconds + chunkSeconds + rightContextSeconds;
    throw SlidingWindowAsrError::invalidConfiguration(
        "leftContextSeconds + chunkSeconds + rightContextSeconds = " + platform::numtext::shortest(sum) + "s (" +
        std::to_string(samples) + " samples) exceeds the model's maximum input of " + "15.0" + "s (" + "240000" +
        " samples at 16 kHz)");
  }
  // For example, 0.00005 s is 0.8 samples, which truncates to 0. The manager's scheduling loops
  // advance by this count, so zero would leave them cutting the same window again and again.
  if (secondsToSamples(chunkSeconds) < 1) {
    throw SlidingWindowAsrError::invalidConfiguration("chunkSeconds = " + platform::numtext::shortest(chunkSeconds) +
                                                      "s is shorter than one sample at 16 kHz; the window would never advance");
  }
}

}  // namespace sonavek
