/*
 * Transcribes the recording by probing three candidate chunk-start layouts on a few early chunks
 * and then finishing with the layout whose probes score best. Layout A is silence-aligned without
 * warm-up, B is silence-aligned with an optional warm-up prefix, and C uses regular stride starts.
 * The first chunk is decoded once at A's first start and kept whatever the choice. Up to three
 * following chunks are decoded under each layout, reusing A's tokens wherever a start coincides.
 * chooseDualDecodeLayout picks a layout from token counts, mean confidences and A/C agreement, and
 * that layout's probe tokens are kept. Its remaining chunks, and stride-spaced chunks past its end
 * if needed, are then decoded in order on a single worker before buildResult merges them.
 */
#include "Sonavek/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include "Sonavek/ASR/Parakeet/AsrManager.hpp"
#include "Sonavek/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor+Internal.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/NumberText.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace sonavek {

namespace {

// Chunk length in samples: 187 frames of kDualFrame (187 × 1280 = 239360). Every window
// decodeOneChunk builds spans at most this, warm-up included.
constexpr int64_t kDualChunkSamples = 239360;
// Upper bound on a layout-B warm-up prefix: 7 frames (7 × 1280).
constexpr int64_t kLongestWarmup = 8960;
constexpr int64_t kDualFrame = 1280;
// Number of chunks after the first that are decoded under all three layouts before one is chosen.
constexpr int kMaxProbeChunks = 3;

// Collects one layout's probe transcripts in probe order, so probes[j] of every tally refers to
// the same probe position j. It also keeps a running token count and confidence sum for the mean.
struct Tally {
  std::vector<std::vector<ChunkToken>> probes;
  int count = 0;
  float confidenceSum = 0;

  void add(const std::vector<ChunkToken>& transcript) {
    probes.push_back(transcript);
    count += static_cast<int>(transcript.size());
    for (const ChunkToken& t : transcript) confidenceSum += t.confidence;
  }
  // Returns -inf when the layout found no tokens, so a confidence comparison against a layout that
  // did find tokens goes against the empty one.
  float meanConfidence() const {
    return count >= 1 ? confidenceSum / static_cast<float>(count) : -std::numeric_limits<float>::infinity();
  }
};

using platform::throwIfCancelled;

}  // namespace

namespace chunkdetail {

// C is tested first and wins over B when both qualify. Example: ratioC 1.2, agreement 0.8, confC
// 0.90, confA 0.92 gives 'C', since 0.90 is within 0.03 of 0.92. Otherwise, ratioB 0.5 gives 'A'.
// ratioB 0.8 with confB 0.95 against confA 0.92 gives 'B'. ratioB 0.95 gives 'A' even when B is
// more confident.
char chooseDualDecodeLayout(const DualDecodeScores& s) {
  if (s.ratioC >= 1.15f && s.agreement >= 0.75f && s.confidenceC >= s.confidenceA - 0.03f &&
      s.confidenceC <= s.confidenceA + 0.03f) {
    return 'C';
  }
  if (s.ratioB < 0.6f) return 'A';
  if (s.ratioB <= 0.9f && s.confidenceA + 0.001f < s.confidenceB) return 'B';
  return 'A';
}

std::string dualDecodeProbeLine(const DualDecodeScores& s, char chosen) {
  using platform::numtext::shortest;
  return "[dual-decode probe] A=(n=" + std::to_string(s.countA) + ", conf=" + shortest(s.confidenceA) +
         ") B=(n=" + std::to_string(s.countB) + ", conf=" + shortest(s.confidenceB) +
         ") C=(n=" + std::to_string(s.countC) + ", conf=" + shortest(s.confidenceC) + ") B/A=" + shortest(s.ratioB) +
         " C/A=" + shortest(s.ratioC) + " C-agree=" + shortest(s.agreement) + " -> " + std::string(1, chosen);
}

}  // namespace chunkdetail

// Decoding here is sequential on one worker. The chunk list starts with A's first chunk, then
// holds the chosen layout's probes and remaining chunks, then any tail chunks. Progress is always
// the chunk index over A's chunk count, clamped to 1.
ASRResult ChunkProcessor::processWithDualDecodeArbitration(
    AsrManager& manager, const std::vector<AsrManager*>& workers, int decoderLayers, int64_t maxModelSamples,
    std::optional<AsrModelVersion> /*modelVersion*/, std::chrono::steady_clock::time_point startTime,
    const std::function<void(double)>& progressHandler, std::optional<Language> language,
    std::stop_token stop) const {
  const AppLogger dualLogger("ChunkProcessor");
  const int64_t stride = strideSamples(kDualChunkSamples);
  const std::vector<ChunkStartDecision> layoutA = silenceAlignedChunkStarts(kDualChunkSamples, stride, false);
  const std::vector<ChunkStartDecision> layoutB = silenceAlignedChunkStarts(kDualChunkSamples, stride, true);
  const std::vector<ChunkStartDecision> layoutC = regularChunkStarts(stride);
  // Only the first worker is used, or the calling manager when the pool is empty, because chunks
  // are decoded one after another here.
  AsrManager& worker = workers.empty() ? manager : *workers.front();
  const int64_t total = totalSamples;
  // The recording's length, not 0: callers read the result's duration.
  const double duration = double(total) / double(manager.config().sampleRate);

  std::vector<std::vector<ChunkToken>> chunkList;
  // When A yields no starts, the other layouts are not consulted and the result carries an empty
  // transcript with the recording's duration.
  if (layoutA.empty()) return chunkdetail::buildResult(*this, manager, chunkList, startTime, duration);

  // Each chunk reads warmupSamples before chunkStart, and its own body is the chunk length minus
  // that warm-up, but never less than one frame. Example: start 500000 with warm-up 8960 gives
  // body 230400 and readStart 491040. That yields globalFrameOffset 383 (491040 / 1280 truncated)
  // and emitTokensAfterGlobalFrame 390, so tokens decoded from the warm-up audio are not emitted.
  // Callers keep warmupSamples ≤ chunkStart, which keeps readStart ≥ 0.
  const auto decodeOneChunk = [&](int64_t chunkStart, int64_t warmupSamples) -> std::vector<ChunkToken> {
    const int64_t body = std::max(kDualChunkSamples - warmupSamples, kDualFrame);
    const int64_t end = std::min(chunkStart + body, total);
    // A start at or past the recording's end yields no tokens rather than a zero-length read.
    if (chunkStart >= end) return {};
    const int64_t readStart = chunkStart - warmupSamples;
    std::vector<float> samples(static_cast<size_t>(end - readStart), 0.0f);
    sampleSource->copySamples(samples.data(), readStart, end - readStart);
    const int64_t m = static_cast<int64_t>(samples.size());
    ChunkWindow window;
    window.start = chunkStart;
    window.readStart = readStart;
    window.end = end;
    // Marked last when the full body would reach or pass the end, even though end itself was
    // clamped to total.
    window.isLastChunk = chunkStart + body >= total;
    window.contextFrameAdjustment = 0;
    window.globalFrameOffset = static_cast<int>(readStart / kDualFrame);
    // Rounds up, so a partial final frame still counts as audio.
    window.actualAudioFrames = static_cast<int>((m + kDualFrame - 1) / kDualFrame);
    if (warmupSamples >= 1) {
      window.emitTokensAfterGlobalFrame = static_cast<int>(chunkStart / kDualFrame);
      window.initialTimeIndexOverride = 0;
    }
    return chunkdetail::decodeWindow(worker, std::move(samples), maxModelSamples, decoderLayers, window, language,
                                     stop);
  };

  const double chunksInA = double(layoutA.size());
  // Every layout shares this first chunk, which is why probing starts at index 1.
  chunkList.push_back(decodeOneChunk(layoutA[0].start, 0));
  if (progressHandler) progressHandler(std::min(1.0 / chunksInA, 1.0));

  // One layout-A chunk gives 0 probes. Ten chunks give 3 probes, at indices 1 to 3.
  const int probeCount = std::min(static_cast<int>(layoutA.size()) - 1, kMaxProbeChunks);
  Tally tallyA, tallyB, tallyC;
  for (int i = 1; i <= probeCount; ++i) {
    throwIfCancelled(stop);
    const auto idx = static_cast<size_t>(i);
    std::vector<ChunkToken> tA = decodeOneChunk(layoutA[idx].start, 0);
    tallyA.add(tA);

    std::vector<ChunkToken> tB;
    if (idx < layoutB.size()) {
      const int64_t d = layoutB[idx].start;
      if (layoutB[idx].useWarmupPrefix) {
        // The warm-up is capped at the start itself, so a start of 5000 gets 5000 samples of
        // warm-up and reads from sample 0.
        const int64_t warmup = d >= kLongestWarmup ? kLongestWarmup : d;
        tB = (d == 0 && layoutA[idx].start == 0) ? tA : decodeOneChunk(d, warmup);
      } else {
        // Same start and no warm-up means the same window as A's, so A's tokens are reused instead
        // of decoding again.
        tB = d == layoutA[idx].start ? tA : decodeOneChunk(d, 0);
      }
    } else {
      // When B has fewer starts than this probe index, B is scored as if it agreed with A.
      tB = tA;
    }
    tallyB.add(tB);

    // C reuses A's tokens when it has no start at this index or its start equals A's.
    std::vector<ChunkToken> tC = (idx < layoutC.size() && layoutC[idx].start != layoutA[idx].start)
                                     ? decodeOneChunk(layoutC[idx].start, 0)
                                     : tA;
    tallyC.add(tC);
  }

  // The ratios and agreement stay at 1 when A found no tokens, which keeps C's ratio test (≥ 1.15)
  // from passing.
  float ratioB = 1.0f, ratioC = 1.0f, agreement = 1.0f;
  if (tallyA.count >= 1) {
    ratioB = static_cast<float>(tallyB.count) / static_cast<float>(tallyA.count);
    ratioC = static_cast<float>(tallyC.count) / static_cast<float>(tallyA.count);
    // The tolerance is in frames: half the overlap's frame count, rounded down twice. For example,
    // a quotient of 25 frames gives 12.
    const int tolerance = static_cast<int>(std::floor(overlapSeconds / 0.08)) / 2;
    int matched = 0;
    // An A token counts as matched when some C token of the same probe has its id within the
    // tolerance. C tokens are not consumed, so one C token may match several A tokens, and
    // agreement stays within 0 to 1.
    for (size_t j = 0; j < tallyA.probes.size(); ++j) {
      for (const ChunkToken& a : tallyA.probes[j]) {
        for (const ChunkToken& c : tallyC.probes[j]) {
          if (c.token == a.token && std::abs(c.timestamp - a.timestamp) <= tolerance) {
            ++matched;
            break;
          }
        }
      }
    }
    agreement = static_cast<float>(matched) / static_cast<float>(tallyA.count);
  }
  chunkdetail::DualDecodeScores scores;
  scores.countA = tallyA.count;
  scores.countB = tallyB.count;
  scores.countC = tallyC.count;
  scores.confidenceA = tallyA.meanConfidence();
  scores.confidenceB = tallyB.meanConfidence();
  scores.confidenceC = tallyC.meanConfidence();
  scores.ratioB = ratioB;
  scores.ratioC = ratioC;
  scores.agreement = agreement;
  const char chosen = chunkdetail::chooseDualDecodeLayout(scores);
  dualLogger.debug(chunkdetail::dualDecodeProbeLine(scores, chosen));

  // The chosen tally's probes take chunk positions 1 to probeCount, matching the layout indices
  // they were decoded from.
  const Tally& chosenTally = chosen == 'A' ? tallyA : chosen == 'B' ? tallyB : tallyC;
  const std::vector<ChunkStartDecision>& layout = chosen == 'A' ? layoutA : chosen == 'B' ? layoutB : layoutC;
  for (const auto& probe : chosenTally.probes) chunkList.push_back(probe);
  if (progressHandler && probeCount >= 1) progressHandler(std::min(double(probeCount + 1) / chunksInA, 1.0));

  // Applies the same warm-up cap used during probing, and only for B. The coverage computed below
  // therefore matches the body that decodeOneChunk decodes.
  const auto warmupOf = [&](const ChunkStartDecision& d) {
    return (chosen == 'B' && d.useWarmupPrefix) ? std::min(d.start, kLongestWarmup) : int64_t(0);
  };
  // Resumes right after the probes. A chosen layout with no more entries than that skips straight
  // to tail coverage.
  for (size_t k = static_cast<size_t>(probeCount) + 1; k < layout.size(); ++k) {
    throwIfCancelled(stop);
    chunkList.push_back(decodeOneChunk(layout[k].start, warmupOf(layout[k])));
    if (progressHandler) progressHandler(std::min(double(k + 1) / chunksInA, 1.0));
  }

  // A silence-aligned start may lie seconds before its stride target, so the
  // layout's last chunk can end short of the recording. The walk then goes on
  // a stride at a time, without warm-up, until the end is covered: no audio
  // is left undecoded.
  int64_t lastStart = layout.back().start;
  // Coverage is the end of the last chunk's body, computed as decodeOneChunk does. Example: a B
  // start of 1000000 with 8960 of warm-up covers up to 1230400.
  int64_t covered = lastStart + std::max(kDualChunkSamples - warmupOf(layout.back()), kDualFrame);
  // k continues the chunk count past the layout's end, so progress keeps rising toward 1.
  for (size_t k = layout.size(); covered < total; ++k) {
    throwIfCancelled(stop);
    lastStart += stride;
    chunkList.push_back(decodeOneChunk(lastStart, 0));
    // Tail chunks carry no warm-up, so each covers a full chunk length from its start.
    covered = lastStart + kDualChunkSamples;
    if (progressHandler) progressHandler(std::min(double(k + 1) / chunksInA, 1.0));
  }

  return chunkdetail::buildResult(*this, manager, chunkList, startTime, duration);
}

}  // namespace sonavek
