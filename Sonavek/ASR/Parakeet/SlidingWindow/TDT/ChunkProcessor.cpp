/*
 * Plans how a long recording is cut into frame-aligned chunks. chunkLayout derives the chunk
 * length, stride, mel context and warm-up prefix. regularChunkStarts or silenceAlignedChunkStarts
 * then turn the stride into a list of chunk starts; the silence-aligned variant moves each seam to
 * a quiet frame found with boundaryEnergyScore and asks shouldUseWarmupPrefix whether to add a
 * warm-up prefix. chunkWindow turns one start and the layout into the sample range and frame
 * values a decoding call needs. All positions are sample indices into sampleSource, whose length
 * is totalSamples.
 */
#include "Sonavek/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include "Sonavek/ASR/Parakeet/AsrModelVersion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonavek {

namespace {
constexpr int64_t kFrame = 1280;       // samples per encoder frame
constexpr int64_t kModelWindow = 240000;
constexpr int64_t kMelHop = 160;
constexpr int64_t kMinShared = 7680;   // neighbouring chunks share at least 6 frames
constexpr int64_t kEnergyHalfWindow = 1280;

// Rounds down to a whole frame, e.g. 238560 becomes 238080; a negative value rounds toward zero.
int64_t floorToFrame(int64_t v) { return (v / kFrame) * kFrame; }
}  // namespace

int64_t ChunkProcessor::strideSamples(int64_t chunkSamples) const {
  const auto wanted = static_cast<int64_t>(overlapSeconds * 16000.0);
  // The overlap is the wanted overlap but never more than half the chunk, floored to a frame. For
  // example, overlapSeconds 2.0 gives 32000, so a chunk of 238080 gets stride 206080. The stride
  // is never below one frame.
  const int64_t overlap = floorToFrame(std::min(chunkSamples / 2, wanted));
  return floorToFrame(std::max(chunkSamples - overlap, kFrame));
}

ChunkProcessor::ChunkLayout ChunkProcessor::chunkLayout(bool melChunkContext,
                                                        std::optional<AsrModelVersion> modelVersion) const {
  ChunkLayout layout;
  layout.melContextSamples = melChunkContext ? melContextSamples : 0;
  // With mel context 1280: 240000 − 1280 − 160 = 238560, floored to 238080 (186 frames). Without
  // context, 239840 floors to 239360.
  layout.chunkSamples = floorToFrame(std::max(kModelWindow - layout.melContextSamples - kMelHop, kFrame));
  layout.strideSamples = strideSamples(layout.chunkSamples);
  // The prefix is non-zero only for v3 without mel chunk context, so chunkWindow adds no prefix in
  // any other layout.
  layout.warmupPrefixSamples =
      (!melChunkContext && modelVersion == AsrModelVersion::v3) ? noMelWarmupPrefixFrames * kFrame : 0;
  return layout;
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::regularChunkStarts(int64_t stride) const {
  // The first chunk always starts at 0 and no start uses warm-up. For example, total 500000 with
  // stride 206080 gives 0, 206080, 412160; a stride of zero or below gives 0 alone.
  std::vector<ChunkStartDecision> starts{{0, false}};
  if (stride <= 0) return starts;
  for (int64_t s = stride; s < totalSamples; s += stride) starts.push_back({s, false});
  return starts;
}

// Mean square of the samples within halfWindowSamples on either side of center, clipped to the
// recording; 0 when the clipped range is empty.
float ChunkProcessor::boundaryEnergyScore(int64_t center, int64_t halfWindowSamples) const {
  const int64_t lo = std::max<int64_t>(center - halfWindowSamples, 0);
  const int64_t hi = std::min<int64_t>(center + halfWindowSamples, totalSamples);
  if (hi <= lo) return 0;
  std::vector<float> window(static_cast<size_t>(hi - lo), 0.0f);
  sampleSource->copySamples(window.data(), lo, hi - lo);
  double sum = 0;
  for (float v : window) sum += double(v) * double(v);
  return static_cast<float>(sum / double(window.size()));
}

// True as soon as one 320-sample block in the 3200 samples after start has an RMS of at least
// 0.003, or when the recording ends before those samples are all seen; false when all ten blocks
// are quieter.
bool ChunkProcessor::shouldUseWarmupPrefix(int64_t start) const {
  std::vector<float> buf(320);
  int64_t offset = 0;
  while (offset < 3200) {
    const int64_t position = start + offset;
    if (position >= totalSamples) return true;
    const int64_t n = std::min<int64_t>(320, totalSamples - position);
    std::fill(buf.begin(), buf.end(), 0.0f);
    sampleSource->copySamples(buf.data(), position, n);
    double sum = 0;
    for (int64_t i = 0; i < n; ++i) sum += double(buf[i]) * double(buf[i]);
    if (std::sqrt(sum / double(n)) >= 0.003) return true;
    offset += n;
  }
  return false;
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(
    int64_t chunkSamples, int64_t stride, bool canUseWarmupPrefix) const {
  std::vector<ChunkStartDecision> decisions{{0, false}};
  const int64_t total = totalSamples;
  // Start 0 is fixed. A stride of zero or below, or one not shorter than the recording, adds
  // nothing more.
  if (stride >= total || stride <= 0) return decisions;
  // Index of the last frame that begins inside the recording.
  const int64_t maxFrame = (total - 1) / kFrame;
  int64_t previous = 0;

  struct Search {
    std::vector<float> scores;
    float best = std::numeric_limits<float>::max();
    int64_t bestStart = 0;
    // Upper median: of 4 scores it takes the third smallest.
    float median() const {
      auto sorted = scores;
      std::sort(sorted.begin(), sorted.end());
      return sorted[sorted.size() / 2];
    }
  };
  // Scores each frame boundary within radius frames of tf that lies after previous, not after
  // latest, not at frame 0 and not past maxFrame, and keeps the quietest. bestStart stays at
  // fallback when no boundary qualifies.
  const auto search = [&](int64_t tf, int64_t radius, int64_t latest, int64_t fallback) {
    Search s;
    s.bestStart = fallback;
    const int64_t first = std::max<int64_t>(1, tf - radius);
    const int64_t last = std::min<int64_t>(tf + radius, maxFrame);
    for (int64_t f = first; f <= last; ++f) {
      const int64_t candidate = f * kFrame;
      if (candidate <= previous || candidate > latest) continue;
      const float score = boundaryEnergyScore(candidate, kEnergyHalfWindow);
      s.scores.push_back(score);
      if (score < s.best) {
        s.best = score;
        s.bestStart = candidate;
      }
    }
    return s;
  };

  // Targets stay on the fixed stride grid; only the chosen starts move.
  for (int64_t target = stride; target < total; target += stride) {
    // latest keeps at least kMinShared samples shared with the previous chunk. fallback is the
    // target floored to a frame, held between one frame after previous and latest. For example,
    // with previous 0, chunk 238080 and stride 206080, latest is 230400, fallback is 206080, and
    // the wide search covers frames 111 to 180.
    const int64_t latest = previous + chunkSamples - kMinShared;
    const int64_t tf = target / kFrame;
    const int64_t aligned = tf * kFrame;
    const int64_t fallback = std::min(latest, std::max(previous + kFrame, aligned));

    int64_t chosen = fallback;
    bool useWarm = false;
    bool accepted = false;

    // Wide pass over ±50 frames, accepted only when the quietest boundary scores at most 5% of the
    // median.
    const Search wide = search(tf, 50, latest, fallback);
    if (!wide.scores.empty()) {
      const float median = wide.median();
      // Scores are mean squares, so a median of 0 means at least half the boundaries are silent;
      // then only an exactly silent boundary counts.
      accepted = (median > 0 && wide.best <= 0.05f * median) || (median <= 0 && wide.best <= 0);
      if (accepted) {
        chosen = wide.bestStart;
        useWarm = canUseWarmupPrefix ? shouldUseWarmupPrefix(wide.bestStart) : false;
        const int64_t followingLatest = wide.bestStart + chunkSamples - kMinShared;
        // A warm-up start earlier than the fallback is given up for the plain fallback when the
        // fallback boundary and the next chunk's latest boundary both score above 0.8 × median.
        // The check is skipped when that next boundary lies past the recording.
        if (canUseWarmupPrefix && median > 0 && useWarm && wide.bestStart < fallback && followingLatest < total) {
          const float atFallback = boundaryEnergyScore(fallback, kEnergyHalfWindow);
          const float atFollowing = boundaryEnergyScore(followingLatest, kEnergyHalfWindow);
          if (atFallback > 0.8f * median && atFollowing > 0.8f * median) {
            chosen = fallback;
            useWarm = false;
          }
        }
      }
    }
    if (!accepted) {
      // Otherwise a narrower pass over ±6 frames, with a looser 35% threshold, picks a quiet frame
      // without warm-up, or the fallback stays.
      const Search narrow = search(tf, 6, latest, fallback);
      useWarm = false;
      if (narrow.scores.empty()) {
        chosen = fallback;
      } else {
        const float median = narrow.median();
        const bool quiet = (median > 0 && narrow.best <= 0.35f * median) || (median <= 0 && narrow.best <= 0);
        chosen = quiet ? narrow.bestStart : fallback;
      }
    }
    // Keeps the starts increasing.
    if (chosen <= previous) chosen = std::min(previous + stride, total);
    decisions.push_back({chosen, useWarm});
    previous = chosen;
  }
  return decisions;
}

std::optional<ChunkProcessor::ChunkWindow> ChunkProcessor::chunkWindow(const ChunkLayout& layout, size_t index,
                                                                       int64_t p, bool useWarm) const {
  // Only chunks after the first may take a warm-up prefix, and it is never longer than p. For
  // example, a prefix of 5120 at p = 206080 with chunk 239360 gives main length 234240, readStart
  // 200960, globalFrameOffset 157, and tokens emitted from frame 161.
  const int64_t prefix = (index > 0 && useWarm) ? std::min(p, layout.warmupPrefixSamples) : 0;
  // The prefix comes out of the chunk length, so prefix plus main audio still fills one chunk; at
  // least one frame of main audio remains.
  const int64_t mainLength = std::max(layout.chunkSamples - prefix, kFrame);
  const int64_t rawEnd = p + mainLength;
  const int64_t end = std::min(rawEnd, totalSamples);
  // Absent once p reaches the end of the recording.
  if (p >= end) return std::nullopt;
  // Mel context is read only by later chunks without a prefix, so readStart moves back by
  // whichever of the two is non-zero.
  const int64_t context = (index > 0 && prefix == 0) ? layout.melContextSamples : 0;

  ChunkWindow w;
  w.start = p;
  w.readStart = p - std::max(prefix, context);
  w.end = end;
  // Judged on the unclamped end, so a chunk that reaches or would run past the recording is the
  // last.
  w.isLastChunk = rawEnd >= totalSamples;
  w.contextFrameAdjustment = static_cast<int>(context / kFrame);
  w.globalFrameOffset = static_cast<int>(prefix > 0 ? w.readStart / kFrame : p / kFrame);
  const int64_t audio = end - w.readStart - context;
  // Audio frames after the context, rounded up: 238080 samples give 186 frames, 238081 give 187.
  w.actualAudioFrames = static_cast<int>((audio + kFrame - 1) / kFrame);
  // With a prefix, decoding starts at frame 0 of the read window and drops tokens before p's
  // frame, so the prefix frames only warm the decoder state.
  if (prefix > 0) {
    w.emitTokensAfterGlobalFrame = static_cast<int>(p / kFrame);
    w.initialTimeIndexOverride = 0;
  }
  return w;
}

}  // namespace sonavek
