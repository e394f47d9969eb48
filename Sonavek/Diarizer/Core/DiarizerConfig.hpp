#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonavek {

/// Settings of the online (segmentation plus embedding) diarizer. Every
/// member has its default; `defaultConfig()` is exactly those defaults.
struct DiarizerConfig {
  /// Base of the speaker-distance thresholds: the speaker database assigns
  /// below 1.2 × and updates embeddings below 0.8 × this value.
  float clusteringThreshold = 0.7f;
  /// Seconds; shorter segments are dropped, and the database's minimum
  /// speech duration for a new speaker.
  float minSpeechDuration = 1.0f;
  /// Seconds; the database's minimum duration for an embedding update.
  float minEmbeddingUpdateDuration = 2.0f;
  /// Seconds; carried along, read by no operation.
  float minSilenceGap = 0.5f;
  /// Carried along, read by no operation.
  int64_t numClusters = -1;
  /// Least activity, in segmentation frames, a speaker needs within a chunk
  /// before its embedding is extracted and its segments emitted.
  float minActiveFramesCount = 10.0f;
  /// When true the result also carries the speaker database and timings.
  bool debugMode = false;
  /// Seconds of audio per analysis chunk.
  float chunkDuration = 10.0f;
  /// Seconds by which consecutive chunks overlap.
  float chunkOverlap = 0.0f;

  DiarizerConfig() = default;
  DiarizerConfig(float clusteringThreshold, float minSpeechDuration, float minEmbeddingUpdateDuration,
                 float minSilenceGap, int64_t numClusters, float minActiveFramesCount, bool debugMode,
                 float chunkDuration, float chunkOverlap)
      : clusteringThreshold(clusteringThreshold),
        minSpeechDuration(minSpeechDuration),
        minEmbeddingUpdateDuration(minEmbeddingUpdateDuration),
        minSilenceGap(minSilenceGap),
        numClusters(numClusters),
        minActiveFramesCount(minActiveFramesCount),
        debugMode(debugMode),
        chunkDuration(chunkDuration),
        chunkOverlap(chunkOverlap) {}

  static DiarizerConfig defaultConfig() { return DiarizerConfig(); }
};

/// Where the online diarizer's two models lie.
struct ModelPaths {
  std::filesystem::path segmentationPath;
  std::filesystem::path embeddingPath;
};

/// The verdict of the online diarizer's audio check.
struct AudioValidationResult {
  bool isValid = false;
  float durationSeconds = 0;
  /// One description per problem found.
  std::vector<std::string> issues;
};

}  // namespace sonavek
