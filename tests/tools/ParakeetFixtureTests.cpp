/*
 * Tests the Parakeet fixture generator through its command entry point and its helpers. The
 * command writes model sets that load, and 16 kHz WAV files of tone words. It returns a separate
 * status for a refused word, for a bad version or missing arguments, and for commands it does not
 * handle. The tone words lie in rising, well-separated frequency bands, and each renders as one
 * burst aligned to frame boundaries. For every version, model sets written in the manifest format
 * and the ML-program format must describe the same inputs, outputs and metadata.
 */
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/ML/Model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace fs = std::filesystem;
namespace tone = fixtures::parakeet;

// Status 0 means success, and every .mlmodelc written must then load through platform::ml::Model.
TEST(ParakeetFixtureTest, CommandLineWritesSetsAndWavs) {
  const fs::path dir = platform::paths::temporaryDirectory() / "parakeet-cli";
  EXPECT_EQ(tone::runCommand({"parakeet", "tdtJa", (dir / "ja").string()}), 0);
  for (const char* f : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}) {
    EXPECT_NO_THROW(platform::ml::Model::load(dir / "ja" / f)) << f;
  }
  EXPECT_TRUE(fs::exists(dir / "ja" / "vocab.json"));

  EXPECT_EQ(tone::runCommand({"render-words", (dir / "w.wav").string(), "yes", "yes"}), 0);
  const auto bytes = platform::files::readBytes(dir / "w.wav");
  // The file is a 44-byte RIFF header plus 2-byte samples. For the two words there are (2 + 2*6 +
  // 2) frames of 1280 samples, which is 16 frames and 40960 data bytes.
  ASSERT_EQ(bytes.size(), 44u + (2 + 2 * 6 + 2) * 1280 * 2);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "WAVE");
  uint32_t rate = 0;
  // The sample rate is the 32-bit field at byte 24 of the canonical WAV header.
  std::memcpy(&rate, bytes.data() + 24, 4);
  EXPECT_EQ(rate, 16000u);

  // A word the fixture refuses gives status 1. An unknown version or missing arguments give status
  // 2. A command this fixture does not own gives an empty optional, as does an empty argument
  // list.
  EXPECT_EQ(tone::runCommand({"render-words", (dir / "x.wav").string(), "eleven"}), 1);
  EXPECT_EQ(tone::runCommand({"parakeet", "v9", (dir / "y").string()}), 2);
  EXPECT_EQ(tone::runCommand({"render-words"}), 2);
  EXPECT_FALSE(tone::runCommand({"Affine", "--out", "x"}).has_value());
  EXPECT_FALSE(tone::runCommand({}).has_value());
}

TEST(ParakeetFixtureTest, WordsHaveDistinctBandsAndBurstsSitOnFrames) {
  const auto& words = tone::toneWords();
  // Each band must sit more than 5% above the one before it, so neighbouring words stay apart in
  // frequency.
  for (size_t i = 1; i < words.size(); ++i) EXPECT_GT(words[i].frequencyHz, words[i - 1].frequencyHz * 1.05);
  const auto samples = tone::renderWords({"no"});
  // Every sample outside the first burst's frames must be exactly zero.
  const int start = tone::burstStartFrame(0) * tone::samplesPerFrame;
  const int end = start + tone::burstFrames * tone::samplesPerFrame;
  for (int n = 0; n < static_cast<int>(samples.size()); ++n) {
    if (n < start || n >= end) {
      ASSERT_EQ(samples[static_cast<size_t>(n)], 0.0f) << n;
    }
  }
  float peak = 0;
  for (int n = start; n < end; ++n) peak = std::max(peak, std::fabs(samples[static_cast<size_t>(n)]));
  // Inside the burst, the largest magnitude must be 0.5, give or take 0.01.
  EXPECT_NEAR(peak, 0.5f, 0.01f);
  // Token ids per version and the blank of each class table.
  EXPECT_EQ(tone::classTokenIds(tone::Version::v2).front(), 1024);
  EXPECT_EQ(tone::classTokenIds(tone::Version::v3).front(), 8192);
  // wordIndex returns an optional, and it is dereferenced directly because "period" must be a
  // known word.
  EXPECT_EQ(tone::tokenId(tone::Version::v3, *tone::wordIndex("period")), 7883);
  EXPECT_EQ(tone::tokenId(tone::Version::v2, *tone::wordIndex("period")), 13);
}

// Every version's set also loads as compiled ML programs, with the
// description of the manifest form.
TEST(ParakeetFixtureTest, EveryVersionWritesAsMlProgramsWithTheSameDescription) {
  for (auto version : {fixtures::parakeet::Version::v2, fixtures::parakeet::Version::v3,
                       fixtures::parakeet::Version::tdtCtc110m, fixtures::parakeet::Version::tdtJa}) {
    const auto base = platform::paths::temporaryDirectory() / ("mlprogram-" + fixtures::parakeet::versionName(version));
    // The first call uses the default manifest format. The second writes the same version as ML
    // programs in a sibling folder, so each compiled model can be paired by file name.
    fixtures::parakeet::writeModelSet(base / "manifest", version);
    fixtures::parakeet::writeModelSet(base / "program", version, fixtures::parakeet::FolderFormat::mlProgram);
    for (const auto& entry : std::filesystem::directory_iterator(base / "program")) {
      // Only compiled model folders are compared; other files in the set are skipped.
      if (entry.path().extension() != ".mlmodelc") continue;
      SCOPED_TRACE(entry.path().string());
      ASSERT_TRUE(std::filesystem::exists(entry.path() / "model.mil"));
      const auto program = platform::ml::Model::load(entry.path());
      const auto manifest = platform::ml::Model::load(base / "manifest" / entry.path().filename());
      EXPECT_EQ(program->modelDescription().inputs, manifest->modelDescription().inputs);
      EXPECT_EQ(program->modelDescription().outputs, manifest->modelDescription().outputs);
      EXPECT_EQ(program->modelDescription().metadata, manifest->modelDescription().metadata);
    }
  }
}
