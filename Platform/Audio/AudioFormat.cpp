/*
 * Gives the byte size and name of each sample type, checks and describes an `AudioFormat`, and
 * turns a raw `StreamDescription` into an `AudioFormat` when its float flag and bit width match
 * one of the four sample types.
 */
#include "Platform/Audio/AudioFormat.hpp"

#include "Platform/Core/NumberText.hpp"

#include <cmath>

namespace platform::audio {

size_t bytesPerSample(SampleType type) {
  switch (type) {
    case SampleType::float32: return 4;
    case SampleType::float64: return 8;
    case SampleType::int16: return 2;
    case SampleType::int32: return 4;
  }
  // Reached only for a value outside the enum's four members.
  return 4;
}

const char* name(SampleType type) {
  switch (type) {
    case SampleType::float32: return "Float32";
    case SampleType::float64: return "Float64";
    case SampleType::int16: return "Int16";
    case SampleType::int32: return "Int32";
  }
  return "?";
}

bool AudioFormat::isValid() const {
  return std::isfinite(sampleRate) && sampleRate > 0 && channelCount > 0;
}

std::string AudioFormat::description() const {
  return "<" + std::to_string(channelCount) + " ch, " + numtext::shortest(sampleRate) + " Hz, " +
         name(sampleType) + (interleaved ? ", interleaved>" : ", non-interleaved>");
}

std::optional<AudioFormat> StreamDescription::pcmFormat() const {
  AudioFormat f;
  f.sampleRate = sampleRate;
  f.channelCount = channelsPerFrame;
  // A single channel is always marked non-interleaved, since both layouts are the same for it.
  f.interleaved = !nonInterleaved && channelsPerFrame > 1;
  if (isFloat && bitsPerChannel == 32) {
    f.sampleType = SampleType::float32;
  } else if (isFloat && bitsPerChannel == 64) {
    f.sampleType = SampleType::float64;
  } else if (!isFloat && bitsPerChannel == 16) {
    f.sampleType = SampleType::int16;
  } else if (!isFloat && bitsPerChannel == 32) {
    f.sampleType = SampleType::int32;
  } else {
    // Other layouts yield none; for example, 24-bit integer or 16-bit float.
    return std::nullopt;
  }
  // No channels, or a rate that is zero, negative or not finite, is caught here after the type has
  // matched.
  if (!f.isValid()) return std::nullopt;
  return f;
}

}  // namespace platform::audio
