#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonavek {

/// Encodes float samples as the bytes of a 16-bit mono PCM WAV file.
namespace AudioWAV {

/// A 44-byte header and one signed 16-bit sample per input value. Values of
/// 1 and above (and NaN) become 32767, −1 and below −32767; with `normalize`
/// the samples are first divided by their peak (when it is above 0).
/// Throws `AudioConverterError::failedToCreateBuffer` for more samples than
/// the 32-bit length fields can count.
std::vector<uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize);

}  // namespace AudioWAV

}  // namespace sonavek
