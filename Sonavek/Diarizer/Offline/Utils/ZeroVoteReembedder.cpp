/*
 * Finds runs of frames where the segmentation counts one speaker but every cluster's activation
 * sum is exactly zero, and picks the nearest centroid for a fresh embedding by cosine similarity.
 * Both detectRuns forms share one run scanner and differ only in how a frame's sums are read: one
 * row per frame, or a flat list with `clusters` values per frame. The assignment keeps every
 * cosine and the first index of the highest one, and returns nothing as soon as any input or
 * cosine is unusable.
 */
#include "Sonavek/Diarizer/Offline/Utils/ZeroVoteReembedder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonavek::ZeroVoteReembedder {

namespace {

// Runs of frames for which `silent(g)` holds, at least `minDurationSeconds` long.
template <typename Silent>
std::vector<Run> silentRuns(int64_t frames, const Silent& silent, double frameDuration, double minDurationSeconds) {
  std::vector<Run> runs;
  const auto keep = [&](int64_t first, int64_t end) {
    // The length test is frame count times frame duration; with 0.016875 s frames and a 0.05 s
    // minimum, three frames (0.050625 s) are kept and two are dropped.
    if (minDurationSeconds <= frameDuration * static_cast<double>(end - first)) runs.emplace_back(first, end);
  };
  // A negative value means no run is open; otherwise it holds the run's first frame.
  int64_t open = -1;
  for (int64_t g = 0; g < frames; ++g) {
    const bool quiet = silent(g);
    if (quiet && open < 0) open = g;
    if (!quiet && open >= 0) {
      keep(open, g);
      open = -1;
    }
  }
  // A silent stretch reaching the last frame is closed at `frames`, so a trailing run still
  // counts.
  if (open >= 0) keep(open, frames);
  return runs;
}

// The test is exact, so even a tiny nonzero activation on any cluster breaks a run.
bool noActivation(const double* sums, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    if (sums[k] != 0.0) return false;
  }
  return true;
}

}  // namespace

std::vector<Run> detectRuns(const std::vector<int64_t>& speakerCountPerFrame,
                            const std::vector<std::vector<double>>& activationSums, double frameDuration,
                            double minDurationSeconds) {
  // Written negated so that a NaN frame duration is rejected as well.
  if (!(frameDuration > 0)) return {};
  // Only frames present in both inputs are scanned; the tail of the longer one is ignored.
  const auto frames = static_cast<int64_t>(std::min(speakerCountPerFrame.size(), activationSums.size()));
  return silentRuns(
      frames,
      [&](int64_t g) {
        const auto& row = activationSums[static_cast<size_t>(g)];
        return speakerCountPerFrame[static_cast<size_t>(g)] == 1 && noActivation(row.data(), row.size());
      },
      frameDuration, minDurationSeconds);
}

std::vector<Run> detectRuns(const std::vector<int64_t>& speakerCountPerFrame, const std::vector<double>& activationSums,
                            int64_t clusters, double frameDuration, double minDurationSeconds) {
  if (!(frameDuration > 0) || clusters < 1) return {};
  const auto width = static_cast<size_t>(clusters);
  // Integer division drops a trailing partial frame: 10 values with 3 clusters give 3 frames.
  const auto frames = static_cast<int64_t>(std::min(speakerCountPerFrame.size(), activationSums.size() / width));
  return silentRuns(
      frames,
      [&](int64_t g) {
        return speakerCountPerFrame[static_cast<size_t>(g)] == 1 &&
               noActivation(activationSums.data() + static_cast<size_t>(g) * width, width);
      },
      frameDuration, minDurationSeconds);
}

std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                     const std::vector<std::vector<double>>& centroids) {
  if (embedding.empty() || centroids.empty()) return std::nullopt;
  for (double v : embedding) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  double embeddingSquares = 0;
  for (double v : embedding) embeddingSquares += v * v;
  Assignment out;
  double best = -std::numeric_limits<double>::infinity();
  for (size_t j = 0; j < centroids.size(); ++j) {
    const auto& c = centroids[j];
    // One centroid of the wrong length discards the whole result, even when earlier centroids
    // matched.
    if (c.size() != embedding.size()) return std::nullopt;
    double dot = 0;
    double squares = 0;
    for (size_t d = 0; d < c.size(); ++d) {
      dot += embedding[d] * c[d];
      squares += c[d] * c[d];
    }
    // A zero-norm embedding or centroid makes this non-finite, and the next line then returns
    // nothing.
    const double cosine = dot / std::sqrt(embeddingSquares * squares);
    if (!std::isfinite(cosine)) return std::nullopt;
    out.cosines.push_back(cosine);
    // Strict comparison keeps the first index on ties; starting from minus infinity, the first
    // finite cosine always wins.
    if (cosine > best) {
      best = cosine;
      out.centroidIndex = static_cast<int64_t>(j);
    }
  }
  return out;
}

}  // namespace sonavek::ZeroVoteReembedder
