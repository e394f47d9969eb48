/*
 * Copies only the requested samples that exist: a negative offset is read as 0, and the count is
 * cut at the source's end.
 */
#include "Sonavek/Shared/Audio/AudioSampleSource.hpp"

#include <algorithm>
#include <cstring>

namespace sonavek::detail {

void copyClamped(const float* source, int64_t sampleCount, float* destination, int64_t offset, int64_t count) {
  if (count < 1 || sampleCount <= 0) return;
  offset = std::max<int64_t>(offset, 0);
  if (offset >= sampleCount) return;
  // For example, with 10 samples, offset 8 and count 5, n is 2.
  const int64_t n = std::min(count, sampleCount - offset);
  std::memcpy(destination, source + offset, static_cast<size_t>(n) * sizeof(float));
}

}  // namespace sonavek::detail
