/*
 * Builds the streaming memories with their capacity reserved up front, and releases them again.
 */
#include "Sonavek/Diarizer/Sortformer/SortformerStreamingState.hpp"

#include <algorithm>

namespace sonavek {

namespace {
// Negative frame or dimension counts clamp to 0.
size_t reservedValues(int64_t frames, int64_t dims) {
  return static_cast<size_t>(std::max<int64_t>(0, frames)) * static_cast<size_t>(std::max<int64_t>(0, dims));
}
}  // namespace

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<size_t>(std::max<int64_t>(0, config.preEncoderDims)), 0.0f) {
  // Reserves a full cache plus one update period, and a full FIFO plus one chunk.
  spkcache.reserve(reservedValues(config.spkcacheLen + config.spkcacheUpdatePeriod, config.preEncoderDims));
  fifo.reserve(reservedValues(config.fifoLen + config.chunkLen, config.preEncoderDims));
}

void SortformerStreamingState::cleanup() {
  spkcache = {};
  fifo = {};
  meanSilenceEmbedding = {};
  spkcacheLength = 0;
  fifoLength = 0;
  silenceFrameCount = 0;
  spkcachePreds.reset();
  fifoPreds.reset();
}

}  // namespace sonavek
