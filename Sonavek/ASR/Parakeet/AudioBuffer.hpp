#pragma once

#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

namespace sonavek {

/// A ring buffer of samples whose operations run one at a time. The package
/// declares it for streaming use; nothing in the system creates one.
class AudioBuffer {
 public:
  explicit AudioBuffer(int capacity);

  /// Appends `samples`; throws `ASRError.processingFailed` ("Audio buffer
  /// overflow: ...") and appends nothing when they do not fit.
  void append(const std::vector<float>& samples);
  /// The next `size` samples (consumed), or absent when fewer are held.
  std::optional<std::vector<float>> getChunk(int size);
  /// Like `getChunk`, but with `allowPartial` hands out what is held (if
  /// anything) when fewer than `requestedSize` samples are available.
  std::optional<std::vector<float>> getChunkWithPartial(int requestedSize, bool allowPartial);
  /// Every held sample, not consumed.
  std::vector<float> peekAvailable() const;
  int availableSamples() const;
  void clear();
  /// The share of the capacity in use, 0 to 1.
  float utilization() const;

 private:
  struct ChunkInfo {
    int startSample = 0;
    int endSample = 0;
    std::chrono::system_clock::time_point timestamp;
  };

  std::vector<float> takeLocked(int n);

  AppLogger logger{"AudioBuffer"};
  mutable std::mutex m_;
  std::vector<float> buffer;
  int capacity = 0;
  int writePosition = 0;
  int readPosition = 0;
  int count = 0;
  std::vector<ChunkInfo> processedChunks;
  int consumedSamples = 0;
};

}  // namespace sonavek
