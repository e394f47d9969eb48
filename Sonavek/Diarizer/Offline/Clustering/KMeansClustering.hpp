#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sonavek {

/// Lloyd's k-means on L2-normalised vectors with a seeded generator, so the
/// same input and seeds always give the same partition. Never fails.
struct KMeansClustering {
  /// The whole state is one 64-bit integer: a linear congruential step whose
  /// new state is the output.
  class SeededRNG {
   public:
    explicit SeededRNG(std::optional<uint64_t> seed) : state_(seed.value_or(0)) {}
    uint64_t next();
    /// Uniform in [0, n) for n ≥ 1, by a 128-bit multiply with rejection of
    /// the biased low values.
    uint64_t bounded(uint64_t n);
    /// Fisher–Yates from the front: position i swaps with i + r, r drawn in
    /// [0, count − i).
    template <typename T>
    void shuffle(std::vector<T>& list) {
      const size_t count = list.size();
      for (size_t i = 0; i + 1 < count; ++i) {
        const uint64_t r = bounded(count - i);
        if (r != 0) std::swap(list[i], list[i + r]);
      }
    }

   private:
    uint64_t state_;
  };

  struct Result {
    std::vector<int64_t> clusters;
    std::vector<std::vector<double>> centroids;
    bool operator==(const Result&) const = default;
  };

  /// The best of `nInit` runs with seeds baseSeed, baseSeed + 1, …: the
  /// smallest within-cluster sum of squares, the earlier seed on ties. Runs
  /// the restarts in parallel.
  static Result clusterWithCentroidsNInit(const std::vector<std::vector<double>>& embeddings, int64_t numClusters,
                                          int64_t maxIterations, int64_t nInit, uint64_t baseSeed);

  /// One run: centroids start as a seeded sample of the normalised rows.
  static Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, int64_t numClusters,
                                     int64_t maxIterations, std::optional<uint64_t> seed);
};

}  // namespace sonavek
