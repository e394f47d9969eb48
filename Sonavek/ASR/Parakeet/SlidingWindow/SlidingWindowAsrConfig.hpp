#pragma once

#include "Sonavek/ASR/Parakeet/ASRConfig.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtConfig.hpp"

#include <cstdint>
#include <optional>

namespace sonavek {

/// Settings of the sliding-window recogniser: window geometry in seconds
/// (left context + centre chunk + right context), the two thresholds of the
/// confirmation rule and optional decoding settings.
struct SlidingWindowAsrConfig {
  /// New audio per window; windows advance by this much.
  double chunkSeconds = 11.0;
  /// Carried with the settings; the recogniser does not read it.
  double hypothesisChunkSeconds = 2.0;
  /// Audio before the centre that each window decodes again.
  double leftContextSeconds = 2.0;
  /// Audio after the centre that a window waits for.
  double rightContextSeconds = 2.0;
  /// Audio that must have arrived in total before a window can be confirmed.
  double minContextForConfirmation = 10.0;
  /// Least window confidence for confirmation.
  double confirmationThreshold = 0.85;
  /// Decoding settings; absent means `TdtConfig::defaultConfig()`.
  std::optional<TdtConfig> tdtConfig;

  /// The model's largest input: 15 s at 16 kHz.
  static constexpr int64_t maximumWindowSamples = 240000;
  static constexpr int sampleRate = 16000;

  SlidingWindowAsrConfig() = default;
  SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds, double leftContextSeconds,
                         double rightContextSeconds, double minContextForConfirmation,
                         double confirmationThreshold, std::optional<TdtConfig> tdtConfig = std::nullopt);
  /// Centre of `chunkDuration`, hypothesis chunk min(chunkDuration × 0.5, 1.0)
  /// (1.0 when the product is not a number), 2 s of context on each side,
  /// 10 s before confirmation.
  SlidingWindowAsrConfig(double confirmationThreshold, double chunkDuration);

  static const SlidingWindowAsrConfig& defaultConfig();
  static const SlidingWindowAsrConfig& streaming();
  static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

  /// A copy with `tdtConfig` set.
  SlidingWindowAsrConfig applying(const TdtConfig& tdt) const;

  /// Left, centre and right each in samples (truncated toward zero), added.
  int64_t windowSamples() const;
  /// The batch recogniser's settings: the defaults with this record's
  /// decoding settings.
  ASRConfig asrConfig() const;
  /// Throws `SlidingWindowAsrError::invalidConfiguration` when the window is
  /// longer than the model's input, when a duration is negative, not finite
  /// or too large to count in samples, or when the centre chunk is shorter
  /// than one sample (the windows would never advance).
  void validate() const;

  bool operator==(const SlidingWindowAsrConfig&) const = default;
};

}  // namespace sonavek
