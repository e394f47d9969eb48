// The rules between clustering and reconstruction: training selection,
// centroids, assignment, the chunk table and the caller's chunk embeddings.
#include "Sonavek/Diarizer/Offline/OfflineDiarizerManager.hpp"
#include "Sonavek/Diarizer/Offline/Clustering/VBxClustering.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <map>

namespace sonavek {

namespace {

// Scaled to unit length; a vector without length is left as it is.
std::vector<double> unitLength(const std::vector<double>& v) {
  // The negated test also catches a NaN sum, so a zero vector or one holding a NaN comes back
  // unchanged instead of being divided by its norm.
  double squares = 0;
  for (double x : v) squares += x * x;
  if (!(squares > 0)) return v;
  const double norm = std::sqrt(squares);
  std::vector<double> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = v[i] / norm;
  return out;
}

}  // namespace

// Returns the indices of the embeddings whose 256 values are all finite, in their original order.
// When none qualify, every index is returned so clustering still gets input. An empty input gives
// an empty list.
std::vector<int64_t> OfflineDiarizerManager::selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings) {
  std::vector<int64_t> kept;
  for (size_t i = 0; i < timedEmbeddings.size(); ++i) {
    bool finite = true;
    for (float v : timedEmbeddings[i].embedding256) {
      // All exponent bits set: an infinity or a NaN.
      if ((std::bit_cast<uint32_t>(v) & 0x7f800000u) == 0x7f800000u) {
        finite = false;
        break;
      }
    }
    if (finite) kept.push_back(static_cast<int64_t>(i));
  }
  if (kept.empty()) {
    for (size_t i = 0; i < timedEmbeddings.size(); ++i) kept.push_back(static_cast<int64_t>(i));
  }
  return kept;
}

// Picks centroids in three tiers. First, VBx's own centroids when it adjusted the speaker count.
// Next, gamma-weighted means for each speaker whose prior weight pi exceeds
// VBxClustering::keptWeight, in ascending speaker order. Last, plain means of the agglomerative
// labels. Empty training input returns empty, and the caller then falls back to one overall mean.
OfflineDiarizerManager::Features OfflineDiarizerManager::computeCentroids(const Features& trainingEmbeddings,
                                                                          const VBxOutput& vbxOutput,
                                                                          const std::vector<int64_t>& initialClusters) {
  if (trainingEmbeddings.empty()) return {};
  if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) return vbxOutput.centroids;
  if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
    std::vector<size_t> active;
    for (size_t k = 0; k < vbxOutput.pi.size(); ++k) {
      if (vbxOutput.pi[k] > VBxClustering::keptWeight) active.push_back(k);
    }
    if (!active.empty()) {
      const size_t dimension = trainingEmbeddings.front().size();
      // Only rows present in both lists are read, so a gamma shorter or longer than the training
      // list never indexes past either.
      const size_t rows = std::min(trainingEmbeddings.size(), vbxOutput.gamma.size());
      Features centroids;
      for (size_t k : active) {
        std::vector<double> sum(dimension, 0.0);
        double weight = 0;
        // Weighted mean example: rows [1,0] and [0,1] with gamma 0.75 and 0.25 for this speaker
        // give the centroid [0.75,0.25].
        for (size_t i = 0; i < rows; ++i) {
          // A row without this speaker's column contributes nothing.
          const double w = k < vbxOutput.gamma[i].size() ? vbxOutput.gamma[i][k] : 0.0;
          if (!(w > 0)) continue;
          const auto& x = trainingEmbeddings[i];
          for (size_t d = 0; d < dimension && d < x.size(); ++d) sum[d] += w * x[d];
          weight += w;
        }
        // A kept speaker with no positive responsibility still gets a centroid, all zeros. It
        // stays in the list and scores 0 against every embedding in assignment.
        if (weight > 0) {
          for (auto& v : sum) v /= weight;
        } else {
          std::fill(sum.begin(), sum.end(), 0.0);
        }
        centroids.push_back(std::move(sum));
      }
      return centroids;
    }
  }
  return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

// Computes one mean per distinct label. std::map orders the labels, so centroid j belongs to the
// j-th smallest label, not to label j: labels {5,2} put label 2 at index 0. A size mismatch
// returns empty.
OfflineDiarizerManager::Features OfflineDiarizerManager::computeCentroidsFromClusters(
    const Features& embeddings, const std::vector<int64_t>& clusters) {
  if (embeddings.empty() || embeddings.size() != clusters.size()) return {};
  std::map<int64_t, std::pair<std::vector<double>, int64_t>> sums;
  for (size_t i = 0; i < embeddings.size(); ++i) {
    auto [it, inserted] = sums.try_emplace(clusters[i], std::vector<double>(embeddings[i].size(), 0.0), 0);
    auto& [sum, count] = it->second;
    for (size_t d = 0; d < sum.size() && d < embeddings[i].size(); ++d) sum[d] += embeddings[i][d];
    count += 1;
  }
  Features centroids;
  for (auto& [id, entry] : sums) {
    auto& [sum, count] = entry;
    for (auto& v : sum) v /= static_cast<double>(count);
    centroids.push_back(std::move(sum));
  }
  return centroids;
}

// Returns a single centroid, the mean of all embeddings, so assignment puts everything in cluster
// 0. Its dimension comes from the first embedding.
OfflineDiarizerManager::Features OfflineDiarizerManager::computeFallbackCentroids(const Features& embeddings) {
  if (embeddings.empty()) return {};
  std::vector<double> mean(embeddings.front().size(), 0.0);
  for (const auto& e : embeddings) {
    for (size_t d = 0; d < mean.size() && d < e.size(); ++d) mean[d] += e[d];
  }
  const double scale = 1.0 / static_cast<double>(embeddings.size());
  for (auto& v : mean) v *= scale;
  return {mean};
}

// Scores each embedding by cosine similarity: both sides are scaled to unit length and their dot
// product is taken. A centroid whose dimension differs scores 0. Only a strictly greater score
// replaces the best, so ties keep the lower index. Example: v=[1,0] against [2,0] and [0,3] scores
// 1 and 0, giving cluster 0.
std::vector<int64_t> OfflineDiarizerManager::assignEmbeddings(const Features& embeddingFeatures,
                                                              const Features& centroids) {
  if (embeddingFeatures.empty()) return {};
  // Without centroids, every embedding is labelled 0.
  if (centroids.empty()) return std::vector<int64_t>(embeddingFeatures.size(), 0);
  Features units;
  units.reserve(centroids.size());
  for (const auto& c : centroids) units.push_back(unitLength(c));
  std::vector<int64_t> out;
  out.reserve(embeddingFeatures.size());
  for (const auto& raw : embeddingFeatures) {
    const auto v = unitLength(raw);
    int64_t best = 0;
    double bestScore = -std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < units.size(); ++j) {
      double score = 0;
      if (!v.empty() && units[j].size() == v.size()) {
        for (size_t d = 0; d < v.size(); ++d) score += v[d] * units[j][d];
      }
      if (score > bestScore) {
        bestScore = score;
        best = static_cast<int64_t>(j);
      }
    }
    out.push_back(best);
  }
  return out;
}

std::vector<std::vector<int64_t>> OfflineDiarizerManager::buildChunkAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
    const std::vector<int64_t>& assignments, int64_t clusterCount) {
  // The table has numChunks rows of numSpeakers slots, and every slot starts at -2. A negative
  // count gives an empty dimension. Slots that no embedding fills keep -2.
  std::vector<std::vector<int64_t>> table(static_cast<size_t>(std::max<int64_t>(segmentation.numChunks, 0)),
                                          std::vector<int64_t>(static_cast<size_t>(std::max<int64_t>(segmentation.numSpeakers, 0)), -2));
  for (size_t i = 0; i < timedEmbeddings.size() && i < assignments.size(); ++i) {
    const int64_t c = timedEmbeddings[i].chunkIndex;
    const int64_t s = timedEmbeddings[i].speakerIndex;
    const int64_t a = assignments[i];
    // Entries whose chunk, slot or cluster is out of range are skipped. A later embedding for the
    // same slot overwrites an earlier one.
    if (c < 0 || c >= static_cast<int64_t>(table.size())) continue;
    auto& row = table[static_cast<size_t>(c)];
    if (s < 0 || s >= static_cast<int64_t>(row.size()) || a < 0 || a >= clusterCount) continue;
    row[static_cast<size_t>(s)] = a;
  }
  return table;
}

std::vector<ChunkEmbedding> OfflineDiarizerManager::buildPublicChunkEmbeddings(
    const std::vector<TimedEmbedding>& timedEmbeddings, const std::vector<int64_t>& assignments,
    const AppLogger& logger) {
  // A length mismatch yields an empty list and a warning rather than an exception.
  if (timedEmbeddings.size() != assignments.size()) {
    logger.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" + std::to_string(timedEmbeddings.size()) +
                   ") != assignments.count (" + std::to_string(assignments.size()) +
                   "); chunkEmbeddings will be empty");
    return {};
  }
  std::vector<ChunkEmbedding> out;
  out.reserve(timedEmbeddings.size());
  for (size_t i = 0; i < timedEmbeddings.size(); ++i) {
    const auto& t = timedEmbeddings[i];
    // Labels are one-based: cluster 0 becomes "S1".
    out.push_back(ChunkEmbedding{"S" + std::to_string(assignments[i] + 1), t.chunkIndex, t.speakerIndex, t.startTime,
                                 t.endTime, t.embedding256, t.rho128});
  }
  return out;
}

}  // namespace sonavek
