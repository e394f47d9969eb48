#include "Sonavek/Diarizer/Offline/Clustering/KMeansClustering.hpp"

#include "tests/Sonavek/Shared/Download/LogCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using sonavek::KMeansClustering;
using Rows = std::vector<std::vector<double>>;

namespace {

Rows randomRows(size_t n, size_t dim, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  Rows rows(n, std::vector<double>(dim));
  for (auto& row : rows)
    for (double& v : row) v = normal(rng);
  return rows;
}

Rows normalized(Rows rows) {
  for (auto& row : rows) {
    double s = 0;
    for (double v : row) s += v * v;
    if (std::sqrt(s) > 1e-10)
      for (double& v : row) v /= std::sqrt(s);
  }
  return rows;
}

double score(const Rows& rows, const KMeansClustering::Result& r) {
  const Rows unit = normalized(rows);
  double s = 0;
  for (size_t i = 0; i < unit.size(); ++i)
    for (size_t d = 0; d < unit[i].size(); ++d) {
      const double x = unit[i][d] - r.centroids[size_t(r.clusters[i])][d];
      s += x * x;
    }
  return s;
}

}  // namespace

TEST(KMeansClusteringTest, GeneratorDrawAndShuffle) {
  KMeansClustering::SeededRNG rng(std::nullopt);
  EXPECT_EQ(rng.next(), 1442695040888963407ULL);
  KMeansClustering::SeededRNG zero(0);
  EXPECT_EQ(zero.bounded(10), 0u);
  KMeansClustering::SeededRNG again(0);
  again.next();
  EXPECT_EQ(again.next(), 1442695040888963407ULL * 6364136223846793005ULL + 1442695040888963407ULL);

  std::vector<int> five = {0, 1, 2, 3, 4};
  KMeansClustering::SeededRNG s0(0);
  s0.shuffle(five);
  EXPECT_EQ(five, (std::vector<int>{0, 1, 3, 2, 4}));
  std::vector<int> four = {0, 1, 2, 3};
  KMeansClustering::SeededRNG s1(1);
  s1.shuffle(four);
  EXPECT_EQ(four, (std::vector<int>{1, 2, 3, 0}));

  // Bounded draws stay in range and reach every value.
  KMeansClustering::SeededRNG r(42);
  std::vector<int> seen(7, 0);
  for (int i = 0; i < 700; ++i) {
    const uint64_t v = r.bounded(7);
    ASSERT_LT(v, 7u);
    ++seen[v];
  }
  for (int count : seen) EXPECT_GT(count, 50);
  EXPECT_EQ(r.bounded(1), 0u);
}

TEST(KMeansClusteringTest, DegenerateCounts) {
  const Rows rows = {{3, 4}, {0, 2}, {1, 0}};
  // k ≥ n: every row its own cluster, rows untouched (not normalised).
  for (int64_t k : {3, 5}) {
    const auto r = KMeansClustering::clusterWithCentroids(rows, k, 100, 0);
    EXPECT_EQ(r.clusters, (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(r.centroids, rows);
    EXPECT_EQ(KMeansClustering::clusterWithCentroidsNInit(rows, k, 100, 10, 0), r);
  }
  const KMeansClustering::Result zeros{{0, 0, 0}, {}};
  EXPECT_EQ(KMeansClustering::clusterWithCentroids(rows, 0, 100, 0), zeros);
  EXPECT_EQ(KMeansClustering::clusterWithCentroids(rows, -2, 100, 0), zeros);
  EXPECT_EQ(KMeansClustering::clusterWithCentroids({{}, {}, {}}, 2, 100, 0), zeros);
  EXPECT_EQ(KMeansClustering::clusterWithCentroids({}, 2, 100, 0), KMeansClustering::Result{});
  // No iterations: zeros and the initial sample (normalised rows).
  const auto none = KMeansClustering::clusterWithCentroids(rows, 2, 0, 0);
  EXPECT_EQ(none.clusters, (std::vector<int64_t>{0, 0, 0}));
  ASSERT_EQ(none.centroids.size(), 2u);
  for (const auto& c : none.centroids) EXPECT_NEAR(c[0] * c[0] + c[1] * c[1], 1.0, 1e-12);
}

TEST(KMeansClusteringTest, SeparatesDirectionsAndIsDeterministic) {
  // Three directions, each with a few noisy copies at different lengths.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> noise(0, 0.05);
  const Rows directions = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  Rows rows;
  std::vector<int> truth;
  for (int i = 0; i < 30; ++i) {
    const int c = i % 3;
    std::vector<double> row = directions[c];
    for (double& v : row) v = (v + noise(rng)) * (1 + i);
    rows.push_back(row);
    truth.push_back(c);
  }
  const auto r = KMeansClustering::clusterWithCentroidsNInit(rows, 3, 100, 10, 0);
  ASSERT_EQ(r.clusters.size(), rows.size());
  ASSERT_EQ(r.centroids.size(), 3u);
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = 0; j < rows.size(); ++j)
      EXPECT_EQ(r.clusters[i] == r.clusters[j], truth[i] == truth[j]) << i << " " << j;
  EXPECT_EQ(KMeansClustering::clusterWithCentroidsNInit(rows, 3, 100, 10, 0), r);
}

TEST(KMeansClusteringTest, RestartsKeepTheBestScoreAndTheEarlierSeedOnTies) {
  const Rows rows = randomRows(300, 8, 3);
  // One restart is exactly the single run with the base seed.
  EXPECT_EQ(KMeansClustering::clusterWithCentroidsNInit(rows, 5, 100, 1, 9),
            KMeansClustering::clusterWithCentroids(rows, 5, 100, 9));
  const auto best = KMeansClustering::clusterWithCentroidsNInit(rows, 5, 100, 6, 100);
  double bestScore = std::numeric_limits<double>::max();
  std::optional<uint64_t> bestSeed;
  for (uint64_t seed = 100; seed < 106; ++seed) {
    const double s = score(rows, KMeansClustering::clusterWithCentroids(rows, 5, 100, seed));
    if (s < bestScore) bestScore = s, bestSeed = seed;
  }
  ASSERT_TRUE(bestSeed);
  EXPECT_EQ(best, KMeansClustering::clusterWithCentroids(rows, 5, 100, *bestSeed));

  // Two identical groups of rows: every seed reaches the same score; the
  // base seed's run wins, even though later seeds label differently.
  const Rows twins = {{1, 0}, {1, 0}, {0, 1}, {0, 1}};
  const auto tied = KMeansClustering::clusterWithCentroidsNInit(twins, 2, 100, 4, 5);
  EXPECT_EQ(tied, KMeansClustering::clusterWithCentroids(twins, 2, 100, 5));
  // The base seed wraps around modulo 2^64.
  EXPECT_EQ(KMeansClustering::clusterWithCentroidsNInit(rows, 5, 100, 3, UINT64_MAX).clusters.size(), rows.size());
}

TEST(KMeansClusteringTest, EmptiedClusterIsReseededFromTheSameGenerator) {
  // Two identical pairs and an outlier, three clusters. When the initial
  // sample takes both copies of one pair first, centroid 1 equals centroid 0,
  // loses every row to it (ties go to the lower index), and is reseeded with
  // the row of the next bounded draw after the shuffle.
  const Rows rows = {{1, 0}, {1, 0}, {0, 1}, {0, 1}, {-1, 0.01}};
  const auto pairOf = [](size_t i) { return i < 2 ? 0 : i < 4 ? 1 : 2; };
  int checked = 0;
  for (uint64_t seed = 0; seed < 60; ++seed) {
    KMeansClustering::SeededRNG rng(seed);
    std::vector<size_t> order = {0, 1, 2, 3, 4};
    rng.shuffle(order);
    if (pairOf(order[0]) == 2 || pairOf(order[0]) != pairOf(order[1])) continue;
    const uint64_t reseeded = rng.bounded(5);
    const auto r = KMeansClustering::clusterWithCentroids(rows, 3, 1, seed);
    const auto unit = normalized(rows);
    ASSERT_EQ(r.centroids.size(), 3u);
    EXPECT_EQ(r.centroids[1], unit[reseeded]) << seed;
    EXPECT_EQ(std::count(r.clusters.begin(), r.clusters.end(), 1), 0) << seed;
    EXPECT_GT(std::count(r.clusters.begin(), r.clusters.end(), 2), 0) << seed;
    ++checked;
  }
  EXPECT_GT(checked, 2);
}

TEST(KMeansClusteringTest, SlowConvergenceWarningsFromThe82ndUpdate) {
  // Points on a half circle, crowding towards one end: ten clusters creep
  // along it for more than a hundred updates with seed 0.
  Rows rows;
  for (int i = 0; i < 1000; ++i) {
    const double a = M_PI * std::pow(i / 1000.0, 2.0);
    rows.push_back({std::cos(a), std::sin(a)});
  }
  const auto warningsWithLimit = [&](int64_t limit) {
    sonavek::testkit::LogCapture logs;
    KMeansClustering::clusterWithCentroids(rows, 10, limit, 0);
    return logs.messages("KMeansClustering", platform::system::LogType::error);
  };
  std::vector<std::string> expected;
  for (int i = 82; i <= 100; ++i) expected.push_back("K-Means slow convergence at iteration " + std::to_string(i));
  EXPECT_EQ(warningsWithLimit(100), expected);
  EXPECT_EQ(warningsWithLimit(82), std::vector<std::string>{expected.front()});
  EXPECT_TRUE(warningsWithLimit(81).empty());
}
