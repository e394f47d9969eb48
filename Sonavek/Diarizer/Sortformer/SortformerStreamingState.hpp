#pragma once

#include "Sonavek/Diarizer/Sortformer/SortformerConfig.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace sonavek {

/// The two memories the Sortformer model receives with every chunk: a FIFO
/// of the most recent frames and a speaker cache of frames that represent
/// every speaker heard so far, with their probabilities, and a running mean
/// of the embeddings of silent frames.
///
/// Embeddings are frame-major, `preEncoderDims` values a frame;
/// predictions frame-major, `numSpeakers` values a frame.
struct SortformerStreamingState {
  std::vector<float> spkcache;
  int64_t spkcacheLength = 0;
  /// Absent until the cache first overflows.
  std::optional<std::vector<float>> spkcachePreds;
  std::vector<float> fifo;  ///< oldest first
  int64_t fifoLength = 0;
  /// Absent until the first state update.
  std::optional<std::vector<float>> fifoPreds;
  std::vector<float> meanSilenceEmbedding;
  int64_t silenceFrameCount = 0;

  SortformerStreamingState() = default;
  /// Empty memories with room reserved for their largest sizes and a zero
  /// silence mean of `preEncoderDims` values.
  explicit SortformerStreamingState(const SortformerConfig& config);

  /// Releases everything; the silence mean becomes empty (not zeros). A
  /// cleaned state is replaced by a fresh one before its next use.
  void cleanup();
};

}  // namespace sonavek
