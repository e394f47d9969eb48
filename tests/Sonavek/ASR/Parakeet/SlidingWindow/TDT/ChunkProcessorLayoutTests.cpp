#include "Sonavek/ASR/Parakeet/AsrModelVersion.hpp"
#include "Sonavek/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Sonavek/Shared/Audio/ArrayAudioSampleSource.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace sonavek;

namespace {

ChunkProcessor processorOver(std::vector<float> samples) {
  ChunkProcessor p;
  p.totalSamples = static_cast<int64_t>(samples.size());
  p.sampleSource = std::make_shared<ArrayAudioSampleSource>(std::move(samples));
  return p;
}

std::vector<int64_t> startsOf(const std::vector<ChunkProcessor::ChunkStartDecision>& d) {
  std::vector<int64_t> s;
  for (const auto& x : d) s.push_back(x.start);
  return s;
}

}  // namespace

TEST(ChunkLayoutTest, LayoutsForBothContextSettings) {
  ChunkProcessor p;
  EXPECT_EQ(p.chunkLayout(true, AsrModelVersion::v3), (ChunkProcessor::ChunkLayout{238080, 206080, 1280, 0}));
  EXPECT_EQ(p.chunkLayout(false, AsrModelVersion::v2), (ChunkProcessor::ChunkLayout{239360, 207360, 0, 0}));
  EXPECT_EQ(p.chunkLayout(false, std::nullopt).warmupPrefixSamples, 0);
  p.noMelWarmupPrefixFrames = 4;
  EXPECT_EQ(p.chunkLayout(false, AsrModelVersion::v3).warmupPrefixSamples, 4 * 1280);
  EXPECT_EQ(p.chunkLayout(true, AsrModelVersion::v3).warmupPrefixSamples, 0);
  EXPECT_EQ(p.strideSamples(238080) % 1280, 0);
  EXPECT_EQ(p.strideSamples(1280), 1280);  // never below one frame
}

TEST(ChunkLayoutTest, RegularStartsAndChunkWindows) {
  auto p = processorOver(std::vector<float>(2 * 206080 + 1, 0.0f));
  EXPECT_EQ(startsOf(p.regularChunkStarts(206080)), (std::vector<int64_t>{0, 206080, 412160}));

  auto shortOne = processorOver(std::vector<float>(206080, 0.0f));
  EXPECT_EQ(startsOf(shortOne.regularChunkStarts(206080)), (std::vector<int64_t>{0}));
  EXPECT_EQ(startsOf(shortOne.silenceAlignedChunkStarts(238080, 206080, false)), (std::vector<int64_t>{0}));

  auto longer = processorOver(std::vector<float>(700000, 0.0f));
  const auto layout = p.chunkLayout(true, AsrModelVersion::v3);
  const auto w0 = longer.chunkWindow(layout, 0, 0, false);
  ASSERT_TRUE(w0);
  EXPECT_EQ(w0->readStart, 0);
  EXPECT_EQ(w0->end, 238080);
  EXPECT_EQ(w0->contextFrameAdjustment, 0);
  EXPECT_FALSE(w0->isLastChunk);

  const auto w1 = longer.chunkWindow(layout, 1, 206080, false);
  ASSERT_TRUE(w1);
  EXPECT_EQ(w1->readStart, 206080 - 1280);
  EXPECT_EQ(w1->end, 206080 + 238080);
  EXPECT_EQ(w1->contextFrameAdjustment, 1);
  EXPECT_EQ(w1->globalFrameOffset, 161);
  EXPECT_EQ(w1->actualAudioFrames, 186);
  EXPECT_FALSE(w1->emitTokensAfterGlobalFrame);

  // On the shorter recording chunk 1 already reaches the end and is the last.
  const auto last = p.chunkWindow(layout, 1, 206080, false);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->isLastChunk);
  EXPECT_EQ(last->end, 2 * 206080 + 1);
  EXPECT_EQ(last->actualAudioFrames, 162);  // 206,081 samples: a started frame counts
  EXPECT_FALSE(p.chunkWindow(layout, 3, 2 * 206080 + 1, false));
}

TEST(ChunkLayoutTest, WarmupPrefixWindow) {
  auto p = processorOver(std::vector<float>(600000, 0.0f));
  p.noMelWarmupPrefixFrames = 5;
  const auto layout = p.chunkLayout(false, AsrModelVersion::v3);
  const auto w = p.chunkWindow(layout, 1, 256000, true);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->readStart, 256000 - 6400);
  EXPECT_EQ(w->end, 256000 + 239360 - 6400);
  EXPECT_EQ(w->globalFrameOffset, (256000 - 6400) / 1280);
  EXPECT_EQ(w->emitTokensAfterGlobalFrame, 200);
  EXPECT_EQ(w->initialTimeIndexOverride, 0);
  EXPECT_EQ(w->contextFrameAdjustment, 0);
}

TEST(ChunkLayoutTest, SilenceAlignedStartsOnSilenceAndOnNoise) {
  const int64_t total = 700000;
  const int64_t chunk = 239360, stride = 207360;
  // Total silence: every score is 0, so the earliest counted frame of each
  // ±50-frame range wins.
  auto silent = processorOver(std::vector<float>(total, 0.0f));
  const auto quiet = silent.silenceAlignedChunkStarts(chunk, stride, false);
  ASSERT_EQ(quiet.size(), silent.regularChunkStarts(stride).size());
  EXPECT_EQ(quiet[1].start, (stride / 1280 - 50) * 1280);
  EXPECT_EQ(quiet[2].start, (2 * stride / 1280 - 50) * 1280);

  // Constant loud noise: neither search is accepted and every start is the
  // target floored to a frame.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  std::vector<float> loud(total);
  for (auto& v : loud) v = noise(rng);
  auto noisy = processorOver(loud);
  const auto starts = noisy.silenceAlignedChunkStarts(chunk, stride, false);
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[1].start, (stride / 1280) * 1280);
  EXPECT_EQ(starts[2].start, (2 * stride / 1280) * 1280);
  for (size_t k = 1; k < starts.size(); ++k) {
    EXPECT_GE(starts[k].start, starts[k - 1].start + 1280);
    EXPECT_LE(starts[k].start, starts[k - 1].start + chunk - 7680);
    EXPECT_FALSE(starts[k].useWarmupPrefix);
  }
}

TEST(ChunkLayoutTest, SilenceAlignedStartMovesIntoAQuietGap) {
  const int64_t total = 500000;
  std::vector<float> audio(total);
  for (int64_t i = 0; i < total; ++i) audio[i] = 0.3f * std::sin(0.05f * float(i));
  // A quiet stretch 20 frames before the first target.
  const int64_t gap = (207360 / 1280 - 20) * 1280;
  for (int64_t i = gap - 2000; i < gap + 2000; ++i) audio[i] = 0;
  auto p = processorOver(audio);
  const auto starts = p.silenceAlignedChunkStarts(239360, 207360, false);
  ASSERT_GE(starts.size(), 2u);
  EXPECT_EQ(starts[1].start, gap);
}

TEST(ChunkLayoutTest, SilenceAlignedStartWithAWarmupPrefix) {
  // Loud audio with a short quiet gap at 147,200, 47 frames before the
  // target 207,360; the audio right after the gap is busy, so a start there
  // would want a warm-up prefix.
  const int64_t total = 400000, gapStart = 145920, gapEnd = 148480;
  std::vector<float> audio(total);
  for (int64_t i = 0; i < total; ++i) audio[i] = 0.3f * std::sin(0.05f * float(i));
  std::fill(audio.begin() + gapStart, audio.begin() + gapEnd, 0.0f);

  // Without warm-up the gap is taken as it is.
  EXPECT_EQ(processorOver(audio).silenceAlignedChunkStarts(239360, 207360, false),
            (std::vector<ChunkProcessor::ChunkStartDecision>{{0, false}, {147200, false}}));
  // With warm-up, and both the target and the next chunk's latest start
  // loud, the target is taken instead, without a prefix.
  EXPECT_EQ(processorOver(audio).silenceAlignedChunkStarts(239360, 207360, true),
            (std::vector<ChunkProcessor::ChunkStartDecision>{{0, false}, {207360, false}}));
  // With the target quiet as well, the earlier gap stays, with a prefix.
  std::fill(audio.begin() + 207360 - 1280, audio.begin() + 207360 + 1280, 0.0f);
  EXPECT_EQ(processorOver(audio).silenceAlignedChunkStarts(239360, 207360, true),
            (std::vector<ChunkProcessor::ChunkStartDecision>{{0, false}, {147200, true}}));
}

TEST(ChunkLayoutTest, WarmupCheckAndBoundaryEnergy) {
  std::vector<float> audio(10000, 0.0f);
  for (int i = 5000; i < 5320; ++i) audio[i] = 0.01f;
  auto p = processorOver(audio);
  EXPECT_FALSE(p.shouldUseWarmupPrefix(0));      // 3,200 quiet samples
  EXPECT_TRUE(p.shouldUseWarmupPrefix(4000));    // a busy window within 0.2 s
  EXPECT_TRUE(p.shouldUseWarmupPrefix(9000));    // fewer than 3,200 samples left
  EXPECT_FLOAT_EQ(p.boundaryEnergyScore(5160, 160), 0.0001f);
  EXPECT_EQ(p.boundaryEnergyScore(20000, 100), 0.0f);  // empty window
}
