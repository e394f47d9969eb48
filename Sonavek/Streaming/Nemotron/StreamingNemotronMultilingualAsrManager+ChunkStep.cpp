#include "Sonavek/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"

namespace sonavek {

// The decoding of a chunk (voice gate, cached mel and encoder, the greedy
// and speculative decode paths, prefetch of the next chunk) is not built
// yet: a chunk reaches the models' preconditions and is counted, then fails
// so that its samples stay pending.
void StreamingNemotronMultilingualAsrManager::processChunk(std::span<const float> /*chunk*/,
                                                           std::optional<std::span<const float>> /*next*/) {
  std::lock_guard lock(actor_);
  if (!melExtractor_ || !encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_ ||
      !tokenizer_) {
    throw ASRError::notInitialized();
  }
  chunkCount_ += 1;
  throw ASRError::processingFailed("Multilingual chunk decoding is not available in this build");
}

}  // namespace sonavek
