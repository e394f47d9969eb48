/*
 * Moves PCM frames between a raw sample buffer and a PCMBuffer in both directions. copyPCMData
 * checks the buffer's description against the destination format, then the frame range, then the
 * byte count, before copying a slice of each block. from builds a description from a PCMBuffer's
 * format and packs its valid frames into blocks laid end to end. Both use the same layout: one
 * block per channel when non-interleaved and one block when interleaved, each numSamples frames
 * long.
 */
#include "Platform/Audio/SampleBuffer.hpp"

#include <cstring>

namespace platform::audio {

int32_t SampleBuffer::copyPCMData(int64_t offset, int64_t frames, PCMBuffer& destination) const {
  if (!formatDescription || !formatDescription->streamDescription) return errorInvalidFormat;
  const auto format = formatDescription->streamDescription->pcmFormat();
  if (!format || destination.format() != *format) return errorInvalidFormat;
  // The range test is written as frames > numSamples - offset so that offset + frames is never
  // computed and cannot overflow; e.g. numSamples 100, offset 90, frames 20 fails because 20 > 10.
  if (offset < 0 || frames < 0 || offset > numSamples || frames > numSamples - offset) return errorDataMissing;
  if (frames > destination.frameCapacity()) return errorArrayTooSmall;
  const size_t sample = bytesPerSample(format->sampleType);
  // frameBytes is the size of one frame within one block: interleaved int16 stereo gives 2 × 2 = 4
  // bytes, non-interleaved gives 2 bytes per block.
  const size_t frameBytes = sample * (format->interleaved ? format->channelCount : 1);
  const size_t blocks = format->interleaved ? 1 : format->channelCount;
  // The declared frame count is outside input: a size that overflows cannot
  // be backed by the bytes held.
  size_t blockBytes = 0, needed = 0;
  // The blocks sit end to end, each numSamples frames long, so the bytes needed are frameBytes ×
  // numSamples × blocks; fewer bytes held counts as missing data.
  if (__builtin_mul_overflow(frameBytes, static_cast<size_t>(numSamples), &blockBytes) ||
      __builtin_mul_overflow(blockBytes, blocks, &needed) || data.size() < needed) {
    return errorDataMissing;
  }
  for (size_t b = 0; b < blocks; ++b) {
    // Source block b goes into destination channel b, and the single interleaved block goes into
    // channel 0's storage; the frame offset becomes a byte offset within the block.
    std::memcpy(destination.channelData(static_cast<uint32_t>(format->interleaved ? 0 : b)),
                data.data() + b * blockBytes + static_cast<size_t>(offset) * frameBytes,
                static_cast<size_t>(frames) * frameBytes);
  }
  return noErr;
}

SampleBuffer SampleBuffer::from(const PCMBuffer& buffer) {
  const AudioFormat& f = buffer.format();
  StreamDescription d;
  d.sampleRate = f.sampleRate;
  d.isFloat = f.sampleType == SampleType::float32 || f.sampleType == SampleType::float64;
  // The width in bits follows from the sample size, e.g. 32 for float32 and 16 for int16.
  d.bitsPerChannel = static_cast<uint32_t>(bytesPerSample(f.sampleType) * 8);
  d.channelsPerFrame = f.channelCount;
  d.nonInterleaved = !f.interleaved;
  SampleBuffer out;
  out.formatDescription = FormatDescription{d};
  out.numSamples = buffer.frameLength();
  const size_t frameBytes = bytesPerSample(f.sampleType) * (f.interleaved ? f.channelCount : 1);
  // Only the first frameLength frames are packed, so each block here is frameLength long, matching
  // numSamples above, not the capacity.
  const size_t blockBytes = frameBytes * buffer.frameLength();
  out.data.resize(blockBytes * buffer.bufferCount());
  for (uint32_t b = 0; b < buffer.bufferCount(); ++b) {
    // Each block lands at b × blockBytes, the layout copyPCMData reads.
    std::memcpy(out.data.data() + b * blockBytes, buffer.channelData(b), blockBytes);
  }
  return out;
}

}  // namespace platform::audio
