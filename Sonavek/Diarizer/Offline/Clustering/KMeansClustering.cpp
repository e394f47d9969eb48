/*
 * Partitions embeddings into a fixed number of clusters by Lloyd's k-means with reproducible
 * randomness. A run normalises the rows, picks starting centroids by a seeded shuffle, then
 * alternates nearest-centroid assignment and centroid averaging until the labels stop changing or
 * the iteration limit is reached. One generator feeds both the shuffle and the reseeding of
 * emptied clusters, so its draw order fixes the result. The multi-start entry runs several seeds
 * in parallel and keeps the run with the lowest within-cluster squared error on the normalised
 * rows. The logger and signposter are function-local statics, initialised once even when restarts
 * begin together.
 */
#include "Sonavek/Diarizer/Offline/Clustering/KMeansClustering.hpp"

#include "Platform/DSP/DoubleVector.hpp"
#include "Platform/DSP/Vector.hpp"
#include "Platform/System/Signpost.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <thread>

namespace sonavek {

namespace {

using Rows = std::vector<std::vector<double>>;
constexpr double kLargestDouble = std::numeric_limits<double>::max();

const AppLogger& kMeansLogger() {
  static const AppLogger logger("KMeansClustering");
  return logger;
}

const platform::system::Signposter& kMeansSignposter() {
  static const platform::system::Signposter signposter(
      "com.sonavek.diarization", std::string(platform::system::Signposter::pointsOfInterest));
  return signposter;
}

// Rows with a norm at or below 1e-10 keep their values, so a zero row stays zero instead of being
// divided by zero.
Rows normalizeEmbeddings(const Rows& rows) {
  Rows out = rows;
  for (auto& row : out) {
    const double norm = std::sqrt(platform::dsp::sumOfSquares(row.data(), row.size()));
    if (norm > 1e-10)
      for (double& v : row) v /= norm;
  }
  return out;
}

Rows initializeCentroids(const Rows& rows, int64_t k, KMeansClustering::SeededRNG& rng) {
  std::vector<size_t> indices(rows.size());
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = i;
  // The first k shuffled indices give k distinct rows; the callers keep k below the row count.
  rng.shuffle(indices);
  Rows centroids;
  centroids.reserve(size_t(k));
  for (int64_t c = 0; c < k; ++c) centroids.push_back(rows[indices[size_t(c)]]);
  return centroids;
}

double distanceTo(const std::vector<double>& row, const std::vector<double>& centroid) {
  // A size mismatch scores the largest double, so such a centroid is never chosen over one that
  // matches.
  if (centroid.size() != row.size()) return kLargestDouble;
  return platform::dsp::squaredDistance(row.data(), centroid.data(), row.size());
}

void assignToCentroids(const Rows& rows, const Rows& centroids, std::vector<int64_t>& labels) {
  for (size_t i = 0; i < rows.size(); ++i) {
    double best = kLargestDouble;
    int64_t label = 0;
    for (size_t c = 0; c < centroids.size(); ++c) {
      const double d = distanceTo(rows[i], centroids[c]);
      // The strict comparison keeps the lowest centroid index on ties; a row with no finite
      // distance keeps label 0.
      if (d < best) {
        best = d;
        label = int64_t(c);
      }
    }
    labels[i] = label;
  }
}

Rows updateCentroids(const Rows& rows, const std::vector<int64_t>& labels, int64_t k, size_t dimension,
                     KMeansClustering::SeededRNG& rng) {
  Rows sums(size_t(k), std::vector<double>(dimension, 0.0));
  std::vector<int64_t> counts(size_t(k), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& sum = sums[size_t(labels[i])];
    // Only the first dimension entries of each row are summed.
    for (size_t d = 0; d < dimension; ++d) sum[d] += rows[i][d];
    ++counts[size_t(labels[i])];
  }
  for (size_t c = 0; c < size_t(k); ++c) {
    if (counts[c] > 0) {
      platform::dsp::scale(sums[c].data(), 1.0 / double(counts[c]), sums[c].data(), dimension);
    } else if (!rows.empty()) {
      // An emptied cluster restarts from a random row.
      sums[c] = rows[rng.bounded(rows.size())];
    }
  }
  return sums;
}

double inertia(const Rows& normalized, const KMeansClustering::Result& result) {
  double score = 0;
  for (size_t i = 0; i < normalized.size() && i < result.clusters.size(); ++i) {
    const int64_t label = result.clusters[i];
    // Labels outside the centroid list add nothing to the score.
    if (label < 0 || size_t(label) >= result.centroids.size()) continue;
    score += distanceTo(normalized[i], result.centroids[size_t(label)]);
  }
  return score;
}

}  // namespace

uint64_t KMeansClustering::SeededRNG::next() {
  // Each call advances the state once and returns the whole new state.
  state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
  return state_;
}

uint64_t KMeansClustering::SeededRNG::bounded(uint64_t n) {
  // The high 64 bits of next() × n always fall in [0, n).
  unsigned __int128 m = static_cast<unsigned __int128>(next()) * n;
  uint64_t low = static_cast<uint64_t>(m);
  // 2^64 mod n is below n, so only a low half under n can need rejecting; testing that first skips
  // the modulo on most draws.
  if (low < n) {
    // For n = 3, 2^64 mod 3 = 1, so only a low half of 0 is drawn again.
    const uint64_t t = (0 - n) % n;  // 2^64 mod n
    while (low < t) {
      m = static_cast<unsigned __int128>(next()) * n;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

KMeansClustering::Result KMeansClustering::clusterWithCentroids(const Rows& embeddings, int64_t numClusters,
                                                                int64_t maxIterations, std::optional<uint64_t> seed) {
  // One interval per run, restarts included; it ends on every return.
  const auto& signposter = kMeansSignposter();
  auto interval = signposter.beginInterval("KMeans Clustering", signposter.makeExclusiveID());
  const size_t n = embeddings.size();
  if (n == 0) return {};
  const size_t dimension = embeddings[0].size();
  // With no dimensions or no clusters requested, every row goes to cluster 0 and there are no
  // centroids.
  if (dimension == 0 || std::min<int64_t>(int64_t(n), numClusters) <= 0)
    return {std::vector<int64_t>(n, 0), {}};
  // With at least one cluster per row, each row is its own cluster and the centroids are the rows
  // as given, not normalised.
  if (numClusters >= int64_t(n)) {
    Result result{std::vector<int64_t>(n), embeddings};
    for (size_t i = 0; i < n; ++i) result.clusters[i] = int64_t(i);
    return result;
  }
  SeededRNG rng(seed);
  const Rows rows = normalizeEmbeddings(embeddings);
  Rows centroids = initializeCentroids(rows, numClusters, rng);
  std::vector<int64_t> previous(n, 0), labels(n, 0);
  // A zero limit returns all-zero labels with the seeded centroids, without any assignment.
  if (maxIterations == 0) return {previous, centroids};
  for (int64_t i = 0;; ++i) {
    assignToCentroids(rows, centroids, labels);
    // previous starts as all zeros and afterwards holds the prior pass's labels; unchanged labels
    // mean the centroids are already the means of this partition.
    if (labels == previous) return {labels, centroids};
    centroids = updateCentroids(rows, labels, numClusters, dimension, rng);
    if (i >= 81) kMeansLogger().warning("K-Means slow convergence at iteration " + std::to_string(i + 1));
    // A negative limit never equals i + 1, so in that case only convergence ends the loop.
    if (i + 1 == maxIterations) return {labels, centroids};
    // A swap is enough because the next assignment rewrites every entry of labels.
    std::swap(previous, labels);
  }
}

KMeansClustering::Result KMeansClustering::clusterWithCentroidsNInit(const Rows& embeddings, int64_t numClusters,
                                                                     int64_t maxIterations, int64_t nInit,
                                                                     uint64_t baseSeed) {
  // When every row gets its own cluster the seed cannot change the result, and fewer than two
  // restarts need no comparison, so one run with baseSeed is used.
  if (numClusters >= int64_t(embeddings.size()) || nInit < 2)
    return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
  // Scores use the normalised rows, the same space the runs cluster in.
  const Rows normalized = normalizeEmbeddings(embeddings);
  // Every restart runs whole and alone; the best is chosen in seed order, so
  // the result does not depend on which restart finished first.
  std::vector<Result> runs(static_cast<size_t>(nInit));
  std::vector<double> scores(static_cast<size_t>(nInit));
  {
    const platform::dsp::MatrixThreads threads(int(std::max(1u, std::thread::hardware_concurrency())));
    // Each index writes only its own slots in runs and scores, so the workers need no lock.
    platform::dsp::parallelFor(size_t(nInit), 1, [&](size_t begin, size_t end) {
      for (size_t r = begin; r < end; ++r) {
        runs[r] = clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed + uint64_t(r));
        scores[r] = inertia(normalized, runs[r]);
      }
    });
  }
  double bestScore = kLargestDouble;
  std::optional<size_t> best;
  for (size_t r = 0; r < runs.size(); ++r) {
    // With the strict comparison the lower seed stays on equal scores, and a NaN score is never
    // chosen.
    if (scores[r] < bestScore) {
      bestScore = scores[r];
      best = r;
    }
  }
  // Reached only when no score is below the largest double, for example when every score is NaN;
  // then one run with baseSeed is used.
  if (!best) return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
  return std::move(runs[*best]);
}

}  // namespace sonavek
