/*
 * Encodes float samples as a 16-bit mono PCM WAV by appending fields to one growing vector: a
 * 44-byte little-endian header, then two bytes per sample, optionally normalized to the peak
 * first.
 */
#include "Sonavek/Shared/AudioWAV.hpp"

#include <algorithm>
#include <cmath>

namespace sonavek::AudioWAV {

namespace {

// Little-endian, lowest byte first, so 0x12345678 is written as 78 56 34 12.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void putTag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// The rate fields hold the rate truncated to an unsigned 32-bit integer.
uint32_t truncatedRate(double v) {
  // The negated test also sends NaN to 0. A rate of 44100.9 truncates to 44100.
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

}  // namespace

std::vector<uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize) {
  float peak = 0;
  for (float x : samples) peak = std::max(peak, std::fabs(x));  // NaN never wins a comparison
  const bool scale = normalize && peak > 0;

  const auto dataBytes = static_cast<uint32_t>(samples.size() * 2);
  const uint32_t rate = truncatedRate(sampleRate);
  const uint32_t byteRate = truncatedRate(sampleRate * 2);
  std::vector<uint8_t> out;
  out.reserve(44 + dataBytes);
  putTag(out, "RIFF");
  // The RIFF size leaves out its own tag and field, so it counts the 36 remaining header bytes
  // plus the sample bytes.
  put32(out, dataBytes + 36);
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, rate);
  put32(out, byteRate);
  put16(out, 2);
  put16(out, 16);
  putTag(out, "data");
  put32(out, dataBytes);
  for (float x : samples) {
    if (scale) x /= peak;
    // NaN fails x < 1 and so maps to 32767. A value of 0.5 gives 16383.5, which the cast truncates
    // to 16383.
    const float v = x < 1.0f ? std::max(x, -1.0f) * 32767.0f : 32767.0f;
    put16(out, static_cast<uint16_t>(static_cast<int16_t>(v)));
  }
  return out;
}

}  // namespace sonavek::AudioWAV
