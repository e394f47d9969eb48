#pragma once

#include <cstdint>
#include <vector>

namespace parlowen {

/// Turns captured audio buffers of any channel count, sample format and rate
/// into 16-bit mono samples at a target rate, by taking the frame at or
/// before each output position (no filtering). The caller owns the cursor,
/// the position in frames of the next buffer where the next sample is taken,
/// so consecutive buffers form one stream.
namespace MonoPCM16Downsampler {

/// A view of one captured buffer, as the capture layer hands it over.
struct Buffer {
  enum class SampleFormat { int16, float32, other };
  SampleFormat format = SampleFormat::float32;
  double sampleRate = 0;
  uint32_t frameCount = 0;
  uint32_t channelCount = 0;
  bool interleaved = false;
  /// Interleaved: one block of frameCount × channelCount samples. Otherwise
  /// one block of frameCount samples per channel. Elements are `int16_t` or
  /// `float` by `format`; empty when the buffer carries no data.
  std::vector<const void*> channelData;
};

/// The 16-bit samples of `buffer` at `outputSampleRate`; advances `cursor`.
std::vector<int16_t> samples(const Buffer& buffer, double outputSampleRate, double& cursor);

}  // namespace MonoPCM16Downsampler

}  // namespace parlowen
