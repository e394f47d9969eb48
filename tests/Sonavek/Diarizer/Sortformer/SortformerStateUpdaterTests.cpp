#include "Sonavek/Diarizer/Sortformer/SortformerStateUpdater.hpp"

#include "Sonavek/Diarizer/Sortformer/SortformerError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace sonavek {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The default numbers with two-value embeddings, so arrays stay readable.
SortformerConfig smallConfig() {
  auto c = SortformerConfig::defaultConfig();
  c.preEncoderDims = 2;
  return c;
}

// One chunk: `frames` embeddings (value = `first` + frame, then its negative)
// and predictions for C + F cache/FIFO frames followed by the chunk's frames.
struct ChunkInput {
  std::vector<float> embeddings;
  std::vector<float> preds;
};
ChunkInput chunkInput(int64_t memoryFrames, int64_t frames, float first) {
  ChunkInput in;
  for (int64_t t = 0; t < frames; ++t) {
    in.embeddings.push_back(first + static_cast<float>(t));
    in.embeddings.push_back(-(first + static_cast<float>(t)));
  }
  for (int64_t i = 0; i < (memoryFrames + frames) * 4; ++i) in.preds.push_back(0.001f * static_cast<float>(i % 997));
  return in;
}

TEST(SortformerStateUpdater, FifoFillsThenItsOldestFramesMoveToTheCache) {
  const auto cfg = smallConfig();
  SortformerStateUpdater updater(cfg);
  SortformerStreamingState state(cfg);
  ASSERT_EQ(state.meanSilenceEmbedding.size(), 2u);
  // 14 frames a chunk: 1 left, 6 core, 7 right (the first chunk too, for simplicity).
  for (int n = 0; n < 7; ++n) {
    const int64_t memory = state.spkcacheLength + state.fifoLength;
    const auto in = chunkInput(memory, 14, 100.0f * static_cast<float>(n));
    const auto fifoBefore = state.fifoLength;
    const auto result = updater.streamingUpdate(state, in.embeddings, in.preds, 1, 7);
    EXPECT_EQ(result.numSpeakers, 4);
    ASSERT_EQ(result.confirmedFrameCount(), 6);
    ASSERT_EQ(result.tentativeFrameCount(), 7);
    const int64_t b = memory + 1;
    EXPECT_EQ(result.confirmed, std::vector<float>(in.preds.begin() + b * 4, in.preds.begin() + (b + 6) * 4));
    EXPECT_EQ(result.tentative, std::vector<float>(in.preds.begin() + (b + 6) * 4, in.preds.begin() + (b + 13) * 4));
    if (n == 0) {
      // An empty FIFO on entry: its predictions are the chunk's confirmed ones.
      ASSERT_TRUE(state.fifoPreds);
      EXPECT_EQ(*state.fifoPreds, result.confirmed);
    } else if (n < 6) {
      // The FIFO frames' predictions come from this run, then the new core's.
      auto want = std::vector<float>(in.preds.begin(), in.preds.begin() + fifoBefore * 4);
      want.insert(want.end(), result.confirmed.begin(), result.confirmed.end());
      EXPECT_EQ(*state.fifoPreds, want);
    }
  }
  // 42 frames > 40: 31 moved, 11 remain, the cache has no predictions yet.
  EXPECT_EQ(state.fifoLength, 11);
  EXPECT_EQ(state.fifo.size(), 22u);
  EXPECT_EQ(state.fifoPreds->size(), 44u);
  EXPECT_EQ(state.spkcacheLength, 31);
  EXPECT_EQ(state.spkcache.size(), 62u);
  EXPECT_FALSE(state.spkcachePreds);
  // Core frame k of chunk n is embedding 100n + 1 + k; the cache holds the
  // first 31 core frames in order, the FIFO the last 11.
  auto coreValue = [](int index) { return 100.0f * static_cast<float>(index / 6) + 1.0f + static_cast<float>(index % 6); };
  for (int i = 0; i < 31; ++i) EXPECT_EQ(state.spkcache[static_cast<size_t>(2 * i)], coreValue(i)) << i;
  for (int i = 0; i < 11; ++i) EXPECT_EQ(state.fifo[static_cast<size_t>(2 * i)], coreValue(31 + i)) << i;
}

TEST(SortformerStateUpdater, SilenceIsASumStrictlyBelowTheThreshold) {
  const auto cfg = smallConfig();
  SortformerStateUpdater updater(cfg);
  SortformerStreamingState state(cfg);
  const std::vector<float> preds = {
      0.2f, 0, 0, 0,          // exactly the threshold: speech
      0.1f, 0.1f, 0, 0,       // exactly the threshold again
      0.05f, 0.05f, 0.05f, 0.04f,  // below: silent
      0.9f, 0, 0, 0,          // speech
      0.0f, 0, 0, 0,          // silent
  };
  const std::vector<float> embs = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  updater.updateSilenceProfile(state, embs, preds, 5);
  EXPECT_EQ(state.silenceFrameCount, 2);
  EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], (5.0f + 9.0f) / 2);
  EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[1], (6.0f + 10.0f) / 2);
  // Values past the end of the arrays are skipped: a silent frame without
  // embeddings is counted but moves no component; frames without
  // probabilities are not judged at all.
  updater.updateSilenceProfile(state, {}, std::vector<float>{0, 0, 0, 0}, 3);
  EXPECT_EQ(state.silenceFrameCount, 3);
  EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], 7.0f);
}

TEST(SortformerStateUpdater, LogPredictionScoresFollowTheFormula) {
  SortformerStateUpdater updater(smallConfig());
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-0.1f, 1.1f);
  std::vector<float> preds(40);
  for (float& p : preds) p = u(rng);
  preds[0] = 0.0f;
  preds[1] = 1.0f;
  const auto scores = updater.getLogPredScores(preds, 10);
  ASSERT_EQ(scores.size(), 40u);
  auto q = [](double x) { return std::log(1 - std::min(std::max(x, 0.0), 0.75)); };
  for (size_t i = 0; i < 10; ++i) {
    double frame = 0;
    for (size_t s = 0; s < 4; ++s) frame += q(preds[i * 4 + s]);
    for (size_t s = 0; s < 4; ++s) {
      const double p = preds[i * 4 + s];
      const double want = std::log(std::max(p, 0.25)) - q(p) + frame + std::log(2.0);
      EXPECT_NEAR(scores[i * 4 + s], want, 1e-5) << i << " " << s;
    }
  }
}

TEST(SortformerStateUpdater, LowScoresAreDisabled) {
  SortformerStateUpdater updater(smallConfig());
  const std::vector<float> preds = {
      0.9f, 0.5f, 0.6f, 0.7f,
      0.8f, 0.1f, 0.6f, 0.7f,
      0.2f, 0.9f, 0.6f, 0.7f,
  };
  const std::vector<float> scores = {
      1.0f, 5.0f, -0.5f, 0.0f,
      -1.0f, 5.0f, -0.1f, 2.0f,
      3.0f, 0.5f, -2.0f, -3.0f,
  };
  // Positives: speaker 0 one, speaker 1 one, speaker 2 none, speaker 3 one.
  const auto out = updater.disableLowScores(preds, scores, 3, 1);
  const std::vector<float> want = {
      1.0f, -kInf, -0.5f, -kInf,  // 0.5 is not above 0.5; speaker 3's 0 is not positive
      -kInf, -kInf, -0.1f, 2.0f,  // speaker 0 has a positive: its −1 goes
      -kInf, 0.5f, -2.0f, -kInf,  // speaker 2 has no positive: its scores stay
  };
  EXPECT_EQ(out, want);
  // With a higher minimum nothing non-positive goes but the ≤ 0.5 frames.
  const auto lenient = updater.disableLowScores(preds, scores, 3, 2);
  EXPECT_EQ(lenient[4], -1.0f);
  EXPECT_EQ(lenient[3], 0.0f);
}

TEST(SortformerStateUpdater, BoostRaisesEachSpeakersTopFiniteScores) {
  SortformerStateUpdater updater(smallConfig());
  const std::vector<float> scores = {
      1.0f, -kInf, 0.0f, 2.0f,
      3.0f, -kInf, 0.0f, 2.0f,
      1.0f, -kInf, 0.0f, 1.0f,
  };
  const auto out = updater.boostTopKScores(scores, 3, 2, 2.0f);
  const float b = 1.3862944f;
  const std::vector<float> want = {
      1.0f + b, -kInf, 0.0f + b, 2.0f + b,  // speaker 0: 3 and the earlier 1
      3.0f + b, -kInf, 0.0f + b, 2.0f + b,  // speaker 2: ties, the two earliest
      1.0f, -kInf, 0.0f, 1.0f,
  };
  EXPECT_EQ(out, want);
  const auto weak = updater.boostTopKScores(scores, 3, 5, 1.0f);
  EXPECT_EQ(weak[8], 1.0f + 0.6931472f);  // fewer than k frames: all of them
  EXPECT_EQ(weak[1], -kInf);
}

TEST(SortformerStateUpdater, TopKIndicesGroupBySpeakerAndDisableTheRest) {
  auto cfg = smallConfig();
  cfg.spkcacheSilFramesPerSpk = 0;
  SortformerStateUpdater updater(cfg);
  // Two frames: flat index s × 2 + i.
  const std::vector<float> scores = {
      5.0f, 1.0f, -kInf, 2.0f,  // frame 0
      4.0f, 3.0f, 7.0f, -kInf,  // frame 1
  };
  const auto top3 = updater.getTopKIndices(scores, 2, 3);
  // Picks 7 (s2 f1, flat 5), 5 (s0 f0, flat 0), 4 (s0 f1, flat 1) → sorted 0, 1, 5.
  EXPECT_EQ(top3.indices, (std::vector<int64_t>{0, 1, 1}));
  EXPECT_EQ(top3.isDisabled, (std::vector<bool>{false, false, false}));
  // k above frameCount × 4: all eight selected, the two −infinity picks and
  // the four surplus entries disabled and 0.
  const auto top12 = updater.getTopKIndices(scores, 2, 12);
  ASSERT_EQ(top12.indices.size(), 12u);
  EXPECT_EQ(top12.indices, (std::vector<int64_t>{0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(top12.isDisabled,
            (std::vector<bool>{false, false, false, false, false, false, true, true, true, true, true, true}));
  EXPECT_TRUE(updater.getTopKIndices(scores, 2, 0).indices.empty());
  // A silence placeholder (the last Z frames) is disabled too.
  cfg.spkcacheSilFramesPerSpk = 1;
  const auto withPlaceholders = SortformerStateUpdater(cfg).getTopKIndices(scores, 2, 3);
  EXPECT_EQ(withPlaceholders.indices, (std::vector<int64_t>{0, 0, 0}));
  EXPECT_EQ(withPlaceholders.isDisabled, (std::vector<bool>{false, true, true}));
}

TEST(SortformerStateUpdater, CompressionKeepsClearFramesAndSilenceSlots) {
  // Capacity 8 with one silence slot per speaker: quota 1, weak count 1,
  // no strong boost, minimum positives 0.
  auto cfg = smallConfig();
  cfg.spkcacheLen = 8;
  cfg.spkcacheSilFramesPerSpk = 1;
  SortformerStateUpdater updater(cfg);
  SortformerStreamingState state(cfg);
  state.meanSilenceEmbedding = {-1.0f, -2.0f};
  state.spkcacheLength = 10;
  std::vector<float> preds;
  for (int i = 0; i < 10; ++i) {
    state.spkcache.push_back(static_cast<float>(i));
    state.spkcache.push_back(static_cast<float>(i) + 0.5f);
    // Speaker 0 alone in every frame, equally clearly; speaker 3 never above 0.5.
    preds.insert(preds.end(), {0.9f, 0.05f, 0.05f, 0.3f});
  }
  state.spkcachePreds = preds;
  updater.compressSpkcache(state);
  // Frames 8 and 9 just entered (+0.05) and frame 8 also takes the weak
  // boost; the two other kept frames are the earliest of the equal rest.
  // Every speaker keeps its silence slot; speaker 3 has nothing else.
  EXPECT_EQ(state.spkcacheLength, 8);
  const std::vector<float> wantCache = {0, 0.5f, 1, 1.5f, 8, 8.5f, 9, 9.5f, -1, -2, -1, -2, -1, -2, -1, -2};
  EXPECT_EQ(state.spkcache, wantCache);
  std::vector<float> wantPreds;
  for (int j = 0; j < 4; ++j) wantPreds.insert(wantPreds.end(), {0.9f, 0.05f, 0.05f, 0.3f});
  wantPreds.resize(32, 0.0f);
  EXPECT_EQ(*state.spkcachePreds, wantPreds);
}

TEST(SortformerStateUpdater, CompressionWithBoostsAndASpeakerWithoutFrames) {
  // The default quota: 44 a speaker, strong 33, weak 66, minimum 22.
  auto cfg = smallConfig();
  SortformerStateUpdater updater(cfg);
  SortformerStreamingState state(cfg);
  state.meanSilenceEmbedding = {-7.0f, -7.0f};
  const int n = 219;  // 188 + 31
  state.spkcacheLength = n;
  std::vector<float> preds;
  for (int i = 0; i < n; ++i) {
    state.spkcache.push_back(static_cast<float>(i));
    state.spkcache.push_back(0.0f);
    // Speakers 0 to 2 take turns; speaker 3 is never above 0.5. Clarity
    // rises with the frame number within each speaker.
    const int s = i % 3;
    std::vector<float> frame = {0.1f, 0.1f, 0.1f, 0.4f};
    frame[static_cast<size_t>(s)] = 0.55f + 0.4f * static_cast<float>(i) / n;
    preds.insert(preds.end(), frame.begin(), frame.end());
  }
  state.spkcachePreds = preds;
  updater.compressSpkcache(state);
  ASSERT_EQ(state.spkcacheLength, 188);
  ASSERT_EQ(state.spkcache.size(), 376u);
  // 73 frames a speaker for speakers 0-2, 3 silence slots each for all
  // four: 219 + 12 candidates for 188 places. Speaker 3's block is its three
  // silence slots; every kept frame is its speaker's, in time order.
  int silence = 0;
  std::vector<int> kept(3, 0);
  float last = -1;
  int lastSpeaker = -1;
  for (int j = 0; j < 188; ++j) {
    const float e = state.spkcache[static_cast<size_t>(2 * j)];
    if (e == -7.0f) {
      ++silence;
      continue;
    }
    const int frame = static_cast<int>(e);
    const int s = frame % 3;
    if (s == lastSpeaker) {
      EXPECT_GT(e, last);
    }
    EXPECT_GE(s, lastSpeaker);
    lastSpeaker = s;
    last = e;
    ++kept[static_cast<size_t>(s)];
    EXPECT_EQ((*state.spkcachePreds)[static_cast<size_t>(4 * j + s)], preds[static_cast<size_t>(4 * frame + s)]);
  }
  EXPECT_GE(silence, 12);
  EXPECT_EQ(kept[0] + kept[1] + kept[2] + silence, 188);
  // The latest and clearest frame of each speaker survives.
  for (int frame : {216, 217, 218}) {
    bool found = false;
    for (int j = 0; j < 188; ++j) found |= state.spkcache[static_cast<size_t>(2 * j)] == static_cast<float>(frame);
    EXPECT_TRUE(found) << frame;
  }
}

TEST(SortformerStateUpdater, InsufficientLengthsThrowBeforeTheMemoriesChange) {
  const auto cfg = smallConfig();
  SortformerStateUpdater updater(cfg);
  SortformerStreamingState base(cfg);
  base.fifo = {1, 2, 3, 4};
  base.fifoLength = 2;
  base.fifoPreds = std::vector<float>(8, 0.5f);
  base.spkcache = {9, 9};
  base.spkcacheLength = 1;
  const auto chunk = chunkInput(3, 14, 0.0f);

  struct Case {
    size_t predCount;
    const char* message;
    bool fifoPredsReplaced;
  };
  const Case cases[] = {
      {11, "Insufficient preds length: Not enough predictions for FIFO in streaming update: 12 > 11", false},
      {12 + 4 * 6, "Insufficient preds length: Not enough predictions for chunk in streaming update: 40 > 36", true},
      {40 + 4 * 6, "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: "
                   "68 > 64",
       true},
  };
  for (const auto& c : cases) {
    auto state = base;
    std::vector<float> preds(c.predCount);
    for (size_t i = 0; i < preds.size(); ++i) preds[i] = static_cast<float>(i);
    try {
      updater.streamingUpdate(state, chunk.embeddings, preds, 1, 7);
      ADD_FAILURE() << c.message;
    } catch (const SortformerError& e) {
      EXPECT_EQ(e.errorCase(), SortformerError::Case::insufficientPredsLength);
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_EQ(state.fifo, base.fifo);
    EXPECT_EQ(state.fifoLength, 2);
    EXPECT_EQ(state.spkcache, base.spkcache);
    EXPECT_EQ(state.spkcacheLength, 1);
    EXPECT_EQ(state.silenceFrameCount, 0);
    const std::vector<float> replaced = {4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(*state.fifoPreds, c.fifoPredsReplaced ? replaced : *base.fifoPreds);
  }
  // Fewer embedding frames than both contexts: refused as too short.
  auto state = base;
  try {
    updater.streamingUpdate(state, std::vector<float>(14, 0.0f), std::vector<float>(200, 0.0f), 1, 7);
    ADD_FAILURE();
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.message(),
              "Insufficient chunk length: Not enough chunk embeddings for streaming update: 16 > 14");
  }
  EXPECT_EQ(state.fifo, base.fifo);
}

TEST(SortformerStateUpdater, SigmoidOfEveryElement) {
  const auto out = SortformerStateUpdater::applySigmoid({0.0f, 2.0f, -2.0f, 40.0f});
  EXPECT_FLOAT_EQ(out[0], 0.5f);
  EXPECT_NEAR(out[1], 1 / (1 + std::exp(-2.0)), 1e-6);
  EXPECT_NEAR(out[2], 1 / (1 + std::exp(2.0)), 1e-6);
  EXPECT_FLOAT_EQ(out[3], 1.0f);
}

}  // namespace
}  // namespace sonavek
