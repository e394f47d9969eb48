/*
 * Buffers streamed floats and hands them out as overlapping windows for chunked processing. append
 * grows the buffer. popNextChunk or popAllChunks returns a view starting at head and advances head
 * by whole steps. makeRoom drops the consumed prefix only when an append would exceed capacity,
 * which is why a view stays valid only until the next append. Worked sizes: chunkLength 4,
 * leftContext 2, rightContext 1 and stride 2 give a step of 8, an overlap of 6, a window of 14
 * floats and 4 leading zeros.
 */
#include "Sonavek/Diarizer/LSEEND/StreamingChunkQueue.hpp"

#include <algorithm>

namespace sonavek {

StreamingChunkQueue::StreamingChunkQueue(int64_t chunkLength, int64_t leftContext, int64_t rightContext,
                                         int64_t stride)
    : stride(stride),
      contextFloats((leftContext + rightContext) * stride),
      chunkFloats(chunkLength * stride),
      paddedChunkFloats(chunkLength * stride + (leftContext + rightContext) * stride),
      leftContextFloats(leftContext * stride) {
  // Reserves room for two windows up front, so steady streaming rarely reallocates.
  buffer.reserve(static_cast<size_t>(2 * paddedChunkFloats));
  buffer.assign(static_cast<size_t>(leftContextFloats), 0.0f);
}

void StreamingChunkQueue::makeRoom(size_t adding) {
  // When nothing has been consumed there is nothing to drop, so growth is left to the vector.
  if (buffer.size() + adding <= buffer.capacity() || head == 0) return;
  buffer.erase(buffer.begin(), buffer.begin() + head);
  head = 0;
}

void StreamingChunkQueue::append(std::span<const float> values) {
  makeRoom(values.size());
  buffer.insert(buffer.end(), values.begin(), values.end());
}

void StreamingChunkQueue::append(float value, int64_t n) {
  if (n <= 0) return;
  makeRoom(static_cast<size_t>(n));
  buffer.insert(buffer.end(), static_cast<size_t>(n), value);
}

int64_t StreamingChunkQueue::readyChunks() const {
  if (chunkFloats <= 0) return 0;
  // After the 4 leading zeros plus 16 appended floats, (20 − 0 − 6) / 8 = 1 window is ready.
  return std::max<int64_t>(0, (count() - head - contextFloats) / chunkFloats);
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
  // Continuing the example, the first pop returns floats [0, 14) and moves head to 8; the 12
  // floats left are fewer than 14, so the next pop returns nothing.
  if (count() - head < paddedChunkFloats) return std::nullopt;
  std::span<const float> window(buffer.data() + head, static_cast<size_t>(paddedChunkFloats));
  head += chunkFloats;
  return window;
}

std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
  if (count() - head < paddedChunkFloats || chunkFloats <= 0) return std::nullopt;
  // With 30 unread floats, k = (30 − 6) / 8 = 3, the window spans 3 × 8 + 6 = 30 floats and head
  // moves 24, keeping the last 6 as context for the next window.
  const int64_t k = (count() - head - contextFloats) / chunkFloats;
  std::span<const float> window(buffer.data() + head, static_cast<size_t>(k * chunkFloats + contextFloats));
  head += k * chunkFloats;
  return window;
}

void StreamingChunkQueue::reset() {
  head = 0;
  // clear keeps the capacity reserved at construction.
  buffer.clear();
  buffer.insert(buffer.end(), static_cast<size_t>(leftContextFloats), 0.0f);
}

}  // namespace sonavek
