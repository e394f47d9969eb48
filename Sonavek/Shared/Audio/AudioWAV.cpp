#include "Sonavek/Shared/Audio/AudioWAV.hpp"

#include "Sonavek/Shared/Audio/AudioConverterError.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace sonavek::AudioWAV {

namespace {

void put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}
void putTag(uint8_t* at, const char* tag) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(tag[i]);
}

// The rate fields hold the rate truncated to an unsigned 32-bit integer.
uint32_t truncatedRate(double v) {
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

}  // namespace

std::vector<uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize) {
  // Both length fields are 32-bit: longer audio has no WAV form, and a
  // wrapped length would also size the output too small for the samples.
  if (samples.size() > (UINT32_MAX - 36) / 2) throw AudioConverterError::failedToCreateBuffer();
  float peak = 0;
  for (float x : samples) peak = std::max(peak, std::fabs(x));  // NaN never wins a comparison
  const bool scale = normalize && peak > 0;

  const auto dataBytes = static_cast<uint32_t>(samples.size() * 2);
  const uint32_t rate = truncatedRate(sampleRate);
  const uint32_t byteRate = truncatedRate(sampleRate * 2);
  std::vector<uint8_t> out(44 + static_cast<size_t>(dataBytes));
  uint8_t* h = out.data();
  putTag(h, "RIFF");
  put32(h + 4, dataBytes + 36);
  putTag(h + 8, "WAVE");
  putTag(h + 12, "fmt ");
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, 1);
  put32(h + 24, rate);
  put32(h + 28, byteRate);
  put16(h + 32, 2);
  put16(h + 34, 16);
  putTag(h + 36, "data");
  put32(h + 40, dataBytes);
  uint8_t* p = h + 44;
  for (float x : samples) {
    if (scale) x /= peak;
    const float v = x < 1.0f ? std::max(x, -1.0f) * 32767.0f : 32767.0f;
    put16(p, static_cast<uint16_t>(static_cast<int16_t>(v)));
    p += 2;
  }
  return out;
}

}  // namespace sonavek::AudioWAV
