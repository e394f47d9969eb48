/*
 * Implements the English streaming rules. These decide the finish time-out, whether a streamed
 * payload is used, when a full-file transcription replaces it, whether the stream may be tried
 * before native readiness, and when a warm-up may start. The rejected-payload check takes a base
 * permission, of the kind shouldFallbackToFullFileAfterStreamFailure gives, as baseAllowsFallback.
 * Its truncation test can still grant the fallback without that permission. Every function depends
 * only on its arguments.
 */
#include "ParlowenHotkeyCore/EnglishStreamPolicy.hpp"

#include "ParlowenHotkeyCore/WhisperSidecarPolicy.hpp"

#include <algorithm>

namespace parlowen {

namespace {
constexpr double minimumFinishTimeoutSeconds = 0.75;
constexpr double truncationJudgedFromSeconds = 8;
constexpr std::int64_t minimumPlausibleWords = 3;
constexpr double minimumPlausibleWordsPerSecond = 0.3;
}  // namespace

double EnglishStreamPolicy::finishTimeoutSeconds(std::optional<double> audioDurationSeconds,
                                                 std::optional<double> override) {
  if (override) {
    return *override >= minimumFinishTimeoutSeconds ? *override : minimumFinishTimeoutSeconds;
  }
  if (audioDurationSeconds && *audioDurationSeconds > 0) {
    // Example: 30 s of audio gives 0.12 × 30 + 2 = 5.6 s, while 10 s gives 3.2 s, which is raised
    // to the 4 s base.
    return std::max(finishTimeoutPerAudioSecond * *audioDurationSeconds + finishTimeoutHeadroomSeconds,
                    finishTimeoutBaseSeconds);
  }
  // Reached with no duration, or with a zero, negative or NaN duration.
  return finishTimeoutBaseSeconds;
}

bool EnglishStreamPolicy::shouldUsePayload(std::string_view processor, bool safeUpdate, bool isNoSpeech,
                                           std::optional<bool> complete,
                                           std::optional<std::int64_t> pendingCount, bool busy,
                                           std::int64_t wordCount) {
  // An unknown completeness counts as complete and an unknown pending count as none pending. The
  // payload must also come from the english-stream processor and have at least one word.
  return processor == "english-stream" && safeUpdate && !isNoSpeech && complete.value_or(true) &&
         (!pendingCount || *pendingCount <= 0) && !busy && wordCount > 0;
}

bool EnglishStreamPolicy::shouldFallbackToFullFileAfterStreamFailure(std::optional<double> audioDurationSeconds,
                                                                     std::int64_t streamChunkCount,
                                                                     double cutoffSeconds) {
  const bool shortAudio = !audioDurationSeconds || *audioDurationSeconds < cutoffSeconds;
  // Example: 30 s with 1 chunk allows the fallback. 30 s with 2 chunks does not, and neither does
  // 60 s against the 45 s default cut-off.
  return shortAudio && streamChunkCount < 2;
}

bool EnglishStreamPolicy::streamResultIsImplausiblyTruncated(std::optional<std::int64_t> wordCount,
                                                             std::optional<double> audioDurationSeconds,
                                                             bool isDegenerate,
                                                             std::optional<bool> audioProbablySilent) {
  if (isDegenerate) return false;
  // Only a definite silent flag excuses few words, so an unknown flag is judged like non-silent
  // audio.
  if (audioProbablySilent == true) return false;
  if (!audioDurationSeconds || *audioDurationSeconds < truncationJudgedFromSeconds) return false;
  // With at least 8 s of audio, a missing word count is treated as truncated.
  if (!wordCount) return true;
  return *wordCount < minimumPlausibleWords ||
         static_cast<double>(*wordCount) / *audioDurationSeconds < minimumPlausibleWordsPerSecond;
}

bool EnglishStreamPolicy::shouldFallbackToFullFileAfterRejectedStreamPayload(
    bool baseAllowsFallback, bool hasPayload, std::optional<std::int64_t> wordCount, bool isNoSpeech,
    bool isDegenerate, std::optional<bool> audioProbablySilent, std::optional<double> audioDurationSeconds) {
  // A missing payload allows the full-file pass before any other check.
  if (!hasPayload) return true;
  if (isDegenerate) return false;
  // isDegenerate is passed as false because the degenerate case has already returned. A truncated
  // result allows the fallback even without the base permission.
  if (streamResultIsImplausiblyTruncated(wordCount, audioDurationSeconds, false, audioProbablySilent)) {
    return true;
  }
  if (!baseAllowsFallback) return false;
  // With the base permission, the fallback happens when the payload is not marked no-speech and
  // has words or an unknown count, or when the audio is known not to be silent.
  return (!isNoSpeech && (!wordCount || *wordCount > 0)) || audioProbablySilent == false;
}

bool EnglishStreamPolicy::shouldAttemptBeforeNativeReadiness(std::optional<std::int64_t> endpointPort,
                                                             bool enabled, bool hasChunkDirectory) {
  // An absent port never equals the native port, so it blocks the early attempt.
  return endpointPort == WhisperSidecarPolicy::nativeASRPort && enabled && hasChunkDirectory;
}

bool EnglishStreamPolicy::shouldStartWarmup(bool enabled,
                                            std::optional<std::chrono::steady_clock::time_point> lastAttemptAt,
                                            std::chrono::steady_clock::time_point now, bool inFlight, bool busy,
                                            bool nativeWarmInFlight, double cooldownSeconds, bool force) {
  // An attempt in flight, a busy state or a native warm-up blocks even a forced start.
  if (!enabled || inFlight || busy || nativeWarmInFlight) return false;
  if (force) return true;
  if (!lastAttemptAt) return true;
  const double elapsed = std::chrono::duration<double>(now - *lastAttemptAt).count();
  // Example: with a 120 s cool-down, a start 119 s after the last attempt is refused and one at
  // 120 s is allowed.
  return elapsed >= cooldownSeconds;
}

}  // namespace parlowen
