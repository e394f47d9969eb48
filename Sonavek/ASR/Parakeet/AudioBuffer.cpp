/*
 * A fixed-capacity ring buffer of float samples: appends add at writePosition and takes remove
 * from readPosition, both wrapping modulo capacity. count holds the number of samples between the
 * two positions. Every public method locks the same mutex. Each take records its consumed sample
 * range and time in processedChunks.
 */
#include "Sonavek/ASR/Parakeet/AudioBuffer.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"

#include <algorithm>
#include <string>

namespace sonavek {

AudioBuffer::AudioBuffer(int capacity)
    : buffer(static_cast<size_t>(std::max(capacity, 0)), 0.0f), capacity(std::max(capacity, 0)) {}

void AudioBuffer::append(const std::vector<float>& samples) {
  std::lock_guard lock(m_);
  const int n = static_cast<int>(samples.size());
  // All or nothing: when the samples exceed the free space, nothing is written. For example, with
  // capacity 10 and count 7, appending 4 samples throws and appending 3 fills the buffer.
  if (n > capacity - count) {
    throw ASRError::processingFailed("Audio buffer overflow: " + std::to_string(n) +
                                     " samples do not fit in " + std::to_string(capacity - count));
  }
  for (float s : samples) {
    buffer[static_cast<size_t>(writePosition)] = s;
    writePosition = (writePosition + 1) % capacity;
  }
  count += n;
}

// The caller must hold m_ and ensure that n is at most count.
std::vector<float> AudioBuffer::takeLocked(int n) {
  std::vector<float> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    out.push_back(buffer[static_cast<size_t>(readPosition)]);
    readPosition = (readPosition + 1) % capacity;
  }
  count -= n;
  // Ranges are cumulative offsets since construction. clear does not reset consumedSamples, so the
  // offsets keep growing across clears.
  processedChunks.push_back({consumedSamples, consumedSamples + n, std::chrono::system_clock::now()});
  consumedSamples += n;
  return out;
}

std::optional<std::vector<float>> AudioBuffer::getChunk(int size) {
  return getChunkWithPartial(size, false);
}

std::optional<std::vector<float>> AudioBuffer::getChunkWithPartial(int requestedSize,
                                                                   bool allowPartial) {
  std::lock_guard lock(m_);
  if (requestedSize <= 0) return std::nullopt;
  if (count >= requestedSize) return takeLocked(requestedSize);
  // A partial take returns every sample held.
  if (allowPartial && count > 0) return takeLocked(count);
  return std::nullopt;
}

std::vector<float> AudioBuffer::peekAvailable() const {
  std::lock_guard lock(m_);
  std::vector<float> out;
  out.reserve(static_cast<size_t>(count));
  // Copies the samples without advancing readPosition, so a later take still returns them.
  for (int i = 0; i < count; ++i) out.push_back(buffer[static_cast<size_t>((readPosition + i) % capacity)]);
  return out;
}

int AudioBuffer::availableSamples() const {
  std::lock_guard lock(m_);
  return count;
}

void AudioBuffer::clear() {
  std::lock_guard lock(m_);
  writePosition = readPosition = count = 0;
  processedChunks.clear();
}

float AudioBuffer::utilization() const {
  std::lock_guard lock(m_);
  return capacity > 0 ? static_cast<float>(count) / static_cast<float>(capacity) : 0.0f;
}

}  // namespace sonavek
