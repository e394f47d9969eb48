/*
 * Tests how segmentation scores become per-frame speaker activity and how audio and embeddings are
 * checked. A built model reshapes its input samples into the scores output, so each test writes
 * the scores it wants as audio. For every frame the processor takes the highest of seven classes,
 * with ties going to the lowest index, and maps it through a table to three speaker flags. Chunks
 * are padded with zeros or cut to the given size, and outputs of the wrong rank, the wrong class
 * count or a missing name fail.
 */
#include "Sonavek/Diarizer/Online/AudioValidation.hpp"
#include "Sonavek/Diarizer/Online/SegmentationProcessor.hpp"

#include "Platform/Core/Environment.hpp"
#include "Sonavek/Diarizer/Core/DiarizerError.hpp"
#include "tools/FixtureModels/ModelBuilder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace sonavek;
using platform::ml::ArrayDataType;

namespace {

// A segmentation model whose class scores are its audio samples: "audio"
// [1, 1, frames × classes] reshaped to "segments" [1, frames, classes], so a
// test writes the scores it wants as samples.
std::shared_ptr<platform::ml::Model> scoresAsAudio(const std::string& name, int64_t frames, int64_t classes,
                                                   std::vector<int64_t> outShape = {}) {
  // The default output is the rank-3 shape [1, frames, classes] that the processor reads; other
  // shapes are passed only to test rejection.
  if (outShape.empty()) outShape = {1, frames, classes};
  fixtures::ModelBuilder b(name);
  b.input("audio", ArrayDataType::float32, {1, 1, frames * classes});
  b.op("reshape", {"audio"}, {"segments"}, {{"shape", outShape}});
  b.output("segments", ArrayDataType::float32, outShape);
  return platform::ml::Model::load(b.writeCompiled(platform::paths::temporaryDirectory() / "segmentation"));
}

// One frame of seven class scores with a single winner.
std::vector<float> frameOf(int best, float value = 1.0f) {
  std::vector<float> row(7, 0.0f);
  row[static_cast<size_t>(best)] = value;
  return row;
}

}  // namespace

// The expected rows give the table: class 0 is nobody, classes 1–3 are one speaker each, and
// classes 4–6 are the pairs (1,2), (1,3) and (2,3).
TEST(SegmentationProcessor, ClassTableTiesPaddingAndCutting) {
  const auto model = scoresAsAudio("ScoresAsAudio", 9, 7);
  std::vector<float> audio;
  for (int c = 0; c < 7; ++c) {
    const auto row = frameOf(c);
    audio.insert(audio.end(), row.begin(), row.end());
  }
  // A tie between classes 2 and 5 goes to class 2 (speaker 1 alone).
  std::vector<float> tie(7, 0.1f);
  tie[2] = tie[5] = 0.9f;
  audio.insert(audio.end(), tie.begin(), tie.end());
  // The last frame is cut short and padded with zeros: all classes tie at 0
  // except a negative first one, so class 1 wins.
  audio.push_back(-1.0f);

  SegmentationProcessor processor;
  // 63 samples are nine frames of seven classes. The audio holds 57 samples, so the last frame is
  // [−1, 0, …] padded with zeros, and class 1 wins as the first of the tied zeros.
  const auto result = processor.getSegments(audio, *model, 63);
  ASSERT_EQ(result.segments.size(), 1u);
  const auto& frames = result.segments[0];
  ASSERT_EQ(frames.size(), 9u);
  const std::vector<std::vector<float>> want = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0},
                                                {1, 0, 1}, {0, 1, 1}, {0, 1, 0}, {1, 0, 0}};
  for (size_t f = 0; f < want.size(); ++f) EXPECT_EQ(frames[f], want[f]) << "frame " << f;
  EXPECT_TRUE(result.featureProvider.multiArray("segments").has_value());

  // Samples beyond the chunk size are ignored.
  std::vector<float> longer = audio;
  // Keeps exactly the 63 original samples after padding, then appends extra samples that must be
  // ignored.
  longer.resize(63, 0.0f);
  longer.insert(longer.end(), 100, 5.0f);
  EXPECT_EQ(processor.getSegments(longer, *model, 63).segments, result.segments);
  // No samples: every frame ties at zero, so class 0 (nobody).
  const auto silent = processor.getSegments({}, *model, 63).segments[0];
  for (const auto& f : silent) EXPECT_EQ(f, (std::vector<float>{0, 0, 0}));
}

TEST(SegmentationProcessor, OutputsOutsideTheTableFail) {
  SegmentationProcessor processor;
  struct Case {
    std::string name;
    int64_t frames, classes;
    std::vector<int64_t> outShape;
  };
  // Each case breaks one rule: eight classes instead of seven, a rank-2 output, or a rank-4
  // output.
  const std::vector<Case> cases = {{"EightClasses", 2, 8, {}}, {"RankTwo", 2, 7, {2, 7}}, {"RankFour", 2, 7, {1, 2, 7, 1}}};
  for (const auto& c : cases) {
    const auto model = scoresAsAudio(c.name, c.frames, c.classes, c.outShape);
    try {
      processor.getSegments(std::vector<float>(size_t(c.frames * c.classes), 0.5f), *model, c.frames * c.classes);
      ADD_FAILURE() << c.name;
    } catch (const DiarizerError& e) {
      EXPECT_EQ(e.errorCase(), DiarizerError::Case::processingFailed) << c.name;
    }
  }
  // Fewer classes are read as they are.
  const auto five = scoresAsAudio("FiveClasses", 1, 5);
  // The single frame's highest score is class 4, which maps to speakers 1 and 2.
  EXPECT_EQ(processor.getSegments(std::vector<float>{0, 0, 0, 0, 1}, *five, 5).segments[0][0],
            (std::vector<float>{1, 1, 0}));
}

// The model outputs something other than "segments", so the processor has no scores to read.
TEST(SegmentationProcessor, MissingOutputFails) {
  fixtures::ModelBuilder b("NoSegments");
  b.input("audio", ArrayDataType::float32, {1, 1, 7});
  b.op("identity", {"audio"}, {"other"});
  b.output("other", ArrayDataType::float32, {1, 1, 7});
  const auto model = platform::ml::Model::load(b.writeCompiled(platform::paths::temporaryDirectory() / "noseg"));
  SegmentationProcessor processor;
  try {
    processor.getSegments(std::vector<float>(7, 0.0f), *model, 7);
    ADD_FAILURE() << "no error";
  } catch (const DiarizerError& e) {
    EXPECT_EQ(e.errorDescription(), "Processing failed: Missing segments output from segmentation model");
  }
}

// Durations follow 16000 samples per second (8000 gives 0.5). An empty input lists all three
// issues in a fixed order, and loudness does not depend on sign, since −0.5 passes. Embeddings
// fail when empty, when their values are small, or when they hold NaN or infinity.
TEST(AudioValidation, AudioAndEmbeddingChecks) {
  const auto none = AudioValidation::validateAudio({});
  EXPECT_FALSE(none.isValid);
  EXPECT_EQ(none.durationSeconds, 0.0f);
  EXPECT_EQ(none.issues, (std::vector<std::string>{"Audio too short (minimum 1 second)", "No audio data",
                                                   "Audio too quiet or silent"}));
  const auto quiet = AudioValidation::validateAudio(std::vector<float>(16000, 0.005f));
  EXPECT_EQ(quiet.issues, std::vector<std::string>{"Audio too quiet or silent"});
  const auto fine = AudioValidation::validateAudio(std::vector<float>(16000, 0.5f));
  EXPECT_TRUE(fine.isValid);
  EXPECT_EQ(fine.durationSeconds, 1.0f);
  EXPECT_TRUE(fine.issues.empty());
  const auto shortLoud = AudioValidation::validateAudio(std::vector<float>(8000, -0.5f));
  EXPECT_EQ(shortLoud.issues, std::vector<std::string>{"Audio too short (minimum 1 second)"});
  EXPECT_EQ(shortLoud.durationSeconds, 0.5f);

  EXPECT_FALSE(AudioValidation::validateEmbedding({}));
  EXPECT_FALSE(AudioValidation::validateEmbedding({0.05f, 0.05f}));
  EXPECT_TRUE(AudioValidation::validateEmbedding({0.1f, 0.1f}));
  EXPECT_FALSE(AudioValidation::validateEmbedding({1.0f, std::numeric_limits<float>::quiet_NaN()}));
  EXPECT_FALSE(AudioValidation::validateEmbedding({1.0f, std::numeric_limits<float>::infinity()}));
}
