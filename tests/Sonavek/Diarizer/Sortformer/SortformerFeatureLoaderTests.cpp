/*
 * Tests the Sortformer feature loader's chunking, the streaming state's fresh and cleaned values,
 * and the frame counts of StreamingUpdateResult. The loader computes one mel spectrogram for the
 * whole recording up front. Each next() call then returns a core of chunkLen frames, with up to lc
 * frames of left context and exactly rc frames of right context, and moves startFeat on by one
 * core. The tests compare chunk offsets, lengths and feature slices against a mel computed
 * directly, and check where chunking stops.
 */
#include "Sonavek/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "Sonavek/Diarizer/Sortformer/StreamingUpdateResult.hpp"

#include "Sonavek/Shared/Audio/AudioMelSpectrogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace sonavek {
namespace {

// Samples whose centre-padded mel has `frames` frames: (n + 112) / 160 + 1.
std::vector<float> noiseForMelFrames(int frames, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 0.1f);
  // Inverts the frame formula; for example 160 frames gives 159 * 160 - 112 = 25328 samples, and
  // (25328 + 112) / 160 + 1 = 160. Callers here pass at least 2 frames.
  std::vector<float> samples(static_cast<size_t>((frames - 1) * 160 - 112));
  for (float& s : samples) s = n(rng);
  return samples;
}

TEST(SortformerFeatureLoader, ChunksCarryContextAndOnlyWholeRightContexts) {
  const auto cfg = SortformerConfig::defaultConfig();
  const auto audio = noiseForMelFrames(160);
  SortformerFeatureLoader loader(cfg, audio);
  EXPECT_EQ(loader.lc, 8);
  EXPECT_EQ(loader.rc, 56);
  EXPECT_EQ(loader.chunkLen, 48);
  EXPECT_EQ(loader.melFeatures, 128);
  ASSERT_EQ(loader.featLength, 160);
  EXPECT_EQ(loader.featSeqLength, 160);
  // With 160 frames, the cores 0-48 and 48-96 need right context up to frames 104 and 152, which
  // fit. The core 96-144 would need frames up to 200, so only two chunks are counted.
  EXPECT_EQ(loader.numChunks, 2);

  // The loader's own front end: 128 bands, FFT 512, hop 160, window 400
  // (symmetric), pre-emphasis 0.97, floor 2^-24 added, centre padding.
  AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, std::ldexp(1.0f, -24),
                          AudioMelSpectrogram::LogFloorMode::additive, false);
  const auto direct = mel.computeFlatTransposed(audio, 0.0f);
  EXPECT_EQ(loader.featSeq, direct.mel);

  // featSeq is time-major with 128 bands per frame, so frame f starts at f * 128; this returns
  // frames [first, end).
  auto slice = [&](int64_t first, int64_t end) {
    return std::vector<float>(loader.featSeq.begin() + first * 128, loader.featSeq.begin() + end * 128);
  };
  const auto first = loader.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->leftOffset, 0);  // nothing to the left of the recording
  EXPECT_EQ(first->rightOffset, 56);
  // The length is 0 left + 48 core + 56 right = 104.
  EXPECT_EQ(first->chunkLength, 104);
  EXPECT_EQ(first->chunkFeatures, slice(0, 104));
  EXPECT_EQ(loader.startFeat, 48);

  const auto second = loader.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->leftOffset, 8);
  // The length is 8 left + 48 core + 56 right = 112, which spans frames 48 - 8 = 40 up to 96 + 56
  // = 152.
  EXPECT_EQ(second->chunkLength, 112);
  EXPECT_EQ(second->chunkFeatures, slice(40, 152));
  EXPECT_EQ(loader.startFeat, 96);

  // The third core (96-144) lacks 40 of its 56 right-context frames: no
  // chunk, now or later; the end of the attempted core is kept.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(loader.next());
    EXPECT_EQ(loader.endFeat, 144);
    EXPECT_EQ(loader.startFeat, 96);
  }
}

TEST(SortformerFeatureLoader, ShortAndEmptyRecordingsGiveNoChunk) {
  const auto cfg = SortformerConfig::defaultConfig();
  // 103 is one frame short of the 48 + 56 = 104 that a first chunk needs; 104 is tested just
  // below.
  for (int frames : {103, 60, 2}) {
    SortformerFeatureLoader loader(cfg, noiseForMelFrames(frames));
    EXPECT_EQ(loader.featLength, frames);
    EXPECT_EQ(loader.numChunks, 0);
    EXPECT_FALSE(loader.next()) << frames;
    EXPECT_FALSE(loader.next()) << frames;
  }
  SortformerFeatureLoader exact(cfg, noiseForMelFrames(104));
  EXPECT_EQ(exact.numChunks, 1);
  EXPECT_TRUE(exact.next());
  EXPECT_FALSE(exact.next());

  SortformerFeatureLoader empty(cfg, {});
  EXPECT_EQ(empty.featLength, 0);
  // The padded mel of no samples still has one frame, but featLength reports 0 valid frames, so no
  // chunk is formed.
  EXPECT_EQ(empty.featSeqLength, 1);
  EXPECT_EQ(empty.numChunks, 0);
  EXPECT_FALSE(empty.next());
}

TEST(SortformerFeatureLoader, ChunksCoverEveryCoreOfALongRecordingOnce) {
  auto cfg = SortformerConfig::efficientV2_1();  // 200-frame cores
  // 1093 frames: five 200-frame cores end at 1000, and the last needs 1000 + 56 <= 1093. A sixth
  // core would need frame 1256.
  const int frames = 1000 + 7 * 8 + 37;
  SortformerFeatureLoader loader(cfg, noiseForMelFrames(frames, 9));
  int64_t covered = 0, count = 0;
  while (auto chunk = loader.next()) {
    const int64_t chunkFrames = static_cast<int64_t>(chunk->chunkFeatures.size()) / 128;
    // Each chunk holds its left context, one full core and the whole 56-frame right context; only
    // the first chunk has no left context.
    EXPECT_EQ(chunkFrames, chunk->leftOffset + 200 + 56);
    EXPECT_EQ(chunk->leftOffset, count == 0 ? 0 : 8);
    covered += 200;
    ++count;
  }
  EXPECT_EQ(count, loader.numChunks);
  EXPECT_EQ(covered, 1000);
}

TEST(SortformerStreamingState, FreshAndCleanedStates) {
  const auto cfg = SortformerConfig::defaultConfig();
  SortformerStreamingState state(cfg);
  EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, 0.0f));
  EXPECT_EQ(state.spkcacheLength, 0);
  EXPECT_EQ(state.fifoLength, 0);
  EXPECT_FALSE(state.spkcachePreds);
  EXPECT_FALSE(state.fifoPreds);
  EXPECT_TRUE(state.spkcache.empty());
  // The cache and FIFO buffers are reserved above their nominal 188 and 40 frames of 512 values,
  // but stay empty.
  EXPECT_GE(state.spkcache.capacity(), static_cast<size_t>((188 + 31) * 512));
  EXPECT_GE(state.fifo.capacity(), static_cast<size_t>((40 + 6) * 512));
  state.fifo.assign(10, 1.0f);
  state.fifoLength = 5;
  state.fifoPreds = std::vector<float>(20, 0.5f);
  state.spkcachePreds = std::vector<float>(4, 0.5f);
  state.silenceFrameCount = 3;
  // cleanup empties the silence mean rather than zeroing it, and clears both prediction buffers
  // and the silence count.
  state.cleanup();
  EXPECT_TRUE(state.meanSilenceEmbedding.empty());
  EXPECT_TRUE(state.fifo.empty());
  EXPECT_EQ(state.fifoLength, 0);
  EXPECT_EQ(state.silenceFrameCount, 0);
  EXPECT_FALSE(state.fifoPreds);
  EXPECT_FALSE(state.spkcachePreds);
}

TEST(StreamingUpdateResult, FrameCounts) {
  // Predictions hold 4 speakers per frame, so 28 floats give 7 confirmed frames and 12 give 3
  // tentative ones.
  StreamingUpdateResult r{std::vector<float>(28), std::vector<float>(12), 4};
  EXPECT_EQ(r.confirmedFrameCount(), 7);
  EXPECT_EQ(r.tentativeFrameCount(), 3);
  // 30 / 4 truncates to 7, so a partial trailing frame is not counted.
  StreamingUpdateResult partial{std::vector<float>(30), {}, 4};
  EXPECT_EQ(partial.confirmedFrameCount(), 7);
  EXPECT_EQ(partial.tentativeFrameCount(), 0);
}

}  // namespace
}  // namespace sonavek
