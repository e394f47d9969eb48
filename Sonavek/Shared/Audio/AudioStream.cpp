/*
 * Collects incoming audio in a fixed-capacity sample buffer placed on a timeline (buffer start
 * time plus index divided by sample rate), and cuts it into chunks of chunkSize_ samples. write
 * appends, optionally aligned to a time, then drains every complete chunk through takeChunk and
 * hands it to the bound Delivery. The constructor's startup strategy sets the first write position
 * and chunk size. A shared mutex guards the buffer state, but callbacks run without it held, and
 * the delivery is fetched again after each chunk so an unbind stops delivery partway.
 */
#include "Sonavek/Shared/Audio/AudioStream.hpp"

#include "Platform/Core/Executor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace sonavek {

namespace {

// Gives each case the identifier passed to platform::Error.
const char* streamCaseName(AudioStreamError::Case kind) {
  switch (kind) {
    case AudioStreamError::Case::bufferTooSmall: return "bufferTooSmall";
    case AudioStreamError::Case::invalidChunkSkip: return "invalidChunkSkip";
    case AudioStreamError::Case::invalidChunkDuration: return "invalidChunkDuration";
  }
  return "";
}

/// The nearest integer, halves away from zero.
int64_t nearest(double v) { return static_cast<int64_t>(std::llround(v)); }

}  // namespace

AudioStreamError::AudioStreamError(Case kind)
    : platform::Error(streamCaseName(kind), "The operation couldn’t be completed. (Sonavek.AudioStreamError error " +
                                          std::to_string(static_cast<int>(kind)) + ".)"),
      kind_(kind) {}

// A synchronous callback runs on the writing thread before write returns. An asynchronous one is
// posted to the shared executor.
struct AudioStream::Delivery {
  Callback sync;
  AsyncCallback async;
  TaskPriority priority = TaskPriority::medium;

  void deliver(std::vector<float> chunk, double start) const {
    // When a synchronous callback is set, it takes precedence over the asynchronous one.
    if (sync) {
      sync(chunk, start);
      return;
    }
    // The task owns its copy of the callback and the moved chunk, so it does not depend on the
    // stream after posting.
    platform::Executor::shared().post([callback = async, chunk = std::move(chunk), start]() mutable {
      try {
        callback(std::move(chunk), start);
      } catch (...) {
        // An asynchronous consumer has no way to report back to the stream.
      }
    });
  }
};

// Sizes are rounded to whole samples. For example, chunkDuration 1 s with no skip at 16000 Hz
// gives chunkSize_ and skipSize_ of 16000 and a default capacity of 32000.
AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkSize_(nearest(chunkDuration * sampleRate)),
      skipSize_(nearest(chunkSkip_ * sampleRate)),
      chunkingStrategy_(chunkingStrategy),
      converter_(sampleRate, false) {
  if (chunkSize_ < 1) throw AudioStreamError(AudioStreamError::Case::invalidChunkDuration);
  // A skip larger than the chunk would lose samples between chunks, so it is rejected.
  if (skipSize_ < 1 || skipSize_ > chunkSize_) throw AudioStreamError(AudioStreamError::Case::invalidChunkSkip);
  const int64_t capacity = nearest(sampleRate * bufferCapacitySeconds.value_or(chunkDuration + chunkSkip_));
  if (capacity < chunkSize_) throw AudioStreamError(AudioStreamError::Case::bufferTooSmall);
  buffer_.assign(static_cast<size_t>(capacity), 0.0f);

  switch (startupStrategy) {
    case AudioStreamStartupStrategy::startSilent:
      // The buffer starts as zeros, so the first chunk is due after skipSize_ real samples. For
      // example, a 1 s chunk with a 0.25 s skip at 16000 Hz starts writing at 12000, and the start
      // time moves back 0.75 s so timestamps still match the audio.
      writeIndex_ = chunkSize_ - skipSize_;
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = streamStartTime - (chunkDuration - chunkSkip_);
      break;
    case AudioStreamStartupStrategy::rampUpChunkSize:
      writeIndex_ = 0;
      // The first chunk is skipSize_ long; each one after grows by skipSize_ until it reaches
      // chunkSize_.
      temporaryChunkSize_ = skipSize_;
      bufferStartTime_ = streamStartTime;
      break;
    case AudioStreamStartupStrategy::waitForFullChunk:
      writeIndex_ = 0;
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = streamStartTime;
      break;
  }
}

// Replaces any earlier binding. Delivery already in progress keeps the object it fetched.
void AudioStream::bind(Callback callback) {
  auto d = std::make_shared<Delivery>();
  d->sync = std::move(callback);
  std::unique_lock lock(mutex_);
  callback_ = std::move(d);
}

void AudioStream::bind(TaskPriority priority, AsyncCallback callback) {
  auto d = std::make_shared<Delivery>();
  d->async = std::move(callback);
  d->priority = priority;
  std::unique_lock lock(mutex_);
  callback_ = std::move(d);
}

void AudioStream::unbind() {
  std::unique_lock lock(mutex_);
  callback_.reset();
}

// Returning a shared_ptr keeps the delivery alive through a callback even if unbind runs
// meanwhile.
std::shared_ptr<const AudioStream::Delivery> AudioStream::currentDelivery() const {
  std::shared_lock lock(mutex_);
  return callback_;
}

bool AudioStream::hasNewChunk() const {
  std::shared_lock lock(mutex_);
  return writeIndex_ >= temporaryChunkSize_;
}

void AudioStream::write(const platform::audio::PCMBuffer& buffer, std::optional<double> atTime) {
  const std::vector<float> samples = converter_.resampleBuffer(buffer);
  write(std::span<const float>(samples), atTime);
}

void AudioStream::write(const platform::audio::SampleBuffer& sampleBuffer, std::optional<double> atTime) {
  const std::vector<float> samples = converter_.resampleSampleBuffer(sampleBuffer);
  write(std::span<const float>(samples), atTime);
}

// An empty input does nothing: no placement and no delivery.
void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
  const auto n = static_cast<int64_t>(samples.size());
  if (n == 0) return;
  {
    std::unique_lock lock(mutex_);
    if (atTime) placeLocked(n, *atTime);
    const auto capacity = static_cast<int64_t>(buffer_.size());
    // useFixedSkip keeps as much history as capacity allows. The other strategy shifts so the
    // newest samples end at the current chunk size.
    const int64_t shiftTarget =
        chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip ? capacity : temporaryChunkSize_;
    appendLocked(samples.data(), n, capacity, shiftTarget);
  }
  auto delivery = currentDelivery();
  if (!delivery) return;
  // Drains all complete chunks; hasNewChunk and takeChunk each lock separately, so another reader
  // may take one first.
  while (hasNewChunk()) {
    auto chunk = takeChunk();
    if (!chunk) break;  // another consumer took it
    delivery->deliver(std::move(chunk->first), chunk->second);
    delivery = currentDelivery();
    if (!delivery) return;
  }
}

// Treats `atTime` as the end of the block. For example, at 16000 Hz with the buffer at time 0,
// writeIndex_ 1000, n 500 and atTime 0.1, the target is 1600 and the end is 1500, so 100 zeros go
// in first.
void AudioStream::placeLocked(int64_t n, double atTime) {
  // A time that is not a number, or lies beyond any sample index the
  // timeline can count, has no place on it: the block is simply appended.
  const double targetIndex = std::round(sampleRate_ * atTime);
  // Keeps the cast to int64 in range; a NaN fails this comparison too.
  if (!(std::fabs(targetIndex) < 0x1p62)) return;
  const int64_t end = nearest(bufferStartTime_ * sampleRate_) + writeIndex_ + n;
  const auto target = static_cast<int64_t>(targetIndex);
  const int64_t gap = target - end;
  if (gap > 0) {
    const auto capacity = static_cast<int64_t>(buffer_.size());
    const int64_t shiftBase =
        chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip ? capacity : temporaryChunkSize_;
    // The zeros use a cap and shift target n lower, so the block that follows still fits after
    // them.
    appendLocked(nullptr, gap, capacity - n, shiftBase - n);
  } else if (gap < 0) {
    // A block ending earlier than expected rewinds the write position and overwrites. Rewinding
    // past index 0 moves bufferStartTime_ back instead.
    writeIndex_ += gap;
    if (writeIndex_ < 0) {
      bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
      writeIndex_ = 0;
    }
  }
}

// Appends k samples (zeros when `samples` is null). When the buffer would
// pass `cap`, the oldest samples are dropped so that the block ends at
// `shiftTarget`; samples of the block that would fall before the buffer's
// start are discarded.
void AudioStream::appendLocked(const float* samples, int64_t k, int64_t cap, int64_t shiftTarget) {
  // For example, with cap and shiftTarget 100, writeIndex_ 90 and k 20: 10 samples are dropped,
  // and the block is written at 80 to 100.
  int64_t end = writeIndex_ + k;
  if (end > cap) {
    dropLocked(end - shiftTarget);
    end = shiftTarget;
  }
  // The whole block lands before the buffer's start, so only the (non-positive) position is kept.
  if (end <= 0) {
    writeIndex_ = end;
    return;
  }
  int64_t count = k;
  // After a large drop, only the last `count` samples of the block fall inside the buffer.
  if (writeIndex_ < 0) {
    count = k + writeIndex_;
    writeIndex_ = 0;
  }
  float* dst = buffer_.data() + writeIndex_;
  if (samples != nullptr) {
    std::memcpy(dst, samples + (k - count), static_cast<size_t>(count) * sizeof(float));
  } else {
    std::fill(dst, dst + count, 0.0f);
  }
  writeIndex_ += count;
}

// When d reaches writeIndex_, nothing is moved and the position may go negative. The start time
// always advances by d samples.
void AudioStream::dropLocked(int64_t d) {
  if (d < writeIndex_) {
    std::memmove(buffer_.data(), buffer_.data() + d, static_cast<size_t>(writeIndex_ - d) * sizeof(float));
  }
  writeIndex_ -= d;
  bufferStartTime_ += static_cast<double>(d) / sampleRate_;
}

std::optional<std::pair<std::vector<float>, double>> AudioStream::takeChunk() {
  std::unique_lock lock(mutex_);
  // Checked again under the exclusive lock, because hasNewChunk released its shared lock.
  if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
  const int64_t size = temporaryChunkSize_;
  const bool full = size == chunkSize_;
  if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
    // Takes the oldest samples, stamped with the buffer's start time.
    std::vector<float> chunk(buffer_.begin(), buffer_.begin() + size);
    const double start = bufferStartTime_;
    if (full) {
      dropLocked(skipSize_);
    } else {
      // During ramp-up nothing is dropped. For example, with chunk 16000 and skip 4000, sizes go
      // 4000, 8000, 12000, 16000.
      temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
    }
    return std::make_pair(std::move(chunk), start);
  }
  // This strategy takes the newest `size` samples, stamped with the time of their first sample.
  const int64_t from = writeIndex_ - size;
  std::vector<float> chunk(buffer_.begin() + from, buffer_.begin() + writeIndex_);
  const double start = bufferStartTime_ + static_cast<double>(from) / sampleRate_;
  if (full) {
    // Keeps only the newest overlapSize() samples for the next chunk.
    dropLocked(writeIndex_ - overlapSize());
  } else {
    temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
  }
  return std::make_pair(std::move(chunk), start);
}

// A pull-style alternative to a bound callback, following the same take rules.
std::optional<std::pair<std::vector<float>, double>> AudioStream::readChunkIfAvailable() {
  if (!hasNewChunk()) return std::nullopt;
  return takeChunk();
}

}  // namespace sonavek
