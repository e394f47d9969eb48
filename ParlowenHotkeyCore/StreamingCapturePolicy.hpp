#pragma once

namespace parlowen {

/// The streaming recorder's chunk settings before environment overrides.
struct StreamingCaptureDefaults {
  StreamingCaptureDefaults() = delete;
  /// Chunked streaming capture for plain dictation when no streaming route asks for it.
  static constexpr bool dictationEnabled = false;
  static constexpr double targetChunkSeconds = 4;
  /// Streaming capture on the English stream route.
  static constexpr bool englishDictationEnabled = true;
  static constexpr double englishTargetChunkSeconds = 30;
  static constexpr bool englishSilenceChunkingEnabled = false;
  static constexpr bool silenceChunkingEnabled = true;
  /// Earliest and latest chunk ends under silence chunking.
  static constexpr double minChunkSeconds = 2;
  static constexpr double maxChunkSeconds = 5;
  /// How far before the target a quiet moment may already end the chunk.
  static constexpr double silenceLookaroundSeconds = 1.5;
  /// Normalised input level at or below which a moment counts as quiet.
  static constexpr double silenceLevelThreshold = 0.08;
};

/// When the streaming recorder closes its current chunk.
struct StreamingChunkPolicy {
  StreamingChunkPolicy() = delete;

  /// Without silence chunking a chunk closes at the target. With it, the
  /// target itself never closes a chunk: it closes at the first quiet moment
  /// from (target - look-around, at least the minimum) on, or at the maximum.
  static bool shouldCloseChunk(double elapsedSeconds, double targetSeconds, bool silenceChunkingEnabled,
                               double minSeconds, double maxSeconds, double silenceLookaroundSeconds,
                               double normalizedLevel, double silenceLevelThreshold);
};

}  // namespace parlowen
