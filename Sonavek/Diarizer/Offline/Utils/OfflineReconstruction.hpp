#pragma once

#include "Sonavek/Diarizer/Core/DiarizationResult.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizerConfig.hpp"
#include "Sonavek/Diarizer/Offline/SegmentationChunk.hpp"
#include "Sonavek/Diarizer/Offline/Utils/ZeroVoteReembedder.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sonavek {

/// Turns windowed segmentation and the cluster of every local speaker back
/// into timed speaker segments: windows overlap-added onto one frame grid,
/// a speaker count per frame, that many clusters per frame by mean
/// activation, runs cut into segments, close segments of one speaker
/// merged, short ones dropped and, when asked, overlaps cut away. Pure
/// computation; never fails.
struct OfflineReconstruction {
  explicit OfflineReconstruction(OfflineDiarizerConfig config, AppLogger logger = AppLogger("OfflineReconstruction"));

  /// `hardClusters[c][s]`: the cluster of local speaker s of window c, or a
  /// negative value for none. Segments are named "S" + (cluster + 1), carry
  /// their cluster's centroid and come sorted by start time. The span
  /// embedder is used only by the zero-vote repair, when it is enabled.
  std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                 const std::vector<std::vector<int64_t>>& hardClusters,
                                                 const std::vector<std::vector<double>>& centroids,
                                                 const ZeroVoteReembedder::SpanEmbedder& spanEmbedder = {}) const;
  /// The same from the layout of `segmentation` (its counts, offsets and
  /// frame duration; its per-window lists are not read) and every window's
  /// speaker weights packed; equal to the form above on the same weights.
  std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                 const PackedSpeakerWeights& speakerWeights,
                                                 const std::vector<std::vector<int64_t>>& hardClusters,
                                                 const std::vector<std::vector<double>>& centroids,
                                                 const ZeroVoteReembedder::SpanEmbedder& spanEmbedder = {}) const;

  /// Each speaker's mean segment embedding. Segments of one speaker whose
  /// embeddings differ in length from its first are left out of its mean.
  std::map<std::string, std::vector<float>> buildSpeakerDatabase(const std::vector<TimedSpeakerSegment>& segments) const;

  // The steps after cutting, in order.
  std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments, double gapThreshold) const;
  std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
  std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

  OfflineDiarizerConfig config;
  AppLogger logger;

 private:
  /// The clusters chosen for each global frame, at most `width` per frame,
  /// in one flat table.
  class FrameClusters {
   public:
    FrameClusters(size_t frames, size_t width) : width_(width), ids_(frames * width), counts_(frames, 0) {}
    void assign(size_t frame, const int64_t* ids, size_t count) {
      count = std::min(count, width_);
      std::copy(ids, ids + count, ids_.begin() + static_cast<std::ptrdiff_t>(frame * width_));
      counts_[frame] = static_cast<uint32_t>(count);
    }
    const int64_t* begin(size_t frame) const { return ids_.data() + frame * width_; }
    const int64_t* end(size_t frame) const { return begin(frame) + counts_[frame]; }

   private:
    size_t width_;
    std::vector<int64_t> ids_;
    std::vector<uint32_t> counts_;
  };

  void applyZeroVoteReembed(FrameClusters& perFrameClusters, const std::vector<int64_t>& speakerCountPerFrame,
                            const std::vector<double>& activationSums, int64_t clusters, double frameDuration,
                            const std::vector<std::vector<double>>& centroids,
                            const ZeroVoteReembedder::SpanEmbedder& spanEmbedder) const;
};

}  // namespace sonavek
