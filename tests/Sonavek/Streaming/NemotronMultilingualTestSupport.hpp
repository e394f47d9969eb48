#pragma once

// Helpers of the multilingual Nemotron recogniser tests: fixture folders, a
// recogniser whose chunk step records its calls, environment guards.

#include "Sonavek/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tools/FixtureModels/NemotronMultilingualFixture.hpp"

#include "Platform/Core/Environment.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nmltest {

namespace fs = std::filesystem;
namespace nmf = fixtures::nemotron_multilingual;
using sonavek::StreamingNemotronMultilingualAsrManager;

inline const std::string kCategory = "NemotronMultilingualStreaming";

/// A fresh folder under the test's temporary folder.
inline fs::path freshFolder(const std::string& tag) {
  const fs::path folder = platform::paths::temporaryDirectory() / ("nml-" + tag + "-" + platform::uuidString());
  fs::create_directories(folder);
  return folder;
}

inline fs::path writeSet(const nmf::SetOptions& options = {}, const std::string& tag = "set") {
  const fs::path folder = freshFolder(tag);
  nmf::writeModelSet(folder, options);
  return folder;
}

inline nmf::SetOptions withModels(std::set<std::string> models) {
  nmf::SetOptions o;
  o.models = std::move(models);
  return o;
}

/// Sets (or unsets) environment variables for a test and restores them.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        platform::env::set(name, *value);
      } else {
        platform::env::unset(name);
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) saved_[name] = platform::env::get(name);
    if (value) {
      platform::env::set(name, *value);
    } else {
      platform::env::unset(name);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

/// The compute-unit and speculative variables unset for the test.
inline void clearModelVariables(EnvGuard& env) {
  for (const char* v : {"SONAVEK_ENCODER_CU", "SONAVEK_DECODER_CU", "SONAVEK_JOINT_CU", "SONAVEK_DECODERJOINT_CU",
                        "SONAVEK_JOINT_BATCHED_CU", "SONAVEK_ENABLE_SMART_SPECULATIVE"}) {
    env.set(v, std::nullopt);
  }
}

/// A recogniser whose chunk step only records what it was given; it fails
/// (leaving everything as it was) while `failNext` is above 0.
class RecordingRecogniser : public StreamingNemotronMultilingualAsrManager {
 public:
  struct Call {
    std::vector<float> chunk;
    std::optional<std::vector<float>> next;
  };
  std::vector<Call> calls;
  int failNext = 0;
  /// Token ids the step emits per call (cycled), for finish and partials.
  std::vector<int64_t> emit;

  using StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager;

 protected:
  void processChunk(std::span<const float> chunk, std::optional<std::span<const float>> next) override {
    Call call{std::vector<float>(chunk.begin(), chunk.end()), std::nullopt};
    if (next) call.next = std::vector<float>(next->begin(), next->end());
    if (failNext > 0) {
      --failNext;
      throw std::runtime_error("scripted chunk failure");
    }
    calls.push_back(std::move(call));
    processedChunks_ += 1;
    if (!emit.empty()) {
      const int64_t id = emit[(calls.size() - 1) % emit.size()];
      accumulatedTokenIds_.push_back(id);
      sonavek::TokenTiming t;
      t.tokenId = static_cast<int>(id);
      t.startTime = static_cast<double>(calls.size());
      accumulatedTokenTimings_.push_back(t);
    }
  }
};

/// Samples whose value is their index (distinct, so chunks can be told apart).
inline std::vector<float> rampSamples(size_t count, size_t start = 0) {
  std::vector<float> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(start + i);
  return out;
}

inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline bool containsPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

}  // namespace nmltest
