#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace sonavek {

/// Repair of frames where the segmentation hears one speaker but no
/// clustered local speaker voted: such runs are embedded afresh from the
/// audio and given the nearest centroid.
namespace ZeroVoteReembedder {

/// (start seconds, end seconds) → the span's embedding, or nothing.
using SpanEmbedder = std::function<std::optional<std::vector<float>>(double, double)>;

/// A half-open range of global frames [first, end).
using Run = std::pair<int64_t, int64_t>;

struct Assignment {
  int64_t centroidIndex = 0;
  /// Cosine similarity to every centroid, in centroid order.
  std::vector<double> cosines;
  bool operator==(const Assignment&) const = default;
};

/// Runs of frames with speaker count 1 and no activation at all, at least
/// `minDurationSeconds` long, in frame order.
std::vector<Run> detectRuns(const std::vector<int64_t>& speakerCountPerFrame,
                            const std::vector<std::vector<double>>& activationSums, double frameDuration,
                            double minDurationSeconds);
/// The same over activation sums held in one flat list, `clusters` values
/// per frame (none for fewer than one cluster).
std::vector<Run> detectRuns(const std::vector<int64_t>& speakerCountPerFrame, const std::vector<double>& activationSums,
                            int64_t clusters, double frameDuration, double minDurationSeconds);

/// The first centroid of the highest cosine; nothing for an empty or
/// non-finite embedding, no centroids, a length mismatch or a cosine that
/// is not finite.
std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                     const std::vector<std::vector<double>>& centroids);

}  // namespace ZeroVoteReembedder

}  // namespace sonavek
