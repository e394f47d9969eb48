#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform::audio {

/// How one sample of one channel is stored.
enum class SampleType { float32, float64, int16, int32 };

/// Bytes of one sample of `type`.
size_t bytesPerSample(SampleType type);
const char* name(SampleType type);

/// The layout of linear PCM audio: rate, channels, sample type and whether the
/// channels of a frame lie next to each other (interleaved) or each channel
/// has its own block (non-interleaved).
struct AudioFormat {
  double sampleRate = 0;
  uint32_t channelCount = 0;
  SampleType sampleType = SampleType::float32;
  bool interleaved = false;

  /// 32-bit float, non-interleaved: the form audio is processed in.
  static AudioFormat standard(double sampleRate, uint32_t channels) {
    return AudioFormat{sampleRate, channels, SampleType::float32, false};
  }
  /// A usable format: a finite positive rate and at least one channel.
  bool isValid() const;
  /// A short text for diagnostics, e.g. "<2 ch, 44100 Hz, Float32, non-interleaved>".
  std::string description() const;

  bool operator==(const AudioFormat&) const = default;
};

/// The stream description carried by a sample buffer: how its raw bytes are
/// laid out, as a capture or file API reports it.
struct StreamDescription {
  double sampleRate = 0;
  bool isFloat = true;
  uint32_t bitsPerChannel = 32;
  uint32_t channelsPerFrame = 1;
  bool nonInterleaved = false;

  /// The PCM format of these bytes; none for a layout we cannot process
  /// (unsupported sample width, no channels, no usable rate).
  std::optional<AudioFormat> pcmFormat() const;
};

}  // namespace platform::audio
