/*
 * Checks that each clustering algorithm marks its work as begin/end signpost intervals on the
 * "com.sonavek.diarization" subsystem's PointsOfInterest category. AHC opens one interval when it
 * clusters and none for no rows, empty rows or one row. KMeans opens one per run, including its
 * early returns, and one per restart. VBx opens one per refine, followed by KMeans intervals when
 * it re-clusters. Every interval must be closed, even when a step throws. ClusteringSignposts
 * installs a recording signpost sink and a log sink for one test and puts the previous sinks back
 * on destruction; its log throws on a chosen message prefix to force a failure part-way through.
 */
#include "Platform/System/Signpost.hpp"
#include "Platform/System/SystemLog.hpp"
#include "Sonavek/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Sonavek/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Sonavek/Diarizer/Offline/Clustering/VBxClustering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

using namespace sonavek;
using platform::system::RecordingSignpostSink;
using platform::system::Signposter;
using Rows = std::vector<std::vector<double>>;

namespace {

// These names must equal the interval names the algorithms emit, since began() compares them as
// strings.
constexpr const char* kAHC = "Agglomerative Hierarchical Clustering";
constexpr const char* kKMeans = "KMeans Clustering";
constexpr const char* kVBx = "VBx Clustering Algorithm";

// Installs a recording signpost sink for one test and silences the log;
// a log line starting with `failOn` throws, so a step can fail mid-way.
class ClusteringSignposts {
 public:
  // With the default empty failOn, the log sink never throws.
  explicit ClusteringSignposts(std::string failOn = {})
      : sink(std::make_shared<RecordingSignpostSink>()), log_(std::make_shared<Log>()) {
    log_->failOn = std::move(failOn);
    // setSink hands back the sink it replaced, and the destructor uses it to restore the earlier
    // state for later tests.
    previousSink_ = Signposter::setSink(sink);
    previousLog_ = platform::system::SystemLog::setSink(log_);
    // The console sink returns nullopt for every line, and the destructor replaces it with an
    // empty one.
    AppLogger::setConsoleSinkForTesting([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  }
  // Sinks are restored in reverse order of installation.
  ~ClusteringSignposts() {
    AppLogger::setConsoleSinkForTesting({});
    platform::system::SystemLog::setSink(previousLog_);
    Signposter::setSink(previousSink_);
  }
  // Copying is deleted so that only one destructor restores the sinks; a copy would reset them a
  // second time.
  ClusteringSignposts(const ClusteringSignposts&) = delete;
  ClusteringSignposts& operator=(const ClusteringSignposts&) = delete;

  // The names of the intervals that began, in order.
  std::vector<std::string> began() const {
    std::vector<std::string> names;
    // Only begin marks are collected, so each interval is counted once; whether it closed is
    // checked separately with allIntervalsClosed().
    for (const auto& m : sink->marks())
      if (m.begin) names.push_back(m.name);
    return names;
  }
  // This returns true when there are no marks, so the cases that expect zero intervals pass this
  // check trivially.
  bool allOnDiarizationPointsOfInterest() const {
    for (const auto& m : sink->marks())
      if (m.subsystem != "com.sonavek.diarization" || m.category != "PointsOfInterest") return false;
    return true;
  }

  std::shared_ptr<RecordingSignpostSink> sink;

 private:
  struct Log : platform::system::LogSink {
    std::string failOn;
    bool isEnabled(platform::system::LogType) const override { return true; }
    void emit(const std::string&, const std::string&, platform::system::LogType, std::string_view message) override {
      // The exception leaves the algorithm's logging call, and EXPECT_THROW later confirms it
      // reaches the test, so the interval must be ended while the stack unwinds.
      if (!failOn.empty() && message.starts_with(failOn)) throw std::runtime_error("log write failed");
    }
  };
  std::shared_ptr<Log> log_;
  std::shared_ptr<platform::system::SignpostSink> previousSink_;
  std::shared_ptr<platform::system::LogSink> previousLog_;
};

// A fixed seed gives the same rows on every run, which keeps the interval counts reproducible.
Rows gaussianRows(size_t n, size_t dim, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  Rows rows(n, std::vector<double>(dim));
  for (auto& row : rows)
    for (double& v : row) v = normal(rng);
  return rows;
}

// Points crowding towards one end of a half circle: ten clusters creep along
// it for more than a hundred updates with seed 0.
Rows slowHalfCircle() {
  Rows rows;
  for (int i = 0; i < 1000; ++i) {
    // The angle grows with the square of i/1000, so i = 500 is already at pi/4: half the points
    // lie on the first quarter of the arc.
    const double a = M_PI * std::pow(i / 1000.0, 2.0);
    rows.push_back({std::cos(a), std::sin(a)});
  }
  return rows;
}

}  // namespace

// The NaN case still counts one interval, because the interval begins before the routine fails.
TEST(ClusteringSignpostTest, AgglomerativeClusteringIsOneIntervalOnEveryPathThatClusters) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Rows rows;
    size_t intervals;
  } cases[] = {
      {"no rows", {}, 0},
      {"empty rows", {{}, {}}, 0},
      {"one row", {{1, 2}}, 0},
      {"two rows", {{1, 0}, {0, 1}}, 1},
      {"random rows", gaussianRows(40, 16, 3), 1},
      {"NaN row: the routine fails", {{1, 0}, {nan, 0}, {0, 1}}, 1},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each case keeps marks from earlier cases out of the count.
    ClusteringSignposts signposts;
    AHCClustering().cluster(c.rows, 0.6);
    EXPECT_EQ(signposts.began(), std::vector<std::string>(c.intervals, kAHC)) << c.name;
    EXPECT_TRUE(signposts.sink->allIntervalsClosed()) << c.name;
    EXPECT_TRUE(signposts.allOnDiarizationPointsOfInterest()) << c.name;
  }
}

TEST(ClusteringSignpostTest, AgglomerativeIntervalEndsWhenAStepThrows) {
  // The error logged for the NaN row ("fastcluster failed...") throws here. The AHC interval that
  // already began must still be closed.
  ClusteringSignposts signposts("fastcluster failed");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(AHCClustering().cluster({{1, 0}, {nan, 0}}, 0.6), std::runtime_error);
  EXPECT_EQ(signposts.began(), std::vector<std::string>{kAHC});
  EXPECT_TRUE(signposts.sink->allIntervalsClosed());
}

// The degenerate cases return early (no rows, k of zero, k at least n, no iterations), yet each
// still opens and closes exactly one interval.
TEST(ClusteringSignpostTest, KMeansRunIsOneIntervalOnEveryReturnPath) {
  const Rows rows = gaussianRows(30, 8, 5);
  struct Case {
    const char* name;
    Rows rows;
    int64_t k, maxIterations;
  } cases[] = {
      {"no embeddings", {}, 3, 100},
      {"empty embeddings", {{}, {}}, 3, 100},
      {"k = 0", rows, 0, 100},
      {"k >= n", rows, 30, 100},
      {"no iterations", rows, 3, 0},
      {"converges", rows, 3, 100},
      {"iteration limit", slowHalfCircle(), 10, 5},
  };
  for (const auto& c : cases) {
    ClusteringSignposts signposts;
    KMeansClustering::clusterWithCentroids(c.rows, c.k, c.maxIterations, 0);
    EXPECT_EQ(signposts.began(), std::vector<std::string>{kKMeans}) << c.name;
    EXPECT_TRUE(signposts.sink->allIntervalsClosed()) << c.name;
    EXPECT_TRUE(signposts.allOnDiarizationPointsOfInterest()) << c.name;
  }
}

TEST(ClusteringSignpostTest, KMeansRestartsEachMarkTheirRun) {
  const Rows rows = gaussianRows(60, 8, 7);
  // n restarts are expected to produce n KMeans intervals.
  for (const int64_t restarts : {1, 4, 10}) {
    ClusteringSignposts signposts;
    KMeansClustering::clusterWithCentroidsNInit(rows, 4, 100, restarts, 0);
    EXPECT_EQ(signposts.began(), std::vector<std::string>(size_t(restarts), kKMeans)) << restarts;
    EXPECT_TRUE(signposts.sink->allIntervalsClosed()) << restarts;
  }
}

TEST(ClusteringSignpostTest, KMeansIntervalEndsWhenAStepThrows) {
  ClusteringSignposts signposts("K-Means slow convergence");
  // With 10 clusters and 100 iterations the half-circle data reaches the slow-convergence error,
  // which throws here.
  EXPECT_THROW(KMeansClustering::clusterWithCentroids(slowHalfCircle(), 10, 100, 0), std::runtime_error);
  EXPECT_EQ(signposts.began(), std::vector<std::string>{kKMeans});
  EXPECT_TRUE(signposts.sink->allIntervalsClosed());
}

// A psi of the wrong length still clusters, so it still yields one interval; no rows and empty
// rows yield none.
TEST(ClusteringSignpostTest, VBxIsOneIntervalForRowsWithValues) {
  const Rows features = gaussianRows(24, 6, 9);
  std::vector<int64_t> labels(24);
  for (size_t i = 0; i < labels.size(); ++i) labels[i] = int64_t(i % 3);
  struct Case {
    const char* name;
    Rows rows;
    std::vector<double> psi;
    size_t intervals;
  } cases[] = {
      {"no rows", {}, std::vector<double>(6, 1.0), 0},
      {"empty rows", {{}, {}}, std::vector<double>(6, 1.0), 0},
      {"rows", features, std::vector<double>(6, 1.0), 1},
      {"psi of another length", features, {1, 2}, 1},
  };
  for (const auto& c : cases) {
    ClusteringSignposts signposts;
    VBxClustering(OfflineDiarizerConfig(), c.psi).refine(c.rows, labels);
    EXPECT_EQ(signposts.began(), std::vector<std::string>(c.intervals, kVBx)) << c.name;
    EXPECT_TRUE(signposts.sink->allIntervalsClosed()) << c.name;
    EXPECT_TRUE(signposts.allOnDiarizationPointsOfInterest()) << c.name;
  }
}

// A single warm-start cluster with a minimum of 3 forces re-clustering, so the VBx interval is
// followed by ten KMeans intervals, one per restart.
TEST(ClusteringSignpostTest, VBxWithReclusteringMarksBothStages) {
  ClusteringSignposts signposts;
  const Rows features = gaussianRows(40, 6, 11);
  const Rows embeddings = gaussianRows(40, 16, 12);
  const std::vector<int64_t> oneCluster(40, 0);
  const VBxOutput out = VBxClustering(OfflineDiarizerConfig(), std::vector<double>(6, 1.0))
                            .refineWithConstraints(features, embeddings, oneCluster,
                                                   SpeakerCountConstraints{std::nullopt, 3, 4});
  // Guards the expected list, which assumes that re-clustering really happened.
  ASSERT_TRUE(out.wasAdjusted);
  std::vector<std::string> expected{kVBx};
  expected.insert(expected.end(), 10, kKMeans);
  EXPECT_EQ(signposts.began(), expected);
  EXPECT_TRUE(signposts.sink->allIntervalsClosed());
}

TEST(ClusteringSignpostTest, VBxIntervalEndsWhenAStepThrows) {
  // psi {1, 2} against 6-dimensional rows produces the psi-dimension error, and that message
  // throws here.
  ClusteringSignposts signposts("PLDA psi dimension");
  EXPECT_THROW(VBxClustering(OfflineDiarizerConfig(), {1, 2}).refine(gaussianRows(10, 6, 13), {0, 1}),
               std::runtime_error);
  EXPECT_EQ(signposts.began(), std::vector<std::string>{kVBx});
  EXPECT_TRUE(signposts.sink->allIntervalsClosed());
}
