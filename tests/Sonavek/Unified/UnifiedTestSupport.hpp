#pragma once

// Helpers of the Unified recogniser tests: the fixture set written once per
// process, word sequences, rendered audio and mono buffers.

#include "Sonavek/Unified/UnifiedConfig.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/UnifiedFixture.hpp"

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Core/Environment.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace unitest {

namespace fs = std::filesystem;
namespace uni = fixtures::unified;
namespace tone = fixtures::parakeet;

inline sonavek::UnifiedConfig unifiedPreset(int64_t chunk, int64_t right) {
  return {70, chunk, right, 16000, 1280, 128, 2, 640, 1024, 10};
}

/// The whole fixture set, written once per variant tag.
inline fs::path unifiedSet(const uni::SetOptions& options = {}, const std::string& tag = "") {
  static std::mutex m;
  static std::map<std::string, fs::path> made;
  std::lock_guard lock(m);
  if (auto it = made.find(tag); it != made.end()) return it->second;
  const fs::path folder = platform::paths::temporaryDirectory() / ("unified-set-" + platform::uuidString());
  uni::writeModelSet(folder, options);
  made[tag] = folder;
  return folder;
}

/// A copy of the set at `folder` (a fresh folder the test may change).
inline void copyUnifiedSet(const fs::path& folder) {
  fs::create_directories(folder);
  fs::copy(unifiedSet(), folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

/// `count` words drawn with a fixed seed, no word more than twice in a row,
/// "pause" never.
inline std::vector<std::string> unifiedWords(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  const auto& all = tone::toneWords();
  std::uniform_int_distribution<size_t> pick(0, all.size() - 1);
  std::vector<std::string> out;
  while (out.size() < count) {
    const std::string w = all[pick(rng)].text;
    if (out.size() >= 2 && out[out.size() - 1] == w && out[out.size() - 2] == w) continue;
    out.push_back(w);
  }
  return out;
}

/// The text the recognisers should give: the pieces joined, marks as blanks.
inline std::string unifiedText(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    const std::string piece = tone::toneWords()[*tone::wordIndex(w)].piece;
    const std::string mark = "\xE2\x96\x81";
    out += piece.rfind(mark, 0) == 0 ? " " + piece.substr(mark.size()) : piece;
  }
  return out.empty() || out[0] != ' ' ? out : out.substr(1);
}

inline platform::audio::PCMBuffer unifiedBuffer(const float* samples, size_t count) {
  platform::audio::PCMBuffer buffer(platform::audio::AudioFormat::standard(16000, 1), static_cast<uint32_t>(count));
  buffer.setFrameLength(static_cast<uint32_t>(count));
  if (count > 0) std::copy(samples, samples + count, buffer.floatChannelData(0));
  return buffer;
}

}  // namespace unitest
