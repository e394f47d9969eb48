/*
 * Converts one captured buffer into 16-bit mono by stepping a fractional position through its
 * frames at input rate ÷ output rate, averaging the channels of each frame it lands on and scaling
 * the result to the 16-bit range. The position left past the buffer's end goes back into the
 * caller's cursor, so the next buffer continues on the same sampling grid.
 */
#include "ParlowenHotkeyCore/MonoPCM16Downsampler.hpp"

#include <algorithm>
#include <cmath>

namespace parlowen::MonoPCM16Downsampler {

namespace {

template <typename T>
float channelValue(const Buffer& buffer, uint32_t frame, uint32_t n, uint32_t channel) {
  if (buffer.channelData.empty()) return 0;
  if (buffer.interleaved) {
    if (buffer.channelData[0] == nullptr) return 0;
    return static_cast<float>(static_cast<const T*>(buffer.channelData[0])[static_cast<size_t>(frame) * n + channel]);
  }
  // A channel past the last block reads the last block, so a single block with channelCount 2 is
  // counted twice and the mean stays that block's value.
  const size_t index = std::min<size_t>(channel, buffer.channelData.size() - 1);
  if (buffer.channelData[index] == nullptr) return 0;
  return static_cast<float>(static_cast<const T*>(buffer.channelData[index])[frame]);
}

/// The mean of the frame's channels, nominally -1 to 1.
float monoSample(const Buffer& buffer, uint32_t frame, uint32_t channelCount) {
  float sum = 0;
  for (uint32_t i = 0; i < channelCount; ++i) {
    switch (buffer.format) {
      case Buffer::SampleFormat::int16:
        sum += channelValue<int16_t>(buffer, frame, channelCount, i) / 32768.0f;
        break;
      case Buffer::SampleFormat::float32:
        sum += channelValue<float>(buffer, frame, channelCount, i);
        break;
      case Buffer::SampleFormat::other:
        break;
    }
  }
  // samples() always passes at least 1, so this never divides by zero; the other format adds
  // nothing and yields silence.
  return sum / static_cast<float>(channelCount);
}

}  // namespace

std::vector<int16_t> samples(const Buffer& buffer, double outputSampleRate, double& cursor) {
  std::vector<int16_t> out;
  const uint32_t frames = buffer.frameCount;
  if (frames == 0 || !(buffer.sampleRate > 0)) return out;
  const uint32_t n = buffer.channelCount == 0 ? 1 : buffer.channelCount;
  const double step = buffer.sampleRate / outputSampleRate;
  // A step that does not move forward would never end the buffer.
  if (!(step > 0) || !std::isfinite(step)) return out;
  double p = cursor;
  out.reserve(static_cast<size_t>(std::max(0.0, (frames - p) / step)) + 1);
  // Example: 48000 Hz in and 16000 out give step 3; with cursor 0 and 1000 frames, p runs 0, 3 …
  // 999 for 334 samples and ends at 1002, so the cursor becomes 2 and the next buffer starts at
  // its frame 2.
  while (p < frames) {
    const double t = std::trunc(p);
    const auto k = static_cast<uint32_t>(std::clamp(t, 0.0, static_cast<double>(frames - 1)));
    const float s = monoSample(buffer, k, n);
    // Values at or above 1, and NaN, become 32767 and values below −1 become −32767; the cast
    // truncates toward zero.
    const float v = (s >= 1.0f || std::isnan(s)) ? 32767.0f : std::max(s, -1.0f) * 32767.0f;
    out.push_back(static_cast<int16_t>(v));
    p += step;
  }
  cursor = std::max(0.0, p - frames);
  return out;
}

}  // namespace parlowen::MonoPCM16Downsampler
