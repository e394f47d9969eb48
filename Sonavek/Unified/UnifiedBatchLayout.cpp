#include "Sonavek/Unified/UnifiedBatchLayout.hpp"

#include <algorithm>

namespace sonavek {

int64_t UnifiedBatchLayout::overlapSamples() const {
  return config.frameSamples * (std::min(windowSamples() / 2, 2 * config.sampleRate) / config.frameSamples);
}

std::vector<int64_t> UnifiedBatchLayout::chunkStarts(int64_t totalSamples) const {
  std::vector<int64_t> starts;
  if (totalSamples < 1) return starts;
  starts.push_back(0);
  const int64_t stride = strideSamples();
  const int64_t overlap = overlapSamples();
  // A stride of 0 or less would never move on: one window then.
  if (stride <= 0) return starts;
  for (int64_t start = stride; start + overlap < totalSamples; start += stride) starts.push_back(start);
  return starts;
}

}  // namespace sonavek
