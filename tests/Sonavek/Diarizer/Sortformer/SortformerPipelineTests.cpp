#include "Sonavek/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerModels.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerStateUpdater.hpp"

#include "Platform/Core/Environment.hpp"
#include "tools/FixtureModels/SortformerFixture.hpp"
#include "tools/FixtureModels/SpeakersFixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace sonavek {
namespace {

// Loader chunks through the fixture model and the state updater, as the
// whole-recording run drives them, on two rendered speakers (slots 1 and 2).
TEST(SortformerPipeline, RenderedSpeakersLandInTheirSlotsAndFillTheCache) {
  const auto dir = platform::paths::temporaryDirectory() / ("sortformer-pipeline-" + platform::uuidString());
  const auto cfg = SortformerConfig::defaultConfig();
  SortformerModels models(cfg, platform::ml::Model::load(fixtures::sortformer::writeModel(dir)), 0);
  SortformerStateUpdater updater(cfg);
  SortformerStreamingState state(cfg);

  const std::vector<fixtures::speakers::Turn> turns = {{1, 0.5, 14.0}, {2, 15.0, 29.5}};
  const auto audio = fixtures::speakers::renderTurns(turns);
  SortformerFeatureLoader loader(cfg, audio);
  std::vector<float> finalized;
  int64_t chunks = 0;
  bool compressed = false;
  while (auto chunk = loader.next()) {
    auto out = models.runMainModel(chunk->chunkFeatures, chunk->chunkLength, state.spkcache, state.spkcacheLength,
                                   state.fifo, state.fifoLength, cfg);
    out.chunkEmbeddings.resize(static_cast<size_t>(out.chunkLength * cfg.preEncoderDims));
    const int64_t left = (chunk->leftOffset + cfg.subsamplingFactor / 2) / cfg.subsamplingFactor;
    const int64_t right = (chunk->rightOffset + cfg.subsamplingFactor - 1) / cfg.subsamplingFactor;
    const int64_t cacheBefore = state.spkcacheLength;
    const auto result = updater.streamingUpdate(state, out.chunkEmbeddings, out.predictions, left, right);
    ASSERT_EQ(result.confirmedFrameCount(), 6);
    ASSERT_EQ(result.tentativeFrameCount(), 7);
    finalized.insert(finalized.end(), result.confirmed.begin(), result.confirmed.end());
    // The cache only grows, by whole moves, until it is compressed to 188.
    if (state.spkcacheLength != cacheBefore) {
      EXPECT_TRUE(state.spkcacheLength == cacheBefore + 31 || state.spkcacheLength == 188) << state.spkcacheLength;
      compressed |= state.spkcacheLength == 188 && cacheBefore + 31 > 188;
    }
    EXPECT_LE(state.fifoLength, 40);
    ++chunks;
  }
  EXPECT_EQ(chunks, loader.numChunks);
  EXPECT_TRUE(compressed);

  // Frame t covers 0.08 s from t × 0.08; away from the turn edges, the
  // rendered speaker's slot is high and the others low.
  const auto frames = static_cast<int64_t>(finalized.size() / 4);
  EXPECT_EQ(frames, 6 * chunks);
  int checked = 0;
  for (int64_t t = 0; t < frames; ++t) {
    const double start = 0.08 * static_cast<double>(t), end = start + 0.08;
    int active = -1;
    bool nearEdge = false;
    for (const auto& turn : turns) {
      if (start >= turn.start + 0.1 && end <= turn.end - 0.1) active = turn.speaker;
      nearEdge |= std::abs(start - turn.start) < 0.2 || std::abs(end - turn.end) < 0.2;
      nearEdge |= std::abs(end - turn.start) < 0.2 || std::abs(start - turn.end) < 0.2;
    }
    if (nearEdge) continue;
    for (int s = 0; s < 4; ++s) {
      const float p = finalized[static_cast<size_t>(t * 4 + s)];
      if (s == active) {
        EXPECT_GT(p, 0.9f) << t << " " << s;
      } else {
        EXPECT_LT(p, 0.1f) << t << " " << s;
      }
    }
    ++checked;
  }
  EXPECT_GT(checked, frames * 3 / 4);

  // The compressed cache holds clear frames of both speakers, silence slots
  // for the two silent ones, and the silence mean sits far below speech.
  ASSERT_TRUE(state.spkcachePreds);
  ASSERT_EQ(state.spkcachePreds->size(), 188u * 4);
  int perSlot[4] = {0, 0, 0, 0};
  for (int j = 0; j < 188; ++j)
    for (int s = 0; s < 4; ++s) perSlot[s] += (*state.spkcachePreds)[static_cast<size_t>(j * 4 + s)] > 0.5f;
  EXPECT_EQ(perSlot[0], 0);
  EXPECT_EQ(perSlot[3], 0);
  EXPECT_GT(perSlot[1], 20);
  EXPECT_GT(perSlot[2], 20);
  EXPECT_GT(state.silenceFrameCount, 0);
  for (int s = 0; s < 4; ++s) EXPECT_LT(state.meanSilenceEmbedding[static_cast<size_t>(s)], -10.0f);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sonavek
