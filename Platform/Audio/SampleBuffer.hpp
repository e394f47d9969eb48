#pragma once

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::audio {

/// The format description a sample buffer carries; its stream description
/// may be missing, as it can be for buffers from other sources.
struct FormatDescription {
  std::optional<StreamDescription> streamDescription;
};

/// A block of captured audio as raw bytes with the description of their
/// layout: what capture and streaming code hands over before the audio is
/// turned into a `PCMBuffer`.
///
/// The bytes hold `numSamples` frames: interleaved, one block; or
/// non-interleaved, one block per channel, each `numSamples` frames long.
struct SampleBuffer {
  std::optional<FormatDescription> formatDescription;
  int64_t numSamples = 0;
  std::vector<uint8_t> data;

  /// Status codes of `copyPCMData`.
  static constexpr int32_t noErr = 0;
  static constexpr int32_t errorArrayTooSmall = -12737;
  static constexpr int32_t errorInvalidFormat = -12740;
  static constexpr int32_t errorDataMissing = -12741;

  /// Copies `frames` frames from frame `offset` into `destination` (whose
  /// format must match the description) and returns `noErr`, or one of the
  /// error codes without copying anything.
  int32_t copyPCMData(int64_t offset, int64_t frames, PCMBuffer& destination) const;

  /// A sample buffer holding a copy of the valid frames of `buffer`.
  static SampleBuffer from(const PCMBuffer& buffer);
};

}  // namespace platform::audio
