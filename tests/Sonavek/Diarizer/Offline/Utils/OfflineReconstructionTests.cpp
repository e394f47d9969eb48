#include "Sonavek/Diarizer/Offline/Utils/OfflineReconstruction.hpp"

#include "tests/Sonavek/Shared/Download/LogCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

namespace sonavek {
namespace {

using platform::system::LogType;
using ::testing::Contains;
using ::testing::ElementsAre;

// Frames of 1 s so that times read as frame numbers.
SegmentationOutput reconstructionInput(const std::vector<std::vector<std::vector<float>>>& windows,
                                       std::vector<double> offsets, double frameDuration = 1.0) {
  SegmentationOutput s;
  s.speakerWeights = windows;
  s.numChunks = static_cast<int64_t>(windows.size());
  s.numFrames = windows.empty() ? 0 : static_cast<int64_t>(windows.front().size());
  s.numSpeakers = 3;
  s.chunkOffsets = std::move(offsets);
  s.frameDuration = frameDuration;
  return s;
}

// Frames of a window from per-frame active slot lists.
std::vector<std::vector<float>> framesOf(const std::vector<std::vector<int>>& active) {
  std::vector<std::vector<float>> out;
  for (const auto& a : active) {
    std::vector<float> f(3, 0.0f);
    for (int s : a) f[static_cast<size_t>(s)] = 1.0f;
    out.push_back(f);
  }
  return out;
}

OfflineDiarizerConfig permissive() {
  OfflineDiarizerConfig c;
  c.embedding.minSegmentDurationSeconds = 0.0;
  c.postProcessing.minGapDurationSeconds = 0.0;
  c.postProcessing.exclusiveSegments = false;
  return c;
}

struct SegmentView {
  std::string speaker;
  float start;
  float end;
  bool operator==(const SegmentView&) const = default;
};
void PrintTo(const SegmentView& s, std::ostream* os) { *os << s.speaker << " [" << s.start << ", " << s.end << ")"; }

std::vector<SegmentView> viewOf(const std::vector<TimedSpeakerSegment>& segments) {
  std::vector<SegmentView> v;
  for (const auto& s : segments) v.push_back({s.speakerId(), s.startTimeSeconds(), s.endTimeSeconds()});
  return v;
}

const std::vector<std::vector<double>> kTwoCentroids = {{1, 0}, {0, 1}};
const std::vector<std::vector<double>> kFourCentroids = {{1, 0}, {0, 1}, {1, 1}, {2, 1}};

TEST(OfflineReconstructionTest, DegenerateInputsGiveNothing) {
  const OfflineReconstruction r(permissive());
  auto input = reconstructionInput({framesOf({{0}})}, {0});
  EXPECT_FALSE(r.buildSegments(input, {{0, -2, -2}}, kTwoCentroids).empty());
  auto noChunks = input;
  noChunks.numChunks = 0;
  auto noFrames = input;
  noFrames.numFrames = 0;
  auto noDuration = input;
  noDuration.frameDuration = 0;
  for (const auto& s : {noChunks, noFrames, noDuration}) EXPECT_TRUE(r.buildSegments(s, {{0, -2, -2}}, kTwoCentroids).empty());
}

TEST(OfflineReconstructionTest, SpeakerCountsRoundHalfToEven) {
  testkit::LogCapture logs;
  const OfflineReconstruction r(permissive());
  // Two windows over the same four frames: frame 0 holds 1 and 2 speakers
  // (mean 1.5), frame 1 holds 2 and 3 (2.5), frame 2 none, frame 3 one.
  const auto input = reconstructionInput(
      {framesOf({{0}, {0, 1}, {}, {0}}), framesOf({{0, 1}, {0, 1, 2}, {}, {0}})}, {0, 0});
  const std::vector<std::vector<int64_t>> labels = {{0, 1, 2}, {0, 1, 2}};
  const auto segments = r.buildSegments(input, labels, {{1, 0}, {0, 1}, {1, 1}});
  // Frames 0 and 1 both get two clusters: 0 and 1 (highest means).
  EXPECT_THAT(viewOf(segments), ElementsAre(SegmentView{"S1", 0, 2}, SegmentView{"S2", 0, 2}, SegmentView{"S1", 3, 4}));
  EXPECT_THAT(logs.messages("OfflineReconstruction", LogType::debug), Contains("Speaker-count histogram 0:1, 1:1, 2:2"));
}

TEST(OfflineReconstructionTest, FramesWithoutVotesAndContributions) {
  testkit::LogCapture logs;
  const OfflineReconstruction r(permissive());
  // Window 1 starts at frame 6: frames 4 and 5 are reached by no window,
  // speaker count 0, no histogram entry.
  const auto input = reconstructionInput({framesOf({{0}, {0}, {0, 1}, {0, 1}}), framesOf({{0}, {0}, {0}, {0}})}, {0, 6});
  // Window 1 has no labels: it counts speakers but votes for nobody, so
  // its frames go by tie-break to cluster 0 with score 0.
  // In window 0, local 1 has cluster 3; frames 2-3 have speaker count 2
  // and only cluster 3 voting: clusters 3 and 0.
  const auto segments = r.buildSegments(input, {{-2, 3, -2}}, kFourCentroids);
  EXPECT_THAT(viewOf(segments), ElementsAre(SegmentView{"S1", 0, 4}, SegmentView{"S4", 2, 4}, SegmentView{"S1", 6, 10}));
  EXPECT_THAT(logs.messages("OfflineReconstruction", LogType::debug), Contains("Speaker-count histogram 1:6, 2:2"));
  for (const auto& s : segments) {
    // Zero-mean fill and tie-breaks score 0; cluster 3 voted 1.
    EXPECT_EQ(s.qualityScore(), s.speakerId() == "S4" ? 1.0f : 0.0f);
  }
  // Frames 0-1 have speaker count 1 and no vote at all: the tie-break
  // gives cluster 0 there as well.
  EXPECT_EQ(segments[0].embedding(), (std::vector<float>{1, 0}));
  EXPECT_EQ(segments[1].embedding(), (std::vector<float>{2, 1}));
}

TEST(OfflineReconstructionTest, PackedWeightsReadAsRowsPaddedWithZeros) {
  // Ragged windows: rows of 0 to 4 fractional weights, and an empty window.
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> weight(0.0f, 1.0f);
  std::vector<std::vector<std::vector<float>>> ragged(6);
  std::vector<std::vector<std::vector<float>>> padded(6);
  for (size_t u = 0; u < ragged.size(); ++u) {
    if (u == 3) continue;
    for (int d = 0; d < 12; ++d) {
      std::vector<float> row(rng() % 5);
      for (auto& w : row) w = rng() % 3 == 0 ? 0.0f : weight(rng);
      ragged[u].push_back(row);
      row.resize(4, 0.0f);
      padded[u].push_back(row);
    }
  }
  const auto packed = PackedSpeakerWeights::pack(ragged);
  ASSERT_EQ(packed.slots(), 4);
  ASSERT_EQ(packed.windowCount(), 6);
  EXPECT_EQ(packed.frameCount(3), 0);
  for (int64_t u = 0; u < 6; ++u) {
    ASSERT_EQ(packed.frameCount(u), static_cast<int64_t>(padded[static_cast<size_t>(u)].size()));
    for (int64_t d = 0; d < packed.frameCount(u); ++d) {
      const float* row = packed.frame(u, d);
      EXPECT_EQ(std::vector<float>(row, row + 4), padded[static_cast<size_t>(u)][static_cast<size_t>(d)]);
    }
  }
  EXPECT_EQ(PackedSpeakerWeights::pack(padded), packed);
  // A fixed width cuts longer rows.
  PackedSpeakerWeights three(3);
  three.appendWindow({{1, 2, 3, 4}, {5}});
  EXPECT_EQ(std::vector<float>(three.frame(0, 0), three.frame(0, 0) + 3), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(std::vector<float>(three.frame(0, 1), three.frame(0, 1) + 3), (std::vector<float>{5, 0, 0}));

  // Reconstruction reads the ragged rows, the padded rows and the packed
  // weights beside the bare layout alike.
  const OfflineReconstruction r(permissive());
  const std::vector<std::vector<int64_t>> labels = {{0, 1, 2, 3}, {1, -2, 0, 2}, {3, 2, 1, 0}, {0, 0, 0, 0},
                                                    {2, 3, -2, 1}, {1, 0, 3}};
  const auto offsets = std::vector<double>{0, 2, 4, 6, 8, 10};
  const auto fromRagged = r.buildSegments(reconstructionInput(ragged, offsets, 0.5), labels, kFourCentroids);
  const auto fromPadded = r.buildSegments(reconstructionInput(padded, offsets, 0.5), labels, kFourCentroids);
  auto layout = reconstructionInput(ragged, offsets, 0.5);
  layout.speakerWeights.clear();
  const auto fromPacked = r.buildSegments(layout, packed, labels, kFourCentroids);
  ASSERT_FALSE(fromRagged.empty());
  for (const auto* other : {&fromPadded, &fromPacked}) {
    ASSERT_EQ(viewOf(*other), viewOf(fromRagged));
    for (size_t i = 0; i < fromRagged.size(); ++i) {
      EXPECT_EQ((*other)[i].qualityScore(), fromRagged[i].qualityScore());
      EXPECT_EQ((*other)[i].embedding(), fromRagged[i].embedding());
    }
  }
}

TEST(OfflineReconstructionTest, NoCentroidsAndNoLabelsGoToS1) {
  const OfflineReconstruction r(permissive());
  const auto segments = r.buildSegments(reconstructionInput({framesOf({{}, {1}, {1}, {}})}, {0}), {}, {});
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].speakerId(), "S1");
  EXPECT_TRUE(segments[0].embedding().empty());
  EXPECT_EQ(segments[0].qualityScore(), 0.0f);
  EXPECT_EQ(segments[0].startTimeSeconds(), 1.0f);
  EXPECT_EQ(segments[0].endTimeSeconds(), 3.0f);
}

TEST(OfflineReconstructionTest, MergingAcrossAGapAndItsBlocking) {
  auto config = permissive();
  config.postProcessing.minGapDurationSeconds = 1.0;
  const OfflineReconstruction r(config);
  // S2 over frames 0-2 and 4-6, one empty frame between.
  auto input = reconstructionInput({framesOf({{1}, {1}, {1}, {}, {1}, {1}, {1}})}, {0});
  const std::vector<std::vector<int64_t>> labels = {{0, 1, 2}};
  auto segments = r.buildSegments(input, labels, {{1, 0}, {0, 1}, {1, 1}});
  EXPECT_THAT(viewOf(segments), ElementsAre(SegmentView{"S2", 0, 7}));
  EXPECT_EQ(segments[0].qualityScore(), 1.0f);
  // A gap above the threshold keeps them apart.
  auto tight = config;
  tight.postProcessing.minGapDurationSeconds = 0.5;
  EXPECT_EQ(OfflineReconstruction(tight).buildSegments(input, labels, {{1, 0}, {0, 1}, {1, 1}}).size(), 2u);
  // minDurationOff is the larger one here.
  tight.segmentation.minDurationOff = 1.0;
  EXPECT_EQ(OfflineReconstruction(tight).buildSegments(input, labels, {{1, 0}, {0, 1}, {1, 1}}).size(), 1u);
  // S1 starting in the gap blocks the merge.
  input = reconstructionInput({framesOf({{1}, {1}, {1}, {0}, {1}, {1}, {1}})}, {0});
  segments = r.buildSegments(input, labels, {{1, 0}, {0, 1}, {1, 1}});
  EXPECT_THAT(viewOf(segments), ElementsAre(SegmentView{"S2", 0, 3}, SegmentView{"S1", 3, 4}, SegmentView{"S2", 4, 7}));

  // Quality of a merge: duration-weighted.
  const auto merged = r.mergeSegments({TimedSpeakerSegment("S1", {}, 0, 1, 1.0f), TimedSpeakerSegment("S1", {}, 1.5f, 4.5f, 0.2f)}, 1.0);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_FLOAT_EQ(merged[0].qualityScore(), (1 * 1.0f + 3 * 0.2f) / 4);
  EXPECT_EQ(merged[0].endTimeSeconds(), 4.5f);
  // Zero durations: the plain mean; a contained segment keeps the larger end.
  const auto points = r.mergeSegments({TimedSpeakerSegment("S1", {}, 2, 2, 1.0f), TimedSpeakerSegment("S1", {}, 2, 2, 0.5f)}, 0.0);
  EXPECT_FLOAT_EQ(points.at(0).qualityScore(), 0.75f);
  const auto inner = r.mergeSegments({TimedSpeakerSegment("S1", {}, 0, 9, 0.5f), TimedSpeakerSegment("S1", {}, 2, 3, 0.5f)}, 0.0);
  EXPECT_EQ(inner.at(0).endTimeSeconds(), 9.0f);
  EXPECT_NE(inner.at(0).id(), TimedSpeakerSegment("S1", {}, 0, 9, 0.5f).id());
}

TEST(OfflineReconstructionTest, ExclusiveTrimmingAndMinimumDurations) {
  OfflineDiarizerConfig config;  // exclusive, 1.0 s minimum
  const OfflineReconstruction r(config);
  const auto out = r.sanitize({TimedSpeakerSegment("S2", {}, 2.0f, 6.0f, 0.8f), TimedSpeakerSegment("S1", {}, 0.0f, 4.0f, 0.9f),
                               TimedSpeakerSegment("S3", {}, 1.0f, 3.5f, 1.0f), TimedSpeakerSegment("S3", {}, 7.0f, 7.5f, 1.0f),
                               TimedSpeakerSegment("S1", {}, 4.5f, 5.2f, 1.0f)});
  // S3 inside S1 disappears; S2 starts at S1's end with 2/4 of its quality;
  // the 0.5 s and 0.7 s segments are too short.
  EXPECT_THAT(viewOf(out), ElementsAre(SegmentView{"S1", 0, 4}, SegmentView{"S2", 4, 6}));
  EXPECT_FLOAT_EQ(out[1].qualityScore(), 0.4f);
  // A 0.5 s segment goes with a 1.0 s minimum whatever minDurationOn says,
  // and minDurationOn raises the minimum when larger.
  auto loose = config;
  loose.postProcessing.exclusiveSegments = false;
  loose.segmentation.minDurationOn = 0.1;
  EXPECT_TRUE(OfflineReconstruction(loose).sanitize({TimedSpeakerSegment("S1", {}, 0, 0.5f, 1)}).empty());
  loose.embedding.minSegmentDurationSeconds = 0.2;
  loose.segmentation.minDurationOn = 2.0;
  EXPECT_TRUE(OfflineReconstruction(loose).sanitize({TimedSpeakerSegment("S1", {}, 0, 1.5f, 1)}).empty());
  EXPECT_EQ(OfflineReconstruction(loose).sanitize({TimedSpeakerSegment("S1", {}, 0, 2.0f, 1)}).size(), 1u);
  // A NaN duration is dropped.
  EXPECT_TRUE(OfflineReconstruction(loose).sanitize({TimedSpeakerSegment("S1", {}, 0, std::nanf(""), 1)}).empty());
  // Exclusive trimming that leaves less than the minimum drops the rest.
  const auto cut = r.excludeOverlaps({TimedSpeakerSegment("S1", {}, 0, 4, 1), TimedSpeakerSegment("S2", {}, 1, 4.5f, 1)});
  EXPECT_THAT(viewOf(cut), ElementsAre(SegmentView{"S1", 0, 4}));
}

TEST(OfflineReconstructionTest, SpeakerDatabaseEqualsTheCentroids) {
  OfflineDiarizerConfig config;
  const OfflineReconstruction r(config);
  std::vector<std::vector<float>> frames;
  for (int f = 0; f < 30; ++f) frames.push_back(f < 12 ? std::vector<float>{1, 0, 0} : std::vector<float>{0, 1, 0});
  const std::vector<std::vector<double>> centroids = {{0.1, 0.7, -0.3}, {1e-3, 2.5, 1.0 / 3.0}};
  const auto segments = r.buildSegments(reconstructionInput({frames, frames}, {0, 7.5}, 0.25), {{1, 0, -2}, {1, 0, -2}}, centroids);
  // S2 (cluster 1) for 3 s, S1 for 4.5 s, S2 3 s, S1 4.5 s.
  EXPECT_THAT(viewOf(segments), ElementsAre(SegmentView{"S2", 0, 3}, SegmentView{"S1", 3, 7.5f}, SegmentView{"S2", 7.5f, 10.5f},
                                            SegmentView{"S1", 10.5f, 15}));
  const auto database = r.buildSpeakerDatabase(segments);
  ASSERT_EQ(database.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    const auto& entry = database.at("S" + std::to_string(k + 1));
    ASSERT_EQ(entry.size(), 3u);
    for (size_t d = 0; d < 3; ++d) EXPECT_FLOAT_EQ(entry[d], static_cast<float>(centroids[k][d]));
  }
  // Speakers of dropped segments are not in it.
  EXPECT_EQ(r.buildSpeakerDatabase({TimedSpeakerSegment("S7", {2, 4}, 0, 1, 1), TimedSpeakerSegment("S7", {4, 8}, 1, 2, 1)}),
            (std::map<std::string, std::vector<float>>{{"S7", {3, 6}}}));
}

TEST(ZeroVoteReembedderTest, RunsAndAssignments) {
  using ZeroVoteReembedder::assignment;
  using ZeroVoteReembedder::detectRuns;
  using Runs = std::vector<ZeroVoteReembedder::Run>;
  const std::vector<std::vector<double>> silent(1, std::vector<double>{0, 0, 0});
  EXPECT_EQ(detectRuns({1}, silent, 1.0, 0.4), (Runs{{0, 1}}));
  EXPECT_EQ(detectRuns({1}, {{0, 0.2, 0}}, 1.0, 0.4), Runs{});
  EXPECT_EQ(detectRuns({2}, silent, 1.0, 0.4), Runs{});
  EXPECT_EQ(detectRuns({0}, silent, 1.0, 0.4), Runs{});
  EXPECT_EQ(detectRuns({1}, {{}}, 1.0, 0.4), (Runs{{0, 1}}));
  // 0.25 s frames, 0.4 s minimum: two frames survive, one does not; a run
  // at the end ends at the frame count; the shorter list bounds the frames.
  const std::vector<int64_t> counts = {1, 0, 1, 1, 2, 1, 1, 1, 1};
  std::vector<std::vector<double>> sums(8, std::vector<double>{0, 0});
  EXPECT_EQ(detectRuns(counts, sums, 0.25, 0.4), (Runs{{2, 4}, {5, 8}}));
  EXPECT_EQ(detectRuns(counts, sums, 0.0, 0.4), Runs{});

  const auto a = assignment({1, 0}, {{0, 1}, {1, 0}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->centroidIndex, 1);
  EXPECT_EQ(a->cosines, (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(assignment({1, 1}, {{1, 0}, {0, 1}})->centroidIndex, 0);
  EXPECT_FALSE(assignment(std::vector<double>(256, 1.0), {std::vector<double>(128, 1.0)}));
  EXPECT_FALSE(assignment({0, 0}, {{1, 0}}));
  EXPECT_FALSE(assignment({std::nan(""), 1}, {{1, 0}}));
  EXPECT_FALSE(assignment({1, 0}, {{1, 0}, {0, 0}}));
  EXPECT_FALSE(assignment({}, {{1, 0}}));
  EXPECT_FALSE(assignment({1, 0}, {}));
}

TEST(ZeroVoteReembedderTest, RunsAreReassignedWhenEmbedded) {
  testkit::LogCapture logs;
  auto config = permissive();
  config.zeroVoteReembed.enabled = true;
  config.zeroVoteReembed.minDurationSeconds = 0.4;
  // 0.25 s frames: frames 0-3 voted by cluster 0, frames 4-7 one unlabelled
  // speaker (no votes), frames 8-11 cluster 0 again.
  std::vector<std::vector<int>> active(12, std::vector<int>{0});
  for (int f = 4; f < 8; ++f) active[static_cast<size_t>(f)] = {1};
  const auto input = reconstructionInput({framesOf(active)}, {0}, 0.25);
  const std::vector<std::vector<int64_t>> labels = {{0, -2, -2}};
  std::vector<std::pair<double, double>> calls;
  const ZeroVoteReembedder::SpanEmbedder second = [&](double s, double e) -> std::optional<std::vector<float>> {
    calls.emplace_back(s, e);
    return std::vector<float>{0, 3};
  };
  auto segments = OfflineReconstruction(config).buildSegments(input, labels, kTwoCentroids, second);
  EXPECT_THAT(calls, ElementsAre(std::pair<double, double>{1.0, 2.0}));
  EXPECT_THAT(viewOf(segments), ElementsAre(SegmentView{"S1", 0, 1}, SegmentView{"S2", 1, 2}, SegmentView{"S1", 2, 3}));
  // The repaired frames had no votes: quality 0.
  EXPECT_EQ(segments[1].qualityScore(), 0.0f);
  EXPECT_THAT(logs.infos("OfflineReconstruction"),
              ElementsAre("Zero-vote re-embed [1.00s\u20132.00s]: assigned S2 (cosines [0.000, 1.000])"));

  // A failing embedder keeps the tie-break (cluster 0), with a warning.
  const ZeroVoteReembedder::SpanEmbedder failing = [](double, double) -> std::optional<std::vector<float>> { return std::nullopt; };
  segments = OfflineReconstruction(config).buildSegments(input, labels, kTwoCentroids, failing);
  EXPECT_THAT(viewOf(segments), ElementsAre(SegmentView{"S1", 0, 3}));
  EXPECT_THAT(logs.warnings("OfflineReconstruction"),
              ElementsAre("Zero-vote re-embed [1.00s\u20132.00s]: embedding failed; keeping tie-break assignment"));
  // A mismatched embedding is a failure too; disabled, no call at all.
  const ZeroVoteReembedder::SpanEmbedder wrong = [](double, double) -> std::optional<std::vector<float>> {
    return std::vector<float>{1, 2, 3};
  };
  EXPECT_EQ(OfflineReconstruction(config).buildSegments(input, labels, kTwoCentroids, wrong).size(), 1u);
  EXPECT_EQ(logs.warnings("OfflineReconstruction").size(), 2u);
  config.zeroVoteReembed.enabled = false;
  calls.clear();
  OfflineReconstruction(config).buildSegments(input, labels, kTwoCentroids, second);
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace sonavek
