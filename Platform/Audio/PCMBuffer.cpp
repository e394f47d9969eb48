/*
 * Holds PCM frames in one zeroed vector of doubles, sized from the format with overflow checks,
 * and hands out per-channel pointers into it. Interleaved formats keep all channels in one block,
 * stepping by the sample size. Planar formats keep one block per channel, blockBytes_ apart.
 * sampleAsFloat reads any sample type as a float scaled to about -1 to 1.
 */
#include "Platform/Audio/PCMBuffer.hpp"

#include <cstdint>
#include <new>
#include <stdexcept>

namespace platform::audio {

PCMBuffer::PCMBuffer(const AudioFormat& format, uint32_t frameCapacity)
    : format_(format), capacity_(frameCapacity) {
  if (!format.isValid()) throw std::invalid_argument("PCM buffer needs a valid format");
  // Channel counts come from outside (file headers, sample buffers): a size
  // that does not fit in memory must fail, not wrap to a small allocation.
  size_t perFrame = 0, total = 0;
  // perFrame is the sample size times the channels in one block (all of them when interleaved, one
  // otherwise), blockBytes_ covers the full capacity, and total covers every block; any product
  // that overflows size_t throws bad_alloc.
  if (__builtin_mul_overflow(bytesPerSample(format.sampleType), format.interleaved ? format.channelCount : 1u,
                             &perFrame) ||
      __builtin_mul_overflow(perFrame, static_cast<size_t>(frameCapacity), &blockBytes_) ||
      __builtin_mul_overflow(blockBytes_, static_cast<size_t>(bufferCount()), &total) ||
      total > SIZE_MAX - sizeof(double)) {
    throw std::bad_alloc();
  }
  // Rounded up to whole doubles, which also aligns double samples: 4002 bytes give 501 doubles.
  storage_.assign((total + sizeof(double) - 1) / sizeof(double), 0.0);
}

std::optional<PCMBuffer> PCMBuffer::make(const AudioFormat& format, uint32_t frameCapacity) {
  if (!format.isValid()) return std::nullopt;
  // Allocation failures become none: bad_alloc from the size checks or the vector, and
  // length_error from a vector request above its maximum size.
  try {
    return PCMBuffer(format, frameCapacity);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

void PCMBuffer::setFrameLength(uint32_t frames) {
  if (frames > capacity_) throw std::out_of_range("frame length exceeds the buffer's capacity");
  length_ = frames;
}

void* PCMBuffer::channelData(uint32_t channel) {
  // An out-of-range channel gives null rather than a pointer past the storage.
  if (channel >= format_.channelCount) return nullptr;
  auto* base = reinterpret_cast<std::byte*>(storage_.data());
  if (format_.interleaved) return base + channel * bytesPerSample(format_.sampleType);
  return base + channel * blockBytes_;
}

const void* PCMBuffer::channelData(uint32_t channel) const {
  return const_cast<PCMBuffer*>(this)->channelData(channel);
}

float sampleAsFloat(const PCMBuffer& buffer, uint32_t channel, uint32_t frame) {
  const void* base = buffer.channelData(channel);
  const size_t i = frame * buffer.stride();
  switch (buffer.format().sampleType) {
    case SampleType::float32: return static_cast<const float*>(base)[i];
    case SampleType::float64: return static_cast<float>(static_cast<const double*>(base)[i]);
    // Scales by 1/32768, so -32768 reads as -1.0 and 32767 as just under 1.0.
    case SampleType::int16: return static_cast<const int16_t*>(base)[i] * (1.0f / 32768.0f);
    case SampleType::int32: return static_cast<float>(static_cast<const int32_t*>(base)[i] * (1.0 / 2147483648.0));
  }
  // Reached only for a sample type outside the four handled above.
  return 0;
}

}  // namespace platform::audio
