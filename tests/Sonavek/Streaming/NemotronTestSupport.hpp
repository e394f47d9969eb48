#pragma once

// Helpers of the English Nemotron recogniser tests: fixture sets written once
// per process, word sequences, their expected text and burst times, buffers.

#include "tools/FixtureModels/NemotronFixture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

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

namespace nemotest {

namespace fs = std::filesystem;
namespace nemo = fixtures::nemotron;
namespace tone = fixtures::parakeet;

/// The set of a chunk size, written once per tag.
inline fs::path nemotronSet(int chunkMs, const nemo::Variant& variant = {}, const std::string& tag = "") {
  static std::mutex m;
  static std::map<std::string, fs::path> made;
  std::lock_guard lock(m);
  const std::string key = std::to_string(chunkMs) + "/" + tag;
  if (auto it = made.find(key); it != made.end()) return it->second;
  const fs::path folder = platform::paths::temporaryDirectory() / ("nemotron-set-" + platform::uuidString());
  nemo::writeModelSet(folder, chunkMs, variant);
  made[key] = folder;
  return folder;
}

/// A copy of a set in a fresh folder the test may change.
inline void copyNemotronSet(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

/// `count` words drawn with a fixed seed, no word more than twice in a row.
inline std::vector<std::string> nemotronWords(size_t count, unsigned seed) {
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

/// The text a recogniser should give: the pieces joined, marks as blanks.
inline std::string nemotronText(const std::vector<std::string>& words) {
  std::string out;
  const std::string mark = "\xE2\x96\x81";
  for (const auto& w : words) {
    const std::string piece = tone::toneWords()[*tone::wordIndex(w)].piece;
    out += piece.rfind(mark, 0) == 0 ? " " + piece.substr(mark.size()) : piece;
  }
  return out.empty() || out[0] != ' ' ? out : out.substr(1);
}

/// Token time of word k of a rendering that starts `offsetFrames` encoder
/// frames into the stream: its burst's first frame plus the encoder's one
/// frame of latency.
inline double nemotronWordTime(size_t k, int64_t offsetFrames = 0) {
  return static_cast<double>(offsetFrames + tone::leadFrames + 6 * static_cast<int64_t>(k) + 1) * 0.08;
}

inline platform::audio::PCMBuffer nemotronBuffer(const float* samples, size_t count) {
  platform::audio::PCMBuffer buffer(platform::audio::AudioFormat::standard(16000, 1), static_cast<uint32_t>(count));
  buffer.setFrameLength(static_cast<uint32_t>(count));
  if (count > 0) std::copy(samples, samples + count, buffer.floatChannelData(0));
  return buffer;
}

}  // namespace nemotest
