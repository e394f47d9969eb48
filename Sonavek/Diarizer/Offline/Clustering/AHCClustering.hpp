#pragma once

#include "Platform/System/Signpost.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <cstdint>
#include <vector>

namespace sonavek {

/// The first partition of a recording's speaker embeddings: unit rows,
/// the centroid-linkage tree, and a top-down cut at the Euclidean distance
/// that matches a cosine-similarity threshold. Never fails: a failure of the
/// linkage routine leaves every row its own cluster.
struct AHCClustering {
  AppLogger logger{"OfflineAHC"};
  /// Marks each clustering of two or more rows as one interval.
  platform::system::Signposter signposter{"com.sonavek.diarization",
                                          std::string(platform::system::Signposter::pointsOfInterest)};

  /// One label per row, numbered by first appearance from 0 on row 0.
  std::vector<int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures, double threshold) const;

  /// The Euclidean distance between unit vectors whose cosine is t, t
  /// clamped to [-1, 1]; +infinity for NaN.
  double convertThresholdToDistance(double threshold) const;

  /// Raw labels of the top-down cut of the flat linkage output of `count`
  /// leaves: a node at or below the distance labels its whole subtree, the
  /// right child is examined first.
  static std::vector<int64_t> assignmentsFromDendrogram(const std::vector<double>& tree, int64_t count,
                                                        double distanceThreshold);

  /// Labels renumbered 0, 1, … in order of first appearance.
  static std::vector<int64_t> remapClusterIds(const std::vector<int64_t>& labels);
};

}  // namespace sonavek
