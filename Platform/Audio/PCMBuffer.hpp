#pragma once

#include "Platform/Audio/AudioFormat.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform::audio {

/// A block of linear PCM audio in one `AudioFormat`, with room for
/// `frameCapacity()` frames of which the first `frameLength()` are valid.
///
/// Non-interleaved buffers keep one block per channel; interleaved buffers
/// keep one block in which channel c of frame i is element i × channels + c.
class PCMBuffer {
 public:
  /// Throws `std::invalid_argument` for an invalid format, `std::bad_alloc`
  /// when the storage cannot be had.
  PCMBuffer(const AudioFormat& format, uint32_t frameCapacity);
  /// The same, with no buffer instead of an exception.
  static std::optional<PCMBuffer> make(const AudioFormat& format, uint32_t frameCapacity);

  const AudioFormat& format() const { return format_; }
  uint32_t frameCapacity() const { return capacity_; }
  uint32_t frameLength() const { return length_; }
  /// Sets the number of valid frames; throws `std::out_of_range` past the capacity.
  void setFrameLength(uint32_t frames);

  /// Separate blocks: the channel count when non-interleaved, else 1.
  uint32_t bufferCount() const { return format_.interleaved ? 1 : format_.channelCount; }
  /// Elements between two frames of one channel: the channel count when
  /// interleaved, else 1.
  size_t stride() const { return format_.interleaved ? format_.channelCount : 1; }

  /// The first sample of `channel` (untyped); null past the last channel.
  void* channelData(uint32_t channel);
  const void* channelData(uint32_t channel) const;

  /// Typed views of `channel`: null unless the buffer holds that sample type.
  float* floatChannelData(uint32_t channel) { return typed<float>(SampleType::float32, channel); }
  const float* floatChannelData(uint32_t channel) const {
    return const_cast<PCMBuffer*>(this)->floatChannelData(channel);
  }
  int16_t* int16ChannelData(uint32_t channel) { return typed<int16_t>(SampleType::int16, channel); }
  int32_t* int32ChannelData(uint32_t channel) { return typed<int32_t>(SampleType::int32, channel); }
  double* doubleChannelData(uint32_t channel) { return typed<double>(SampleType::float64, channel); }

  /// Bytes of one block (all channels when interleaved) at full capacity.
  size_t bytesPerBuffer() const { return blockBytes_; }

 private:
  template <typename T>
  T* typed(SampleType type, uint32_t channel) {
    if (format_.sampleType != type) return nullptr;
    return static_cast<T*>(channelData(channel));
  }

  AudioFormat format_;
  uint32_t capacity_ = 0;
  uint32_t length_ = 0;
  size_t blockBytes_ = 0;
  std::vector<double> storage_;  // doubles keep every sample type aligned
};

/// Reads sample `frame` of `channel` as a float whatever the sample type
/// (integers scaled to −1…1).
float sampleAsFloat(const PCMBuffer& buffer, uint32_t channel, uint32_t frame);

}  // namespace platform::audio
