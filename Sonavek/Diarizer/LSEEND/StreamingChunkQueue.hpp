#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonavek {

/// Floats served as overlapping windows of a fixed length that advance by a
/// fixed step; windows are views into the buffer, which is compacted only
/// when an append would outgrow its capacity. Not locked.
struct StreamingChunkQueue {
  int64_t stride = 1;             ///< floats per item
  int64_t contextFloats = 0;      ///< overlap of consecutive windows
  int64_t chunkFloats = 0;        ///< step between windows
  int64_t paddedChunkFloats = 0;  ///< window length
  int64_t leftContextFloats = 0;
  int64_t head = 0;               ///< first unconsumed float
  std::vector<float> buffer;

  /// Counts in items; the buffer starts with the left context's zeros.
  StreamingChunkQueue(int64_t chunkLength, int64_t leftContext, int64_t rightContext, int64_t stride);

  void append(std::span<const float> values);
  void append(float value, int64_t count);

  int64_t count() const { return static_cast<int64_t>(buffer.size()); }
  int64_t readyChunks() const;
  int64_t unreadFloats() const { return count() - head; }
  bool isEmpty() const { return buffer.empty(); }
  bool hasChunk() const { return count() - head >= paddedChunkFloats; }

  /// The next window (valid until the next append); the head moves one step.
  std::optional<std::span<const float>> popNextChunk();
  /// Every whole window at once: k steps plus the context.
  std::optional<std::span<const float>> popAllChunks();
  /// Back to the left context's zeros (capacity kept).
  void reset();

  bool operator==(const StreamingChunkQueue& other) const {
    return stride == other.stride && contextFloats == other.contextFloats && chunkFloats == other.chunkFloats &&
           head == other.head && buffer == other.buffer;
  }

 private:
  void makeRoom(size_t adding);
};

}  // namespace sonavek
