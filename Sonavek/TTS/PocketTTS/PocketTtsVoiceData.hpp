#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sonavek {

/// The transformer's key-value cache after a shipped voice was prefilled.
struct PocketTtsVoiceCacheSnapshot {
  struct LayerCache {
    /// The cache tensor [2, 1, S, 16, 64] in row-major order: S × 1024 keys,
    /// then S × 1024 values (as many values as the tensor's bytes hold).
    std::vector<float> cache;
    /// The position reached when the voice was prefilled.
    std::int64_t offset = 0;
    bool operator==(const LayerCache&) const = default;
  };
  std::vector<LayerCache> layers;  ///< in layer order 0, 1, 2, ...
  std::int64_t cacheSeqLen = 0;    ///< S, the number of cached positions
  bool operator==(const PocketTtsVoiceCacheSnapshot&) const = default;
};

/// A voice: conditioning rows (a cloned voice) or a cache snapshot (a shipped voice).
struct PocketTtsVoiceData {
  std::vector<float> audioPrompt;  ///< promptLength rows of 1024 values; empty for a shipped voice
  int promptLength = 0;
  std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;
  bool operator==(const PocketTtsVoiceData&) const = default;
};

}  // namespace sonavek
