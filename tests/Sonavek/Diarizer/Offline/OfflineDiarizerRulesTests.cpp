/*
 * Table-driven checks of the offline diarizer manager's static rules. They cover which embeddings
 * are kept for training, how speaker centroids come from VBx output, initial clusters or a plain
 * mean, nearest-centroid assignment by cosine score, the per-chunk assignment table, the public
 * chunk embeddings and the JSON export. Expected values are worked out by hand from small 2-d
 * vectors built with rulesEmbedding. The export tests run in a fresh temporary folder per test,
 * and LogCapture collects logger lines so exact info and warning messages can be asserted.
 */
#include "Sonavek/Diarizer/Offline/OfflineDiarizerManager.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Core/Json.hpp"
#include "Platform/Core/UUID.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
using Manager = OfflineDiarizerManager;
using ::testing::ElementsAre;

// Only chunk, speaker and vector are set; every other field keeps its default, and the default
// vector {1, 0} is finite.
TimedEmbedding rulesEmbedding(int64_t chunk, int64_t speaker, std::vector<float> values = {1.0f, 0.0f}) {
  TimedEmbedding t;
  t.chunkIndex = chunk;
  t.speakerIndex = speaker;
  t.embedding256 = std::move(values);
  return t;
}

TEST(OfflineDiarizerRules, TrainingSelection) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<std::vector<float>> values;
    std::vector<int64_t> expected;
  };
  // Expected lists are the indices of finite vectors. An empty vector counts as finite, and when
  // no vector is finite every index is returned rather than none.
  const std::vector<Case> cases = {
      {"one NaN", {{1, 2}, {1, nan}, {3, 4}}, {0, 2}},
      {"infinity", {{-inf, 0}, {1, 1}}, {1}},
      {"empty counts as finite", {{}, {nan}}, {0}},
      {"all non-finite: all train", {{nan}, {inf}, {-inf, 1}}, {0, 1, 2}},
      {"none", {}, {}},
      {"largest finite", {{std::numeric_limits<float>::max()}}, {0}},
  };
  for (const auto& c : cases) {
    std::vector<TimedEmbedding> e;
    for (const auto& v : c.values) e.push_back(rulesEmbedding(0, 0, v));
    EXPECT_EQ(Manager::selectTrainingEmbeddings(e), c.expected) << c.what;
  }
}

TEST(OfflineDiarizerRules, Centroids) {
  const Manager::Features training = {{1, 0}, {0, 1}, {3, 3}, {2, 0}};
  VBxOutput vbx;
  // Rows of gamma are training vectors and columns are speakers. Speaker 0's column {1, 0.5, 0,
  // 0.25} weighs 1.75 and sums 1·(1,0) + 0.5·(0,1) + 0.25·(2,0) = (1.5, 0.5). Speaker 3's column
  // {0, 0.5, 1, 0} sums (3, 3.5) over 1.5. Speaker 1, with pi 0, drops out.
  vbx.pi = {0.6, 0.0, 4e-8, 0.4};
  vbx.gamma = {{1.0, 0, 0, 0}, {0.5, 0, 0, 0.5}, {0, 0, 0, 1.0}, {0.25, 0, 0, 0}};
  struct Case {
    const char* what;
    VBxOutput vbx;
    std::vector<int64_t> initial;
    Manager::Features expected;
  };
  // With wasAdjusted set, stored centroids are returned as they are. adjustedEmpty sets the flag
  // without centroids and is expected to give the gamma-weighted result.
  VBxOutput adjusted = vbx;
  adjusted.wasAdjusted = true;
  adjusted.centroids = {{9, 9}};
  VBxOutput adjustedEmpty = vbx;
  adjustedEmpty.wasAdjusted = true;
  // Both speakers are active, but column 1 has zero total weight, so its centroid is all zeros.
  // Column 0 weighs each row by 1: ((1+0+3+2)/4, (0+1+3+0)/4) = (1.5, 1.0).
  VBxOutput silentColumn;
  silentColumn.pi = {0.5, 0.5};
  silentColumn.gamma = {{1, 0}, {1, 0}, {1, 0}, {1, 0}};
  // pi holds NaN and 1e-8, so no speaker is active and the centroids come from the initial
  // clusters. Cluster 2 is rows 1 and 3, with mean (1, 0.5); cluster 5 is rows 0 and 2, with mean
  // (2, 1.5).
  VBxOutput nanWeights;
  nanWeights.pi = {std::nan(""), 1e-8};
  nanWeights.gamma = {{1, 0}};
  const std::vector<Case> cases = {
      // Speakers 0 and 3; speaker 2 is below 1e-7.
      {"from VBx", vbx, {0, 0, 1, 1},
       {{(1 + 0 + 0.5) / 1.75, (0 + 0.5 + 0) / 1.75}, {(0 + 3) / 1.5, (0.5 + 3) / 1.5}}},
      {"adjusted", adjusted, {0, 0, 1, 1}, {{9, 9}}},
      {"adjusted without centroids", adjustedEmpty, {0, 0, 1, 1},
       {{(1 + 0 + 0.5) / 1.75, (0 + 0.5 + 0) / 1.75}, {(0 + 3) / 1.5, (0.5 + 3) / 1.5}}},
      {"a silent speaker is a zero centroid", silentColumn, {0, 0, 0, 0}, {{1.5, 1.0}, {0, 0}}},
      // No active speaker: the initial clusters, ids in ascending order.
      {"from clusters", nanWeights, {5, 2, 5, 2}, {{1, 0.5}, {2, 1.5}}},
      {"no VBx output", VBxOutput(), {5, 2, 5, 5}, {{0, 1}, {2, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = Manager::computeCentroids(training, c.vbx, c.initial);
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].size(), c.expected[i].size());
      for (size_t d = 0; d < got[i].size(); ++d) EXPECT_NEAR(got[i][d], c.expected[i][d], 1e-12);
    }
  }
  // No training vectors give no centroids, even with VBx weights present.
  EXPECT_TRUE(Manager::computeCentroids({}, vbx, {}).empty());
  // Clusters [5, 2, 5]: index 0 for cluster 2, index 1 for cluster 5.
  EXPECT_EQ(Manager::computeCentroidsFromClusters({{1, 1}, {4, 4}, {3, 5}}, {5, 2, 5}),
            (Manager::Features{{4, 4}, {2, 3}}));
  // Two labels for one vector: the sizes differ and the result is empty.
  EXPECT_TRUE(Manager::computeCentroidsFromClusters({{1, 1}}, {0, 1}).empty());
  EXPECT_TRUE(Manager::computeCentroidsFromClusters({}, {}).empty());
  // The fallback is one centroid, the mean of all vectors: ((1+3)/2, (2+6)/2) = (2, 4).
  EXPECT_EQ(Manager::computeFallbackCentroids({{1, 2}, {3, 6}}), (Manager::Features{{2, 4}}));
  EXPECT_TRUE(Manager::computeFallbackCentroids({}).empty());
}

TEST(OfflineDiarizerRules, Assignment) {
  const double nan = std::nan("");
  struct Case {
    const char* what;
    Manager::Features vectors;
    Manager::Features centroids;
    std::vector<int64_t> expected;
  };
  // In the first case (1, 0.1) is nearest to (2, 0), (0.1, 5) to (0, 1) and (-1, 0) to (-3, 0.1).
  // With no centroid every vector gets 0, and a vector whose every score is NaN keeps index 0. In
  // the last case the 3-d centroid scores 0 and beats the -1 of (-1, 0).
  const std::vector<Case> cases = {
      {"nearest by cosine", {{1, 0.1}, {0.1, 5}, {-1, 0}}, {{2, 0}, {0, 1}, {-3, 0.1}}, {0, 1, 2}},
      {"ties keep the lower index", {{1, 1}}, {{1, 0}, {0, 1}}, {0}},
      {"identical centroids", {{0, 1}, {5, 5}}, {{1, 1}, {1, 1}}, {0, 0}},
      {"no centroids", {{1, 0}, {0, 1}}, {}, {0, 0}},
      {"no vectors", {}, {{1, 0}}, {}},
      // A zero centroid scores 0; a negative score still beats nothing.
      {"zero centroid", {{-1, 0}}, {{0, 0}, {1, 0}}, {0}},
      {"NaN never wins", {{1, 0}}, {{nan, 0}, {0.5, 0.5}}, {1}},
      {"all NaN", {{nan, 0}}, {{1, 0}, {0, 1}}, {0}},
      {"length mismatch scores 0", {{1, 0}}, {{-1, 0}, {1, 0, 0}}, {1}},
  };
  for (const auto& c : cases) EXPECT_EQ(Manager::assignEmbeddings(c.vectors, c.centroids), c.expected) << c.what;
}

TEST(OfflineDiarizerRules, ChunkTableAndChunkEmbeddings) {
  SegmentationOutput seg;
  seg.numChunks = 5;
  seg.numSpeakers = 3;
  const std::vector<TimedEmbedding> e = {rulesEmbedding(0, 1), rulesEmbedding(7, 0), rulesEmbedding(2, 2),
                                         rulesEmbedding(3, 3), rulesEmbedding(4, 0), rulesEmbedding(0, 1),
                                         rulesEmbedding(-1, 0)};
  // Embeddings with chunk 7, chunk -1 or speaker 3 fall outside the 5 × 3 table and leave no mark,
  // and embedding 2 (assignment 2) also leaves its cell at -2. Chunk 0 speaker 1 appears twice;
  // the later assignment, 0, is the one kept, so row 0 reads (-2, 0, -2).
  const std::vector<int64_t> a = {1, 0, 2, 0, 0, 0, 0};
  const auto table = Manager::buildChunkAssignments(seg, e, a, 2);
  EXPECT_THAT(table, ElementsAre(ElementsAre(-2, 0, -2), ElementsAre(-2, -2, -2), ElementsAre(-2, -2, -2),
                                 ElementsAre(-2, -2, -2), ElementsAre(0, -2, -2)));
  // Fewer assignments than embeddings: the rest say nothing.
  EXPECT_EQ(Manager::buildChunkAssignments(seg, e, {1}, 2)[0], (std::vector<int64_t>{-2, 1, -2}));

  testkit::LogCapture logs;
  const AppLogger logger("OfflineDiarizer");
  auto t = rulesEmbedding(4, 2, {0.5f});
  t.startTime = 8.0;
  t.endTime = 9.5;
  t.rho128 = {0.25};
  // Speaker ids are S followed by the assignment plus one, so assignment 2 gives S3 and assignment
  // 0 gives S1. Times, indexes and both vectors are copied into the public record.
  const auto chunks = Manager::buildPublicChunkEmbeddings({t, rulesEmbedding(0, 0)}, {2, 0}, logger);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].speakerId, "S3");
  EXPECT_EQ(chunks[0].chunkIndex, 4);
  EXPECT_EQ(chunks[0].speakerIndex, 2);
  EXPECT_EQ(chunks[0].startTimeSeconds, 8.0);
  EXPECT_EQ(chunks[0].endTimeSeconds, 9.5);
  EXPECT_EQ(chunks[0].embedding256, std::vector<float>{0.5f});
  EXPECT_EQ(chunks[0].rho128, std::vector<double>{0.25});
  EXPECT_EQ(chunks[1].speakerId, "S1");
  EXPECT_TRUE(logs.warnings("OfflineDiarizer").empty());
  // One embedding against two assignments: the counts differ, so the result is empty and exactly
  // one warning is logged.
  EXPECT_TRUE(Manager::buildPublicChunkEmbeddings({t}, {0, 1}, logger).empty());
  EXPECT_THAT(logs.warnings("OfflineDiarizer"),
              ElementsAre("buildPublicChunkEmbeddings: timedEmbeddings.count (1) != assignments.count (2); "
                          "chunkEmbeddings will be empty"));
}

// Each test gets its own folder under the temporary directory, named with a fresh UUID. TearDown
// removes it through an error_code, so a failed removal does not throw.
class OfflineExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = platform::paths::temporaryDirectory() / ("offline-export-" + platform::uuidString());
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  testkit::LogCapture logs;
  AppLogger logger{"OfflineDiarizer"};
};

TEST_F(OfflineExportTest, WritesEveryEmbeddingExactlyAndReplacesTheFile) {
  std::vector<TimedEmbedding> e;
  for (int i = 0; i < 3; ++i) {
    // Values such as 0.1·j/(i+3) - 1e-7, rho values scaled by 1e20 and times like 1/3 and 10/7
    // have no short decimal form. Equality after parsing therefore checks that each number is
    // written exactly.
    TimedEmbedding t = rulesEmbedding(i, i % 3, std::vector<float>(256));
    for (size_t j = 0; j < 256; ++j) t.embedding256[j] = 0.1f * static_cast<float>(j) / static_cast<float>(i + 3) - 1e-7f;
    t.rho128.resize(128);
    for (size_t j = 0; j < 128; ++j) t.rho128[j] = 1.0 / static_cast<double>(j + i + 3) * 1e20;
    t.startFrame = 10 + i;
    t.endFrame = 500 + i;
    t.startTime = 2.0 * i + 1.0 / 3.0;
    t.endTime = 2.0 * i + 10.0 / 7.0;
    t.frameWeights = {1, 1};
    e.push_back(t);
  }
  const std::string path = (dir / "embeddings.json").string();
  // Two assignments for three embeddings, so the third is exported with cluster -1.
  Manager::exportEmbeddings(e, {1, 0}, path, logger);
  const std::string text = platform::files::readText(path);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto json = nlohmann::json::parse(text);
  ASSERT_TRUE(json.is_array());
  ASSERT_EQ(json.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& o = json[i];
    // Nine keys: the six indexes and times, both vectors and cluster; frameWeights is left out.
    EXPECT_EQ(o.size(), 9u);
    EXPECT_EQ(o["chunkIndex"].get<int64_t>(), e[i].chunkIndex);
    EXPECT_EQ(o["speakerIndex"].get<int64_t>(), e[i].speakerIndex);
    EXPECT_EQ(o["startFrame"].get<int64_t>(), e[i].startFrame);
    EXPECT_EQ(o["endFrame"].get<int64_t>(), e[i].endFrame);
    EXPECT_EQ(o["startTime"].get<double>(), e[i].startTime);
    EXPECT_EQ(o["endTime"].get<double>(), e[i].endTime);
    EXPECT_EQ(o["embedding256"].get<std::vector<float>>(), e[i].embedding256);
    EXPECT_EQ(o["rho128"].get<std::vector<double>>(), e[i].rho128);
    EXPECT_FALSE(o.contains("frameWeights"));
  }
  EXPECT_EQ(json[0]["cluster"], 1);
  EXPECT_EQ(json[1]["cluster"], 0);
  EXPECT_EQ(json[2]["cluster"], -1);
  EXPECT_THAT(logs.infos("OfflineDiarizer"), ElementsAre("Exported 3 embeddings to " + path));

  // A second run leaves only its own document; no temporary file remains.
  Manager::exportEmbeddings({e[2]}, {0}, path, logger);
  EXPECT_EQ(nlohmann::json::parse(platform::files::readText(path)).size(), 1u);
  // One entry in the folder: the output file alone, with nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // A value JSON cannot hold: nothing is written, the old file stays.
  for (const auto& poison : std::vector<std::function<void(TimedEmbedding&)>>{
           [](TimedEmbedding& t) { t.embedding256[7] = std::nanf(""); },
           [](TimedEmbedding& t) { t.rho128[3] = std::numeric_limits<double>::infinity(); },
           [](TimedEmbedding& t) { t.endTime = std::nan(""); }}) {
    // Each poisoned copy has three valid assignments, so only the non-finite value can cause the
    // throw. The file still holds the one-element array from the second run.
    auto bad = e;
    poison(bad[1]);
    EXPECT_THROW(Manager::exportEmbeddings(bad, {0, 0, 0}, path, logger), platform::Error);
    EXPECT_EQ(nlohmann::json::parse(platform::files::readText(path)).size(), 1u);
  }
  // No parent folder: it is not made.
  EXPECT_THROW(Manager::exportEmbeddings(e, {}, (dir / "missing" / "e.json").string(), logger), platform::SystemError);
  EXPECT_FALSE(fs::exists(dir / "missing"));
  // Nothing logged on failure.
  EXPECT_EQ(logs.infos("OfflineDiarizer").size(), 2u);
  // An empty run writes an empty array.
  Manager::exportEmbeddings({}, {}, path, logger);
  EXPECT_EQ(platform::files::readText(path), "[]");
}

}  // namespace
}  // namespace sonavek
