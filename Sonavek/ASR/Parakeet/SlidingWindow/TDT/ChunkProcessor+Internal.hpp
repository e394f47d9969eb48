#pragma once

// Shared by the chunked roads of ChunkProcessor (worker pool and dual-decode
// arbitration); not part of the package's interface.

#include "Sonavek/ASR/Parakeet/ASRResult.hpp"
#include "Sonavek/ASR/Parakeet/AsrManager.hpp"
#include "Sonavek/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace sonavek::chunkdetail {

/// Position 0 is the calling actor; the clones are owned for the call.
struct WorkerPool {
  std::vector<AsrManager*> workers;
  std::vector<std::shared_ptr<AsrManager>> clones;
};

/// The calling actor plus count − 1 clones; absent when count < 1 or a clone
/// cannot be made (no model set).
std::optional<WorkerPool> makeWorkerPool(AsrManager& manager, int count, const AppLogger& logger);

/// Decodes one chunk's samples (padded here with zeros to `windowSamples`)
/// with a fresh decoder state on `worker`.
std::vector<ChunkToken> decodeWindow(AsrManager& worker, std::vector<float> samples, int64_t windowSamples,
                                     int decoderLayers,
                                     const ChunkProcessor::ChunkWindow& window, std::optional<Language> language,
                                     std::stop_token stop);

/// The tokens of one decoded window; empty without tokens or encoder frames.
/// Throws `ASRError.processingFailed` when ids, timestamps and confidences
/// differ in number; durations of another length become zeros.
std::vector<ChunkToken> chunkTokens(const AsrManager::InferenceResult& inference);

/// Merges the chunk streams in order and builds the transcript.
ASRResult buildResult(const ChunkProcessor& processor, AsrManager& manager,
                      const std::vector<std::vector<ChunkToken>>& chunks,
                      std::chrono::steady_clock::time_point startTime, double duration);

/// The probe scores of the three candidate layouts of dual-decode arbitration.
struct DualDecodeScores {
  int countA = 0, countB = 0, countC = 0;
  float confidenceA = 0, confidenceB = 0, confidenceC = 0;  ///< mean; -inf without tokens
  float ratioB = 1, ratioC = 1, agreement = 1;
};

/// 'C' when C finds clearly more of the same tokens at a similar confidence,
/// 'A' when B loses too much, 'B' when B drops some tokens for a higher
/// confidence, else 'A'. Compared in 32-bit floats.
char chooseDualDecodeLayout(const DualDecodeScores& scores);
/// The one debug line of the probe.
std::string dualDecodeProbeLine(const DualDecodeScores& scores, char chosen);

}  // namespace sonavek::chunkdetail
