#pragma once

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Audio/SampleBuffer.hpp"
#include "Platform/Core/Error.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

namespace sonavek {

/// How consecutive chunks are cut from the stream.
enum class AudioStreamChunkingStrategy {
  /// Chunks start at the oldest buffered sample and advance by exactly the
  /// skip: while the buffer does not overflow, every sample becomes part of a chunk.
  useFixedSkip,
  /// Each chunk is the newest audio; after a full chunk only its overlap
  /// stays, so older audio that was never part of a chunk is skipped.
  useMostRecent,
};

/// How the first chunks are formed.
enum class AudioStreamStartupStrategy {
  /// As if chunk − skip samples of silence ending at the start time had
  /// been written: the first full chunk comes after one skip of audio.
  startSilent,
  /// The first chunk is one skip long, each next one a skip longer, up to a full chunk.
  rampUpChunkSize,
  /// Nothing is handed out until a full chunk has arrived.
  waitForFullChunk,
};

class AudioStreamError : public platform::Error {
 public:
  enum class Case { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };
  explicit AudioStreamError(Case kind);
  Case kind() const { return kind_; }

 private:
  Case kind_;
};

/// The priority of a detached chunk delivery. Deliveries run on the
/// process's shared background executor; the priority is kept for callers
/// that distinguish them but does not reorder the work.
enum class TaskPriority { background, utility, low, medium, userInitiated, high };

/// Cuts a live stream of audio blocks of any size into fixed-length,
/// possibly overlapping chunks on a timeline.
///
/// Timed blocks are placed on the stream's timeline so that their last
/// sample ends at the given time (gaps become silence, overlaps overwrite).
/// Chunks are pushed to a bound callback on the writer's thread, or to a
/// detached task per chunk with the asynchronous binds, or pulled. Any
/// thread may write, read or bind; a callback may call back into the stream.
class AudioStream {
 public:
  using Callback = std::function<void(const std::vector<float>& chunk, double chunkStartTime)>;
  using AsyncCallback = std::function<void(std::vector<float> chunk, double chunkStartTime)>;

  /// `chunkSkip` absent: equal to the duration (no overlap). Buffer capacity
  /// absent: chunk duration + skip. Throws `AudioStreamError` for invalid sizes.
  AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
              AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
              double sampleRate, std::optional<double> bufferCapacitySeconds = std::nullopt);

  /// Binds a callback run on the writer's thread, replacing any bound
  /// before; what it throws reaches the writer.
  void bind(Callback callback);
  /// The same, with each chunk copied into `Container` first.
  template <typename Container>
  void bind(std::function<void(Container, double)> callback) {
    bind(Callback([callback = std::move(callback)](const std::vector<float>& chunk, double start) {
      callback(Container(chunk.begin(), chunk.end()), start);
    }));
  }
  /// Binds an asynchronous callback: each chunk goes to a new detached task
  /// that runs it; the writer does not wait, and its failures go nowhere.
  void bind(TaskPriority priority, AsyncCallback callback);
  template <typename Container>
  void bind(TaskPriority priority, std::function<void(Container, double)> callback) {
    bind(priority, AsyncCallback([callback = std::move(callback)](std::vector<float> chunk, double start) {
      callback(Container(chunk.begin(), chunk.end()), start);
    }));
  }
  void unbind();

  /// Appends a block (placed at `atTime` when given) and delivers every
  /// chunk that became available to the bound callback. A time that is not a
  /// finite number of samples within 2^62 places nothing: the block is appended.
  void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
  /// Converts the buffer to mono at the stream's rate first.
  void write(const platform::audio::PCMBuffer& buffer, std::optional<double> atTime = std::nullopt);
  void write(const platform::audio::SampleBuffer& sampleBuffer, std::optional<double> atTime = std::nullopt);

  /// The next chunk and its start time, if one is available.
  std::optional<std::pair<std::vector<float>, double>> readChunkIfAvailable();
  /// Calls `body` with the next chunk (as `Container`) and its start time
  /// and returns its result, or nothing when no chunk is available.
  template <typename Container, typename Body>
  auto withChunkIfAvailable(Body&& body) -> std::optional<decltype(body(std::declval<Container>(), 0.0))> {
    auto chunk = readChunkIfAvailable();
    if (!chunk) return std::nullopt;
    return body(Container(chunk->first.begin(), chunk->first.end()), chunk->second);
  }

  double sampleRate() const { return sampleRate_; }
  double chunkDuration() const { return chunkDuration_; }
  double chunkSkip() const { return chunkSkip_; }
  int64_t chunkSize() const { return chunkSize_; }
  int64_t skipSize() const { return skipSize_; }
  AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
  double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
  int64_t overlapSize() const { return chunkSize_ - skipSize_; }
  bool hasNewChunk() const;

 private:
  struct Delivery;
  void placeLocked(int64_t n, double atTime);
  void appendLocked(const float* samples, int64_t k, int64_t cap, int64_t shiftTarget);
  void dropLocked(int64_t d);
  std::optional<std::pair<std::vector<float>, double>> takeChunk();
  std::shared_ptr<const Delivery> currentDelivery() const;

  const double sampleRate_;
  const double chunkDuration_;
  const double chunkSkip_;
  const int64_t chunkSize_;
  const int64_t skipSize_;
  const AudioStreamChunkingStrategy chunkingStrategy_;
  const AudioConverter converter_;

  mutable std::shared_mutex mutex_;
  int64_t writeIndex_ = 0;
  std::shared_ptr<const Delivery> callback_;
  int64_t temporaryChunkSize_ = 0;
  double bufferStartTime_ = 0;
  std::vector<float> buffer_;
};

}  // namespace sonavek
