#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parlowen {

/// The English streaming session: finish time-out, warm-up timing, when the
/// streamed result is used and when the whole file is transcribed instead.
struct EnglishStreamPolicy {
  EnglishStreamPolicy() = delete;

  static constexpr double finishTimeoutBaseSeconds = 4;
  static constexpr double finishTimeoutPerAudioSecond = 0.12;
  static constexpr double finishTimeoutHeadroomSeconds = 2;
  static constexpr double defaultWarmupDelaySeconds = 6;
  static constexpr double defaultWarmupRetryDelaySeconds = 8;
  static constexpr double defaultWarmupThrottleSeconds = 120;
  static constexpr double defaultFullFileFallbackCutoffSeconds = 45;

  /// An override wins (at least 0.75 s; NaN gives 0.75); otherwise
  /// max(0.12 × duration + 2, 4) for a positive duration, else 4.
  static double finishTimeoutSeconds(std::optional<double> audioDurationSeconds,
                                     std::optional<double> override);

  static bool shouldUsePayload(std::string_view processor, bool safeUpdate, bool isNoSpeech,
                               std::optional<bool> complete, std::optional<std::int64_t> pendingCount,
                               bool busy, std::int64_t wordCount);

  /// The base permission for a full-file pass: short audio (below the
  /// cut-off, or unknown) and fewer than 2 stream chunks.
  static bool shouldFallbackToFullFileAfterStreamFailure(std::optional<double> audioDurationSeconds,
                                                         std::int64_t streamChunkCount, double cutoffSeconds);

  /// At least 8 s of non-silent audio with fewer than 3 words, or fewer than
  /// 0.3 words a second, or an unknown word count.
  static bool streamResultIsImplausiblyTruncated(std::optional<std::int64_t> wordCount,
                                                 std::optional<double> audioDurationSeconds, bool isDegenerate,
                                                 std::optional<bool> audioProbablySilent);

  static bool shouldFallbackToFullFileAfterRejectedStreamPayload(
      bool baseAllowsFallback, bool hasPayload, std::optional<std::int64_t> wordCount, bool isNoSpeech,
      bool isDegenerate, std::optional<bool> audioProbablySilent, std::optional<double> audioDurationSeconds);

  /// Only the native recognition server's port (8188) allows the early attempt.
  static bool shouldAttemptBeforeNativeReadiness(std::optional<std::int64_t> endpointPort, bool enabled,
                                                 bool hasChunkDirectory);

  /// The cool-down is measured on the monotonic clock, so a change of the
  /// wall clock can neither block warm-ups nor let them run back to back.
  static bool shouldStartWarmup(bool enabled, std::optional<std::chrono::steady_clock::time_point> lastAttemptAt,
                                std::chrono::steady_clock::time_point now, bool inFlight, bool busy,
                                bool nativeWarmInFlight, double cooldownSeconds, bool force);
};

}  // namespace parlowen
