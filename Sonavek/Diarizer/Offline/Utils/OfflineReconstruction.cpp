/*
 * Turns segmentation windows and per-window cluster labels into timed speaker segments.
 * buildSegments maps every window frame onto one global frame grid, overlap-adds slot weights into
 * a per-frame speaker count and per-cluster activations, keeps each frame's most active clusters,
 * optionally re-embeds zero-vote runs, and cuts each cluster's consecutive frames into segments.
 * mergeSegments then joins same-speaker neighbours across small gaps, and sanitize drops short
 * segments and, when configured, makes them non-overlapping. buildSpeakerDatabase averages segment
 * embeddings per speaker ID.
 */
#include "Sonavek/Diarizer/Offline/Utils/OfflineReconstruction.hpp"

#include "Platform/Core/NumberText.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <numeric>

namespace sonavek {

namespace {

float clampedQuality(double q) { return static_cast<float>(std::clamp(q, 0.0, 1.0)); }

// Orders by start only; callers use stable_sort, so equal starts keep their earlier order.
bool startsEarlier(const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
  return a.startTimeSeconds() < b.startTimeSeconds();
}

}  // namespace

OfflineReconstruction::OfflineReconstruction(OfflineDiarizerConfig config, AppLogger logger)
    : config(std::move(config)), logger(std::move(logger)) {}

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids, const ZeroVoteReembedder::SpanEmbedder& spanEmbedder) const {
  return buildSegments(segmentation, PackedSpeakerWeights::pack(segmentation.speakerWeights), hardClusters, centroids,
                       spanEmbedder);
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const PackedSpeakerWeights& speakerWeights,
    const std::vector<std::vector<int64_t>>& hardClusters, const std::vector<std::vector<double>>& centroids,
    const ZeroVoteReembedder::SpanEmbedder& spanEmbedder) const {
  const double fd = segmentation.frameDuration;
  // A frame duration that is zero, negative or NaN fails this comparison and gives no segments.
  if (segmentation.numChunks <= 0 || segmentation.numFrames <= 0 || !(fd > 0)) return {};
  // Falls back to index × window duration when chunkOffsets is short: window 3 with 10-second
  // windows starts at 30 s.
  const auto offsetOf = [&](int64_t i) {
    return static_cast<size_t>(i) < segmentation.chunkOffsets.size()
               ? segmentation.chunkOffsets[static_cast<size_t>(i)]
               : static_cast<double>(i) * config.segmentation.windowDurationSeconds;
  };

  // 1. The global grid.
  double end = 0;
  for (int64_t i = 0; i < segmentation.numChunks; ++i) {
    end = std::max(end, offsetOf(i) + fd * static_cast<double>(segmentation.numFrames));
  }
  // Rounded up so a partial last frame gets a cell: end 10.2 s with fd 0.5 gives 21 frames.
  const auto frames = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(end / fd)));
  const auto K = static_cast<int64_t>(centroids.size());
  // At least one column keeps the tables non-empty with no centroids; K keeps the real count.
  const int64_t clusters = std::max<int64_t>(1, K);
  const auto T = static_cast<size_t>(frames);
  const auto KC = static_cast<size_t>(clusters);

  // 2. Overlap-add. Per-frame tables are flat, [frame][cluster]: a long
  // recording has tens of thousands of frames.
  std::vector<double> activationSums(T * KC, 0.0);
  std::vector<int32_t> activationCounts(T * KC, 0);
  // Sum of all slot weights landing on each grid frame; divided by contributions it gives the
  // speaker count.
  std::vector<double> countSum(T, 0.0);
  std::vector<int64_t> contributions(T, 0);
  // Windows without a hardClusters row get -2 per slot, which the label check rejects: they count
  // speakers but vote for no cluster.
  const std::vector<int64_t> noLabels(static_cast<size_t>(std::max<int64_t>(segmentation.numSpeakers, 0)), -2);
  std::vector<double> votes(KC);
  const auto slots = static_cast<size_t>(speakerWeights.slots());
  for (int64_t u = 0; u < segmentation.numChunks; ++u) {
    if (u >= speakerWeights.windowCount()) break;
    const int64_t windowFrames = speakerWeights.frameCount(u);
    if (windowFrames == 0) continue;
    const auto& labels = static_cast<size_t>(u) < hardClusters.size() ? hardClusters[static_cast<size_t>(u)] : noLabels;
    const double offset = offsetOf(u);
    for (int64_t d = 0; d < windowFrames; ++d) {
      // Nearest grid frame: offset 1.0 s, fd 0.5, d 3 gives (1.0 + 1.5) / 0.5 = 5; clamped into
      // the grid.
      const double position = std::round((offset + fd * static_cast<double>(d)) / fd);
      const auto g = static_cast<size_t>(std::clamp(position, 0.0, static_cast<double>(frames - 1)));
      std::fill(votes.begin(), votes.end(), 0.0);
      const float* weights = speakerWeights.frame(u, d);
      double frameSum = 0;
      // Covers every slot, labelled or not, so padding adds nothing but an unlabelled active slot
      // still raises the count.
      for (size_t j = 0; j < slots; ++j) frameSum += static_cast<double>(weights[j]);
      // A cluster's vote is the largest weight among slots labelled with it, so two slots on one
      // cluster vote once.
      for (size_t j = 0; j < labels.size() && j < slots; ++j) {
        const int64_t k = labels[j];
        if (k < 0 || k >= clusters) continue;
        votes[static_cast<size_t>(k)] = std::max(votes[static_cast<size_t>(k)], static_cast<double>(weights[j]));
      }
      countSum[g] += frameSum;
      contributions[g] += 1;
      for (size_t k = 0; k < KC; ++k) {
        // Only positive votes count, so the mean averages over windows where the cluster was
        // active.
        if (votes[k] > 0) {
          activationSums[g * KC + k] += votes[k];
          activationCounts[g * KC + k] += 1;
        }
      }
    }
  }

  // 3. Mean activation over the windows in which each cluster voted.
  const auto mean = [&](size_t g, size_t k) {
    const int32_t count = activationCounts[g * KC + k];
    return count != 0 ? activationSums[g * KC + k] / static_cast<double>(count) : 0.0;
  };

  // 4. Speakers per frame: the mean count, halves to even.
  std::vector<int64_t> speakerCountPerFrame(T, 0);
  std::map<int64_t, int64_t> histogram;
  // A frame holds no more speakers than a window has slots or than there are clusters.
  const int64_t countCap = std::min(segmentation.numSpeakers, clusters);
  {
    // The rounding mode is saved and restored so nearbyint rounds halves to even here only: 1.5
    // gives 2, 2.5 gives 2, 0.5 gives 0.
    const int previousRounding = std::fegetround();
    std::fesetround(FE_TONEAREST);
    for (size_t g = 0; g < T; ++g) {
      // Grid frames no window reached keep count 0 and stay out of the histogram.
      if (contributions[g] <= 0) continue;
      const double n = std::nearbyint(countSum[g] / static_cast<double>(contributions[g]));
      const auto count = static_cast<int64_t>(std::clamp(n, 0.0, static_cast<double>(std::max<int64_t>(countCap, 0))));
      speakerCountPerFrame[g] = count;
      histogram[count] += 1;
    }
    std::fesetround(previousRounding);
  }
  if (!histogram.empty()) {
    std::string entries;
    for (const auto& [count, n] : histogram) {
      if (!entries.empty()) entries += ", ";
      entries += std::to_string(count) + ":" + std::to_string(n);
    }
    logger.debug("Speaker-count histogram " + entries);
  }

  // 5. Clusters per frame, by mean activation.
  FrameClusters perFrameClusters(T, static_cast<size_t>(std::max<int64_t>(countCap, 1)));
  std::vector<int64_t> order(KC);
  std::vector<double> row(KC);
  for (size_t g = 0; g < T; ++g) {
    const int64_t n = speakerCountPerFrame[g];
    if (n < 1) continue;
    std::iota(order.begin(), order.end(), int64_t{0});
    for (size_t k = 0; k < KC; ++k) row[k] = mean(g, k);
    // Descending mean; stable_sort keeps lower indices first on ties, so means [0.2, 0.7, 0.7]
    // with n 2 give clusters 1 and 2.
    std::stable_sort(order.begin(), order.end(),
                     [&](int64_t a, int64_t b) { return row[static_cast<size_t>(a)] > row[static_cast<size_t>(b)]; });
    perFrameClusters.assign(g, order.data(), static_cast<size_t>(std::min<int64_t>(n, clusters)));
  }

  // 6. Zero-vote repair.
  if (config.zeroVoteReembed.enabled && spanEmbedder && K >= 1) {
    applyZeroVoteReembed(perFrameClusters, speakerCountPerFrame, activationSums, clusters, fd, centroids,
                         spanEmbedder);
  }

  // 7. Cutting runs into segments.
  struct Accumulator {
    double start = 0;
    double end = 0;
    double scoreSum = 0;
    int64_t frameCount = 0;
  };
  std::vector<TimedSpeakerSegment> segments;
  // IDs are one-based (cluster 0 is "S1"); the embedding is centroid k for k in [0, K), else
  // empty; quality is the run's mean activation, clamped.
  const auto emit = [&](int64_t k, const Accumulator& a, double until) {
    std::vector<float> embedding;
    if (k >= 0 && k < K) {
      const auto& c = centroids[static_cast<size_t>(k)];
      embedding.assign(c.begin(), c.end());
    }
    const double quality = a.frameCount >= 1 ? a.scoreSum / static_cast<double>(a.frameCount) : 0.0;
    segments.emplace_back("S" + std::to_string(k + 1), std::move(embedding), static_cast<float>(a.start),
                          static_cast<float>(until), clampedQuality(quality));
  };
  // std::map iterates open runs in ascending cluster order, which sets emission order when several
  // close together.
  std::map<int64_t, Accumulator> open;
  for (size_t g = 0; g < T; ++g) {
    const double t = fd * static_cast<double>(g);
    const int64_t* present = perFrameClusters.begin(g);
    const int64_t* presentEnd = perFrameClusters.end(g);
    const auto inFrame = [&](int64_t k) { return std::find(present, presentEnd, k) != presentEnd; };
    // A run absent from frame g ends at g's start t; runs open only at earlier frames, so start <
    // t holds.
    for (auto it = open.begin(); it != open.end();) {
      if (inFrame(it->first)) {
        ++it;
        continue;
      }
      if (it->second.start < t) emit(it->first, it->second, t);
      it = open.erase(it);
    }
    for (const int64_t* p = present; p != presentEnd; ++p) {
      const int64_t k = *p;
      const double score = k >= 0 && k < clusters ? mean(g, static_cast<size_t>(k)) : 0.0;
      auto it = open.find(k);
      if (it != open.end()) {
        it->second.end = t + fd;
        it->second.scoreSum += score;
        it->second.frameCount += 1;
      } else {
        open.emplace(k, Accumulator{t, t + fd, score, 1});
      }
    }
  }
  // Runs still open after the last frame end at their last frame's close.
  for (const auto& [k, a] : open) {
    if (a.start < a.end) emit(k, a, a.end);
  }

  // 8-10. Merging, minimum durations and exclusivity.
  const double gap = std::max(config.postProcessing.minGapDurationSeconds, config.segmentation.minDurationOff);
  return sanitize(mergeSegments(std::move(segments), gap));
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) const {
  if (segments.empty()) return {};
  // Only adjacent entries of the start-sorted list are compared, so another speaker's segment
  // between two of one speaker keeps them apart.
  std::stable_sort(segments.begin(), segments.end(), startsEarlier);
  std::vector<TimedSpeakerSegment> out;
  TimedSpeakerSegment current = segments.front();
  for (size_t i = 1; i < segments.size(); ++i) {
    const auto& next = segments[i];
    const double gap = static_cast<double>(next.startTimeSeconds()) - static_cast<double>(current.endTimeSeconds());
    // Overlaps give negative gaps and merge; a NaN gap splits.
    if (next.speakerId() != current.speakerId() || !(gap <= gapThreshold)) {
      out.push_back(current);
      current = next;
      continue;
    }
    const auto d1 = static_cast<double>(current.endTimeSeconds() - current.startTimeSeconds());
    const auto d2 = static_cast<double>(next.endTimeSeconds() - next.startTimeSeconds());
    const double q1 = current.qualityScore();
    const double q2 = next.qualityScore();
    // 2 s at 0.8 and 1 s at 0.5 give (1.6 + 0.5) / 3 = 0.7; zero-length pairs take the plain mean.
    const float quality = d1 + d2 > 0 ? clampedQuality((d1 * q1 + d2 * q2) / (d1 + d2))
                                      : clampedQuality((current.qualityScore() + next.qualityScore()) * 0.5f);
    current = TimedSpeakerSegment(current.speakerId(), current.embedding(), current.startTimeSeconds(),
                                  std::max(current.endTimeSeconds(), next.endTimeSeconds()), quality);
  }
  out.push_back(current);
  return out;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
  std::stable_sort(segments.begin(), segments.end(), startsEarlier);
  // A segment must reach both configured minimum durations; excludeOverlaps relies on the start
  // order set here.
  const float minimum = std::max(static_cast<float>(config.embedding.minSegmentDurationSeconds),
                                 static_cast<float>(config.segmentation.minDurationOn));
  std::vector<TimedSpeakerSegment> kept;
  for (auto& s : segments) {
    if (s.endTimeSeconds() - s.startTimeSeconds() >= minimum) kept.push_back(std::move(s));
  }
  return config.postProcessing.exclusiveSegments ? excludeOverlaps(kept) : kept;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
  const auto minimum = static_cast<float>(config.embedding.minSegmentDurationSeconds);
  std::vector<TimedSpeakerSegment> out;
  for (const auto& seg : segments) {
    const float s = seg.startTimeSeconds();
    const float e = seg.endTimeSeconds();
    float v = s;
    // Each start moves to the last kept segment's end; kept ends only increase, so the last one
    // suffices.
    if (!out.empty() && out.back().endTimeSeconds() > v) v = out.back().endTimeSeconds();
    if (e <= v || e - v < minimum) continue;
    // Quality scales by the kept fraction: 4.0–8.0 s after a segment ending at 5.0 s keeps 3/4, so
    // 0.8 becomes 0.6.
    const float f = e - s > 0 ? (e - v) / (e - s) : 1.0f;
    const float quality = std::max(std::min(seg.qualityScore() * f, 1.0f), 0.0f);
    out.emplace_back(seg.speakerId(), seg.embedding(), v, e, quality);
  }
  return out;
}

std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) const {
  std::map<std::string, std::pair<std::vector<float>, int64_t>> sums;
  for (const auto& s : segments) {
    // An ID's first segment sets the sum's length; later embeddings of another length are skipped
    // and not counted.
    auto [it, inserted] = sums.try_emplace(s.speakerId(), s.embedding(), 1);
    if (inserted) continue;
    auto& [sum, count] = it->second;
    if (s.embedding().size() != sum.size()) continue;
    for (size_t i = 0; i < sum.size(); ++i) sum[i] += s.embedding()[i];
    count += 1;
  }
  std::map<std::string, std::vector<float>> database;
  for (auto& [id, entry] : sums) {
    auto& [sum, count] = entry;
    const float scale = 1.0f / static_cast<float>(count);
    for (auto& v : sum) v *= scale;
    database.emplace(id, std::move(sum));
  }
  return database;
}

void OfflineReconstruction::applyZeroVoteReembed(FrameClusters& perFrameClusters,
                                                 const std::vector<int64_t>& speakerCountPerFrame,
                                                 const std::vector<double>& activationSums, int64_t clusters,
                                                 double frameDuration, const std::vector<std::vector<double>>& centroids,
                                                 const ZeroVoteReembedder::SpanEmbedder& spanEmbedder) const {
  namespace numtext = platform::numtext;
  // Each run's frames are first up to last − 1; its span runs from first × fd to last × fd.
  const auto runs = ZeroVoteReembedder::detectRuns(speakerCountPerFrame, activationSums, clusters, frameDuration,
                                                   config.zeroVoteReembed.minDurationSeconds);
  for (const auto& [first, last] : runs) {
    const double start = frameDuration * static_cast<double>(first);
    const double end = frameDuration * static_cast<double>(last);
    const std::string span = "[" + numtext::format("%.2f", start) + "s\u2013" + numtext::format("%.2f", end) + "s]";
    std::optional<ZeroVoteReembedder::Assignment> assigned;
    // An empty embedding result or a failed assignment leaves the activation-ranked clusters in
    // place.
    if (const auto embedding = spanEmbedder(start, end)) {
      assigned = ZeroVoteReembedder::assignment(std::vector<double>(embedding->begin(), embedding->end()), centroids);
    }
    if (!assigned) {
      logger.warning("Zero-vote re-embed " + span + ": embedding failed; keeping tie-break assignment");
      continue;
    }
    // Each frame of the run now holds only the matched cluster.
    for (int64_t g = first; g < last; ++g) perFrameClusters.assign(static_cast<size_t>(g), &assigned->centroidIndex, 1);
    std::string cosines;
    for (size_t i = 0; i < assigned->cosines.size(); ++i) {
      if (i > 0) cosines += ", ";
      cosines += numtext::format("%.3f", assigned->cosines[i]);
    }
    logger.info("Zero-vote re-embed " + span + ": assigned S" + std::to_string(assigned->centroidIndex + 1) +
                " (cosines [" + cosines + "])");
  }
}

}  // namespace sonavek
