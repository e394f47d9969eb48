/*
 * Shared fixture for the VAD tests. SetUp creates a uniquely named temporary folder and TearDown
 * deletes it. model() writes the chosen fixture variant into a subfolder of that folder and loads
 * it, and detector() wraps the loaded model in a new VadManager. The static helpers build the
 * signals and expected values the tests compare against, and logs records the package's log lines.
 */
#pragma once

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonavek/VAD/VadManager.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tools/FixtureModels/VadFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

namespace sonavek::testkit {

/// A temporary folder, the package's log recorded, and the voice-activity
/// fixture model written and loaded on demand.
class VadModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A UUID in the name keeps repeated or parallel runs from sharing a folder.
    dir = platform::paths::temporaryDirectory() / ("vad-" + platform::uuidString());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::shared_ptr<platform::ml::Model> model(fixtures::vad::Variant variant = fixtures::vad::Variant::standard) {
    // Each variant gets its own subfolder, so several variants can be loaded in one test.
    const auto folder = dir / fixtures::vad::variantName(variant);
    return platform::ml::Model::load(fixtures::vad::writeModel(folder, variant));
  }
  std::unique_ptr<VadManager> detector(fixtures::vad::Variant variant = fixtures::vad::Variant::standard,
                                       VadConfig config = VadConfig()) {
    return std::make_unique<VadManager>(config, model(variant));
  }

  /// A tone of `amplitude` at 440 Hz.
  static std::vector<float> tone(size_t n, float amplitude, size_t phase = 0) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) {
      // Uses sample index plus phase at a 16000 Hz rate, so phase shifts the tone by that many
      // samples.
      out[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i + phase) / 16000.0));
    }
    return out;
  }
  static double meanSquare(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += static_cast<double>(x) * x;
    // Sums in double; an empty vector gives 0 instead of dividing by zero.
    return v.empty() ? 0.0 : s / static_cast<double>(v.size());
  }
  /// The model's window: context, then the chunk.
  static std::vector<float> window(const std::vector<float>& context, const std::vector<float>& chunk) {
    // The result holds context.size() + chunk.size() values, for example 64 + 4096 = 4160.
    std::vector<float> w = context;
    w.insert(w.end(), chunk.begin(), chunk.end());
    return w;
  }

  std::filesystem::path dir;
  LogCapture logs;
};

}  // namespace sonavek::testkit
