/*
 * Checks the VAD fixture generator in two ways. Its command-line entry writes the model folder for
 * each variant, either compiled or as an ML program, refuses bad arguments with status 2 and
 * returns no value for a command that is not its own. The two written forms, each loaded into a
 * VadManager, must also give the same speech probability and the same second hidden-state element
 * for silence, the quiet amplitude and two louder sines. Each test gets a fresh temporary folder
 * from SetUp, and TearDown removes it.
 */
#include "Sonavek/VAD/VadManager.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/Model.hpp"
#include "tools/FixtureModels/VadFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

class VadFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = platform::paths::temporaryDirectory() / ("vad-fixture-" + platform::uuidString());
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

TEST_F(VadFixtureTest, CommandWritesEachVariantInBothForms) {
  EXPECT_EQ(fixtures::vad::runCommand({"vad", (dir / "a").string()}), 0);
  EXPECT_TRUE(fs::exists(dir / "a" / "silero-vad-unified-256ms-v6.2.1.mlmodelc" / "coremldata.bin"));
  EXPECT_EQ(fixtures::vad::runCommand({"vad", (dir / "b").string(), "--variant", "renamed", "--ml-program"}), 0);
  EXPECT_TRUE(fs::exists(dir / "b" / "silero-vad-unified-256ms-v6.2.1.mlmodelc" / "model.mil"));
  EXPECT_EQ(fixtures::vad::runCommand({"vad", (dir / "c").string(), "--variant", "nonsense"}), 2);
  EXPECT_EQ(fixtures::vad::runCommand({"vad"}), 2);
  // An empty optional, unlike a status, says the command belongs to another fixture.
  EXPECT_FALSE(fixtures::vad::runCommand({"parakeet"}).has_value());
}

TEST_F(VadFixtureTest, BothFormsGiveTheSameProbabilities) {
  const auto manifest = platform::ml::Model::load(fixtures::vad::writeModel(dir / "m"));
  const auto program =
      platform::ml::Model::load(fixtures::vad::writeModel(dir / "p", fixtures::vad::Variant::standard, true));
  sonavek::VadManager a(sonavek::VadConfig(), manifest);
  sonavek::VadManager b(sonavek::VadConfig(), program);
  for (float amplitude : {0.0f, fixtures::vad::quietAmplitude, 0.05f, 0.5f}) {
    std::vector<float> chunk(4096);
    // The phase advances 0.2 rad a sample, about 31 samples a cycle.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = amplitude * static_cast<float>(std::sin(0.2 * static_cast<double>(i)));
    const auto ra = a.processChunk(chunk);
    const auto rb = b.processChunk(chunk);
    EXPECT_NEAR(ra.probability, rb.probability, 1e-5) << amplitude;
    EXPECT_EQ(ra.outputState.hiddenState[1], rb.outputState.hiddenState[1]);
  }
}

}  // namespace
