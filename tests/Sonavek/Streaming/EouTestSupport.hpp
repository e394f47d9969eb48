#pragma once

// Helpers of the end-of-utterance tests: fixture model sets written once per
// process, scripted encoder frames and rendered utterances.

#include "tools/FixtureModels/EouFixture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/ML/MultiArray.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace eoutest {

namespace eou = fixtures::eou;
namespace tone = fixtures::parakeet;

/// A folder holding the chunk size's fixture set (fused model included),
/// written on first use under the test root.
inline std::filesystem::path fixtureFolder(const std::string& size, const eou::Variant& variant = {},
                                           const std::string& tag = "") {
  static std::mutex m;
  static std::map<std::string, std::filesystem::path> made;
  std::lock_guard lock(m);
  const std::string key = size + "/" + tag;
  if (auto it = made.find(key); it != made.end()) return it->second;
  const auto folder = platform::paths::temporaryDirectory() / ("eou-fixture-" + platform::uuidString()) / size;
  eou::writeModelSet(folder, *eou::geometryNamed(size), true, variant);
  made[key] = folder;
  return folder;
}

/// One scripted encoder frame: the bursts of each word so far (by word
/// index) and whether it predicts the end of utterance.
struct Frame {
  std::map<size_t, int> bursts;
  bool eou = false;
};

/// A [1, 512, T] encoder output of scripted frames.
inline platform::ml::MultiArray encoderFrames(const std::vector<Frame>& frames) {
  const int64_t t = static_cast<int64_t>(frames.size());
  platform::ml::MultiArray out({1, eou::encoderHidden, t}, platform::ml::ArrayDataType::float32);
  for (int64_t f = 0; f < t; ++f) {
    for (const auto& [word, count] : frames[static_cast<size_t>(f)].bursts) {
      out.setValue(std::vector<int64_t>{0, static_cast<int64_t>(1 + word), f}, count);
    }
    if (frames[static_cast<size_t>(f)].eou) out.setValue(std::vector<int64_t>{0, eou::eouDimension, f}, 1.0);
  }
  return out;
}

inline size_t word(const std::string& text) { return *tone::wordIndex(text); }
inline int64_t tokenOf(const std::string& text) { return eou::wordTokenId(word(text)); }

inline platform::audio::PCMBuffer monoBuffer(const float* samples, size_t count) {
  platform::audio::PCMBuffer buffer(platform::audio::AudioFormat::standard(16000, 1), static_cast<uint32_t>(count));
  buffer.setFrameLength(static_cast<uint32_t>(count));
  if (count > 0) std::copy(samples, samples + count, buffer.floatChannelData(0));
  return buffer;
}

/// Sets an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) { platform::env::set(name_, value); }
  ~ScopedEnv() { platform::env::unset(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
};

}  // namespace eoutest
