#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sonavek {

/// What VBx refinement gives: responsibilities, weights and hard labels, and
/// whether the speaker-count constraints re-clustered the result.
struct VBxOutput {
  /// [row][cluster]: each cluster's responsibility for each input row.
  std::vector<std::vector<double>> gamma;
  /// [cluster]: mixture weights.
  std::vector<double> pi;
  /// One list holding a cluster label per input row.
  std::vector<std::vector<int64_t>> hardClusters;
  /// [cluster][dimension]: centres of a constrained re-clustering; empty
  /// when nothing was re-clustered.
  std::vector<std::vector<double>> centroids;
  int64_t numClusters = 0;
  /// Evidence lower bound after each iteration.
  std::vector<double> elbos;
  /// True when the speaker-count constraints changed the number of clusters.
  bool wasAdjusted = false;
  /// VBx's own cluster count before that change; absent when unchanged.
  std::optional<int64_t> originalClusterCount;

  bool operator==(const VBxOutput&) const = default;
};

}  // namespace sonavek
