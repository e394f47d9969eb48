/*
 * Assigns speaker embeddings to clusters by agglomerative clustering. cluster scales every row to
 * unit length and flattens them into one row-major array. It then builds the centroid-linkage tree
 * through the fastcluster wrapper, turns the cosine threshold into a Euclidean distance, cuts the
 * tree top-down at that distance and renumbers the labels by first appearance. The two static
 * helpers keep no state, so the cut and the renumbering also work on their own.
 */
#include "Sonavek/Diarizer/Offline/Clustering/AHCClustering.hpp"

#include "FastClusterWrapper/FastClusterWrapper.h"
#include "Platform/Core/NumberText.hpp"
#include "Platform/DSP/DoubleVector.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

namespace sonavek {

namespace {

// Every row is read for the dimension of row 0. A row (3, 4) has squares 25 and factor 0.2, and
// becomes (0.6, 0.8); an all-zero row stays zeros.
std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& rows, size_t dimension) {
  std::vector<double> flat(rows.size() * dimension);
  for (size_t i = 0; i < rows.size(); ++i) {
    const double squares = platform::dsp::dot(rows[i].data(), rows[i].data(), dimension);
    // NaN fails the comparison too: such a row becomes NaN and the linkage
    // routine refuses it.
    const double factor = squares > 0 ? 1.0 / std::sqrt(squares) : 0.0;
    platform::dsp::scale(rows[i].data(), factor, flat.data() + i * dimension, dimension);
  }
  return flat;
}

}  // namespace

std::vector<int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                            double threshold) const {
  const size_t n = embeddingFeatures.size();
  if (n == 0) return {};
  const size_t dimension = embeddingFeatures[0].size();
  // Rows without components cannot be told apart, so they all share cluster 0.
  if (dimension == 0) return std::vector<int64_t>(n, 0);
  if (n == 1) return {0};

  // Ends on every return below, the failure path included.
  auto interval = signposter.beginInterval("Agglomerative Hierarchical Clustering", signposter.makeExclusiveID());
  const std::vector<double> flat = normalizeFeatures(embeddingFeatures, dimension);
  // Four doubles for each of the n − 1 merges; only the first three of each, the two children and
  // the height, are read later.
  std::vector<double> tree(4 * (n - 1), 0.0);
  const int32_t status = fastcluster_compute_centroid_linkage(flat.data(), n, dimension, tree.data(), tree.size());
  if (status != 0) {
    logger.error("fastcluster failed with status " + std::to_string(static_cast<uint32_t>(status)));
    // Labels 0 … n − 1 in row order are already in first-appearance order, so they skip
    // renumbering.
    std::vector<int64_t> singletons(n);
    for (size_t i = 0; i < n; ++i) singletons[i] = int64_t(i);
    return singletons;
  }
  const double distance = convertThresholdToDistance(threshold);
  return remapClusterIds(assignmentsFromDendrogram(tree, int64_t(n), distance));
}

double AHCClustering::convertThresholdToDistance(double threshold) const {
  // NaN yields +infinity, so with finite merge heights the root itself is cut and every row joins
  // one cluster.
  if (std::isnan(threshold)) return std::numeric_limits<double>::infinity();
  if (std::fabs(threshold) > 1)
    logger.debug("Clustering threshold " + platform::numtext::shortest(threshold) +
                 " outside cosine range; clamping to [-1, 1]");
  const double c = std::max(threshold, -1.0);
  // For unit vectors the squared distance is 2 − 2·cos. A threshold of 0.7 gives sqrt(0.6) ≈
  // 0.775, a threshold of 1 or more gives 0, and anything below −1 gives 2.
  double v = threshold < 1 ? 2 - 2 * c : 0.0;
  if (v < 0) v = 0;
  return std::sqrt(v);
}

std::vector<int64_t> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& tree, int64_t count,
                                                              double distanceThreshold) {
  if (count < 1) return {};
  if (count == 1) return {0};
  // Leaves are ids 0 … n − 1, merge t becomes node n + t, and the root is node 2n − 2.
  const size_t n = size_t(count), nodes = 2 * n - 1;
  std::vector<int64_t> left(nodes, -1), right(nodes, -1);
  std::vector<double> height(nodes, 0.0);
  for (size_t t = 0; t + 1 < n; ++t) {
    left[n + t] = static_cast<int64_t>(tree[t * 4]);
    right[n + t] = static_cast<int64_t>(tree[t * 4 + 1]);
    height[n + t] = tree[t * 4 + 2];
  }
  std::vector<int64_t> labels(n, -1);
  int64_t next = 0;
  // Example with n = 3, merge 0 = (0, 1, 0.2) as node 3 and merge 1 = (3, 2, 0.9) as root 4, cut
  // at 0.5. The root is too high, so 3 and then 2 are pushed. Leaf 2 pops first and gets 0, then
  // node 3 is low enough and gives leaves 0 and 1 label 1, for [1, 1, 0].
  std::vector<int64_t> stack{int64_t(nodes - 1)}, walk;
  while (!stack.empty()) {
    const int64_t x = stack.back();
    stack.pop_back();
    if (x < 0) continue;
    if (size_t(x) < n) {
      // A leaf reached on its own, above every cut, gets a fresh label once.
      if (labels[size_t(x)] < 0) labels[size_t(x)] = next++;
      continue;
    }
    if (height[size_t(x)] <= distanceThreshold) {
      // The whole subtree becomes one cluster, whatever labelled it before.
      walk.assign(1, x);
      while (!walk.empty()) {
        const int64_t y = walk.back();
        walk.pop_back();
        if (y < 0) continue;
        if (size_t(y) < n) {
          labels[size_t(y)] = next;
        } else {
          walk.push_back(left[size_t(y)]);
          walk.push_back(right[size_t(y)]);
        }
      }
      ++next;
    } else {
      if (left[size_t(x)] >= 0) stack.push_back(left[size_t(x)]);
      if (right[size_t(x)] >= 0) stack.push_back(right[size_t(x)]);
    }
  }
  // Any leaf the walk never reached still gets a label of its own.
  for (auto& label : labels)
    if (label < 0) label = next++;
  return labels;
}

std::vector<int64_t> AHCClustering::remapClusterIds(const std::vector<int64_t>& labels) {
  std::unordered_map<int64_t, int64_t> renumbered;
  std::vector<int64_t> out(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    // The new id is the map size before insertion, so [5, 2, 5, 7] becomes [0, 1, 0, 2], and the
    // example above becomes [0, 0, 1].
    const auto [it, inserted] = renumbered.try_emplace(labels[i], int64_t(renumbered.size()));
    out[i] = it->second;
  }
  return out;
}

}  // namespace sonavek
