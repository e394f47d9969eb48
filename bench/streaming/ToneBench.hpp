#pragma once

// The timing harness the streaming benchmarks share: reproducible
// tone-language word sequences, the text the fixture recognisers give for
// them, 16 kHz mono buffers and a millisecond clock.

#include "tools/FixtureModels/ParakeetFixture.hpp"

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tonebench {

using Clock = std::chrono::steady_clock;

/// About `seconds` of words drawn with `seed`, never three alike in a row.
inline std::vector<std::string> words(double seconds, uint32_t seed) {
  namespace tone = fixtures::parakeet;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, tone::toneWords().size() - 1);
  std::vector<std::string> out;
  const double perSlot = double(tone::burstFrames + tone::gapFrames) * 0.08;
  while (double(out.size() + 1) * perSlot < seconds) {
    const std::string w = tone::toneWords()[pick(rng)].text;
    if (out.size() >= 2 && out[out.size() - 1] == w && out[out.size() - 2] == w) continue;
    out.push_back(w);
  }
  return out;
}

/// The transcript of the words: their pieces, a word-start mark as a blank.
inline std::string text(const std::vector<std::string>& spoken) {
  namespace tone = fixtures::parakeet;
  std::string out;
  const std::string mark = "\xE2\x96\x81";
  for (const auto& w : spoken) {
    const std::string piece = tone::toneWords()[*tone::wordIndex(w)].piece;
    out += piece.rfind(mark, 0) == 0 ? " " + piece.substr(mark.size()) : piece;
  }
  // Only a word piece adds the blank before it; a text opening with a mark has none.
  return out.starts_with(' ') ? out.substr(1) : out;
}

/// One 16 kHz mono buffer holding `n` samples.
inline platform::audio::PCMBuffer buffer(const float* samples, size_t n) {
  platform::audio::PCMBuffer b(platform::audio::AudioFormat::standard(16000, 1), uint32_t(n));
  b.setFrameLength(uint32_t(n));
  std::copy(samples, samples + n, b.floatChannelData(0));
  return b;
}

inline double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// The median and the largest of some times (sorted in place).
struct Spread {
  double median = 0;
  double slowest = 0;
};
inline Spread spread(std::vector<double>& times) {
  if (times.empty()) return {};
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.back()};
}

}  // namespace tonebench
