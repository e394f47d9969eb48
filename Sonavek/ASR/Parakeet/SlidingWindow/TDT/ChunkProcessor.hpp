#pragma once

#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/Audio/AudioSampleSource.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sonavek {

enum class AsrModelVersion;
enum class Language;
class AsrManager;
struct ASRResult;

/// One decoded token of a long recording: vocabulary id, encoder frame on the
/// whole recording's axis, confidence and duration in frames.
struct ChunkToken {
  int token = 0;
  int timestamp = 0;
  float confidence = 0;
  int duration = 0;
  bool operator==(const ChunkToken&) const = default;
};

/// One long recording with the settings of its cut into overlapping chunks,
/// and the merging of the chunks' token streams.
///
/// Chunk starts and lengths are whole encoder frames (1,280 samples), so the
/// token streams of all chunks share one time axis.
struct ChunkProcessor {
  std::shared_ptr<const AudioSampleSource> sampleSource;
  int64_t totalSamples = 0;
  AppLogger logger{"ChunkProcessor"};
  double overlapSeconds = 2.0;
  int64_t melContextSamples = 1280;
  int64_t noMelWarmupPrefixFrames = 0;

  struct ChunkStartDecision {
    int64_t start = 0;
    bool useWarmupPrefix = false;
    bool operator==(const ChunkStartDecision&) const = default;
  };

  struct ChunkLayout {
    int64_t chunkSamples = 0;
    int64_t strideSamples = 0;
    int64_t melContextSamples = 0;
    int64_t warmupPrefixSamples = 0;
    bool operator==(const ChunkLayout&) const = default;
  };

  /// The samples one chunk reads and the frame values its window decoder needs.
  struct ChunkWindow {
    int64_t start = 0;      ///< p: where the chunk's own audio begins
    int64_t readStart = 0;  ///< first sample read (context or warm-up prefix included)
    int64_t end = 0;        ///< one past the last sample read
    bool isLastChunk = false;
    int contextFrameAdjustment = 0;
    int globalFrameOffset = 0;
    int actualAudioFrames = 0;
    std::optional<int> emitTokensAfterGlobalFrame;
    std::optional<int> initialTimeIndexOverride;
  };

  using Vocabulary = std::unordered_map<int, std::string>;

  ChunkLayout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;
  int64_t strideSamples(int64_t chunkSamples) const;
  std::vector<ChunkStartDecision> regularChunkStarts(int64_t strideSamples) const;
  std::vector<ChunkStartDecision> silenceAlignedChunkStarts(int64_t chunkSamples, int64_t strideSamples,
                                                            bool canUseWarmupPrefix) const;
  /// Window of chunk `index` starting at `start`; absent when no audio is left.
  std::optional<ChunkWindow> chunkWindow(const ChunkLayout& layout, size_t index, int64_t start,
                                         bool useWarmupPrefix) const;

  /// Transcribes the whole recording: up to the actor's
  /// `parallelChunkConcurrency` chunks decode at once, each on its own worker
  /// (the actor itself, then clones sharing its models), and their token
  /// streams are merged in chunk order whatever order they finish in. The
  /// first error of any chunk cancels the others, waits for them to end and
  /// is thrown; so is a cancellation of `stop`. `progressHandler` (may be
  /// empty) gets the fraction of the recording dispatched so far.
  ASRResult process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                    const std::function<void(double)>& progressHandler, std::optional<Language> language,
                    std::stop_token stop = {}) const;

  /// The alternative road of `process` for v3 sets without mel chunk context:
  /// probes three layouts on the first chunks, chooses one and decodes the
  /// rest in it, one chunk after another on the first worker.
  ASRResult processWithDualDecodeArbitration(AsrManager& manager, const std::vector<AsrManager*>& workers,
                                             int decoderLayers, int64_t maxModelSamples,
                                             std::optional<AsrModelVersion> modelVersion,
                                             std::chrono::steady_clock::time_point startTime,
                                             const std::function<void(double)>& progressHandler,
                                             std::optional<Language> language, std::stop_token stop = {}) const;

  bool shouldUseWarmupPrefix(int64_t start) const;
  float boundaryEnergyScore(int64_t center, int64_t halfWindowSamples) const;

  // Merging of overlapping token streams.
  std::vector<ChunkToken> mergeChunks(const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right,
                                      const std::optional<std::unordered_set<int>>& spliceSafeTokenIds,
                                      const std::optional<std::unordered_map<int, int>>& caseVariantIds) const;
  std::vector<ChunkToken> collapseSeamWordDuplicates(const std::vector<ChunkToken>& tokens,
                                                     const Vocabulary& vocabulary) const;
  static std::optional<std::unordered_set<int>> spliceSafeTokenIds(const Vocabulary& vocabulary);
  static std::optional<std::unordered_map<int, int>> caseVariantCanonicalIds(const Vocabulary& vocabulary);
  static bool isSpliceSafePiece(const std::string& piece);
};

}  // namespace sonavek
