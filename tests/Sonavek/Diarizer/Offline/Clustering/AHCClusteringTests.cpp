/*
 * Exercises AHCClustering's cosine-threshold clustering from several sides. A table of small
 * inputs goes through cluster(). A cosine threshold is converted to a distance cut, and
 * out-of-range thresholds are clamped with a debug message. When the clustering routine fails on
 * non-finite rows, every row gets its own label. The dendrogram cut and id remapping are called
 * directly, and a randomized run checks that labels are dense, in order of first appearance, and
 * match the centres the rows were drawn from. LogCapture records messages under the "OfflineAHC"
 * tag so they can be compared.
 */
#include "Sonavek/Diarizer/Offline/Clustering/AHCClustering.hpp"

#include "tests/Sonavek/Shared/Download/LogCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using sonavek::AHCClustering;
using platform::system::LogType;
using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<int64_t>;

namespace {

// Pairwise 1.732 sits above the 1.6 cut of threshold -0.28 and the centroid distance 1.5 sits
// below it, while 0.02 gives a cut of 1.4, below both.
Rows threeDirections() {
  // Unit vectors 120° apart: pairwise 1.732 apart, a pair's centroid 1.5
  // from the third.
  return {{1, 0}, {-0.5, std::sqrt(3.0) / 2}, {-0.5, -std::sqrt(3.0) / 2}};
}

}  // namespace

// A threshold t becomes the cut sqrt(2(1 - t)), so 0.6 gives 0.894 and 0.4 gives 1.095. For the
// 120° rows the root merges at 1.5, below its inner merge at 1.732. At cut 1.6 the root's own
// height passes, so all three rows join; at 1.4 nothing joins. Scaled copies share a direction and
// join. A NaN threshold converts to an infinite cut, which joins everything.
TEST(AHCClusteringTest, CasesOfTheCut) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Rows rows;
    double threshold;
    Labels expected;
  } cases[] = {
      {"no rows", {}, 0.6, {}},
      {"empty rows", {{}, {}, {}}, 0.6, {0, 0, 0}},
      {"one row", {{0.3, 0.1}}, 0.6, {0}},
      {"identical", {{0.2, 0.4, 0.1}, {0.2, 0.4, 0.1}}, 0.6, {0, 0}},
      {"scaled copies", {{1, 2}, {2, 4}, {-3, 1}}, 0.6, {0, 0, 1}},
      {"orthogonal", {{1, 0}, {0, 3}}, 0.6, {0, 1}},
      {"120 degrees at -0.28", threeDirections(), -0.28, {0, 0, 0}},
      {"120 degrees at 0.02", threeDirections(), 0.02, {0, 1, 2}},
      {"NaN threshold", {{1, 0}, {0, 1}, {-1, 0}}, nan, {0, 0, 0}},
      {"zero row at distance 1, cut at 0.894", {{1, 0}, {0, 0}}, 0.6, {0, 1}},
      {"zero row at distance 1, cut at 1.095", {{1, 0}, {0, 0}}, 0.4, {0, 0}},
      {"below -1 joins everything", {{1, 0}, {-1, 0}, {0, 1}}, -3.0, {0, 0, 0}},
  };
  const AHCClustering ahc;
  // Streaming the case name into the expectation shows which row of the table failed.
  for (const auto& c : cases) EXPECT_EQ(ahc.cluster(c.rows, c.threshold), c.expected) << c.name;
}

// From the shown values, thresholds 0.6, 1 and -1 map to 0.894427, 0 and 2. Values outside [-1, 1]
// are clamped and each logs one debug message. NaN maps to infinity and logs nothing.
TEST(AHCClusteringTest, ThresholdToDistanceAndItsClampMessage) {
  sonavek::testkit::LogCapture logs;
  const AHCClustering ahc;
  EXPECT_NEAR(ahc.convertThresholdToDistance(0.6), 0.894427, 1e-6);
  EXPECT_EQ(ahc.convertThresholdToDistance(1.0), 0.0);
  EXPECT_EQ(ahc.convertThresholdToDistance(-1.0), 2.0);
  // This is checked before the out-of-range calls, so the final list can only hold the two clamp
  // messages.
  EXPECT_TRUE(logs.messages("OfflineAHC", LogType::debug).empty());
  EXPECT_EQ(ahc.convertThresholdToDistance(1.2), 0.0);
  EXPECT_EQ(ahc.convertThresholdToDistance(-3.0), 2.0);
  EXPECT_EQ(ahc.convertThresholdToDistance(std::numeric_limits<double>::quiet_NaN()),
            std::numeric_limits<double>::infinity());
  EXPECT_EQ(logs.messages("OfflineAHC", LogType::debug),
            (std::vector<std::string>{"Clustering threshold 1.2 outside cosine range; clamping to [-1, 1]",
                                      "Clustering threshold -3.0 outside cosine range; clamping to [-1, 1]"}));
  // At 1.2 only rows of one direction stay together.
  EXPECT_EQ(ahc.cluster({{1, 1}, {2, 2}, {1, 1.001}}, 1.2), (Labels{0, 0, 1}));
}

// A NaN or infinite coordinate makes the routine report status 5, which is logged at error level
// once per call. cluster() then labels rows as singletons, even the identical rows {1, 0}.
TEST(AHCClusteringTest, NanRowFailsTheRoutineIntoSingletons) {
  sonavek::testkit::LogCapture logs;
  const AHCClustering ahc;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ahc.cluster({{1, 0}, {1, 0}, {nan, 0}, {1, 0}}, 0.6), (Labels{0, 1, 2, 3}));
  EXPECT_EQ(ahc.cluster({{1, 0}, {std::numeric_limits<double>::infinity(), 0}}, 0.6), (Labels{0, 1}));
  EXPECT_EQ(logs.messages("OfflineAHC", LogType::error),
            (std::vector<std::string>{"fastcluster failed with status 5", "fastcluster failed with status 5"}));
}

// Each merge takes four values: left id, right id, height, size. Merge ids continue after the n
// leaf ids, so the first merge is id 3. A node whose height is at most the cut keeps its subtree
// whole; otherwise its right child is labelled before its left.
TEST(AHCClusteringTest, CutExaminesTheRightChildFirstAndTestsEachNodesOwnHeight) {
  // (0, 0), (1, 0), (10, 0): merge 3 = {0, 1} at 1.0, root {2, 3} at 9.5.
  const std::vector<double> tree = {0, 1, 1.0, 2, 2, 3, 9.5, 3};
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(tree, 3, 5.0), (Labels{0, 0, 1}));
  // At 0.5 both merges split. The right leaf 1 is reached first and gets 0, then leaf 0 gets 1,
  // and leaf 2 gets 2.
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(tree, 3, 0.5), (Labels{1, 0, 2}));
  // The cut equals the root's height of 9.5, and an equal height still joins.
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(tree, 3, 9.5), (Labels{0, 0, 0}));
  // A root below its inner merge keeps the subtree whole.
  const std::vector<double> inverted = {0, 1, 2.0, 2, 2, 3, 1.5, 3};
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(inverted, 3, 1.6), (Labels{0, 0, 0}));
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram({}, 1, 1.0), (Labels{0}));
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram({}, 0, 1.0), (Labels{}));
  // Ids are renumbered densely in order of first appearance: 5 becomes 0, 2 becomes 1, 7 becomes
  // 2.
  EXPECT_EQ(AHCClustering::remapClusterIds({5, 5, 2, 7, 2}), (Labels{0, 0, 1, 2, 1}));
}

// For each size the test checks that no label exceeds the highest so far plus one and that the
// first row is 0. Two rows must share a label exactly when they were drawn near the same centre.
TEST(AHCClusteringTest, RandomEmbeddingsGiveDenseFirstAppearanceLabels) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  const AHCClustering ahc;
  for (size_t n : {2u, 7u, 60u, 400u}) {
    // A few speakers: rows near one of five random directions.
    Rows centres(5, std::vector<double>(256));
    for (auto& c : centres)
      for (double& v : c) v = normal(rng);
    Rows rows;
    std::vector<size_t> truth;
    for (size_t i = 0; i < n; ++i) {
      const size_t s = size_t(rng() % 5);
      std::vector<double> row = centres[s];
      for (double& v : row) v += 0.3 * normal(rng);
      rows.push_back(row);
      truth.push_back(s);
    }
    const Labels labels = ahc.cluster(rows, 0.6);
    ASSERT_EQ(labels.size(), n);
    int64_t highest = -1;
    for (int64_t l : labels) {
      ASSERT_LE(l, highest + 1);
      highest = std::max(highest, l);
    }
    EXPECT_EQ(labels[0], 0);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) ASSERT_EQ(labels[i] == labels[j], truth[i] == truth[j]) << n;
  }
}
