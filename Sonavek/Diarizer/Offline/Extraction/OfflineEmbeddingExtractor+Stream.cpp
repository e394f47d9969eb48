// The streamed embedding stage: windows in, timed embeddings out.
#include "Platform/Core/Error.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Sonavek/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonavek/Diarizer/Offline/Extraction/WeightInterpolation.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizationError.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

namespace sonavek {

namespace {

using platform::ml::ArrayDataType;
using platform::ml::MultiArray;
using StreamClock = std::chrono::steady_clock;

// A speaker counts as active in a frame when its weight exceeds this. Two or more active speakers
// mark the frame as overlapped. The same test finds the first and last active frame of a chosen
// mask.
constexpr float kOverlapThreshold = 0.001f;
// A mask is dropped when its overlap-free weight sum falls below this fraction of the chunk's
// frames. For example, 589 frames need a sum of at least 117.8.
constexpr double kMinimumActivityRatio = 0.2;

// Per-window data held beside its FBANK input until the batch runs. speakerWeights rows are frames
// and columns are speakers.
struct OfflineChunkBatchInfo {
  int64_t chunkIndex = 0;
  double chunkOffsetSeconds = 0;
  double frameDuration = 0;
  std::vector<std::vector<float>> speakerWeights;
};

// One accepted speaker mask waiting for PLDA projection. startFrame and endFrame are inclusive
// indexes within the chunk, and endTime lies one frame past endFrame.
struct OfflineEmbeddingPending {
  int64_t chunkIndex = 0;
  int64_t speakerIndex = 0;
  int64_t startFrame = 0;
  int64_t endFrame = 0;
  std::vector<float> frameWeights;
  double startTime = 0;
  double endTime = 0;
  std::vector<float> embedding256;
};

// The last mask and embedding computed for a speaker index. Entries live only until the current
// FBANK batch is finished.
struct CachedSpeakerEmbedding {
  std::vector<float> mask;
  std::vector<float> embedding;
};

double streamMilliseconds(StreamClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

float sumOf(const std::vector<float>& v) {
  float s = 0;
  for (float x : v) s += x;
  return s;
}

// Reads b at a's length, so callers pass vectors of equal size.
double dotOf(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return s;
}

// Nearest integer, halves away from zero, held inside the 64-bit range.
int64_t roundedSample(double v) {
  // NaN becomes 0, so the later clamp places such an offset at the start of the audio.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The bounds sit just inside ±2^63, so the cast below stays in range.
  if (r >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (r <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// Formats the mean per item with three decimals. A divisor below 1 prints 0.000 instead of
// dividing by zero.
std::string perItem(double total, int64_t divisor) {
  return platform::numtext::format("%.3f", divisor < 1 ? 0.0 : total / static_cast<double>(divisor));
}

}  // namespace

// Pulls chunks from the stream one at a time and queues each chunk's audio window for FBANK. Each
// full FBANK batch is turned into per-speaker weight masks and embedding-model runs, and the
// accepted embeddings are queued for PLDA projection. Results come back in chunk order and, within
// a chunk, in speaker order. The method throws when stopped, even if the stream had already ended.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         const ChunkStream& segmentationStream,
                                                                         std::stop_token stop) const {
  namespace numtext = platform::numtext;
  // A stop wakes a read blocked on a producer that has not yet finished.
  const std::stop_callback cancelStream(stop, [&segmentationStream] { segmentationStream.cancel(); });

  // modelBatchLimit_ is already clamped to 1..32, so this equals it. The projection batch is at
  // least 1 even when the configured batch size is not positive.
  const int64_t fbankBatchSize = std::min<int64_t>(modelBatchLimit_, 32);
  const int64_t projectionBatchSize = std::max<int64_t>(1, std::min(modelBatchLimit_, config_.embedding.batchSize));
  // A negative window becomes 0, giving an empty sample buffer.
  const int64_t window = std::max<int64_t>(windowSamples(), 0);
  const double windowSeconds = config_.segmentation.windowDurationSeconds;
  const auto sampleRate = static_cast<double>(config_.segmentation.sampleRate);
  const bool excludeOverlap = config_.embedding.excludeOverlap;
  const auto skip = config_.embedding.skipStrategy;
  const bool maskSimilarity = skip.kind == OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity;

  std::vector<MultiArray> fbankInputs;
  std::vector<OfflineChunkBatchInfo> fbankInfos;
  std::vector<std::vector<float>> pendingEmbeddings;
  std::vector<OfflineEmbeddingPending> pendingInfos;
  std::vector<TimedEmbedding> results;
  // The capacity is only a hint. For example, a batch size of 32 reserves 256 entries, and the cap
  // is 4096.
  results.reserve(static_cast<size_t>(std::clamp<int64_t>(8 * config_.embedding.batchSize, 0, 4096)));
  fbankInputs.reserve(static_cast<size_t>(fbankBatchSize));
  fbankInfos.reserve(static_cast<size_t>(fbankBatchSize));
  pendingEmbeddings.reserve(static_cast<size_t>(projectionBatchSize));
  pendingInfos.reserve(static_cast<size_t>(projectionBatchSize));
  std::vector<float> samples(static_cast<size_t>(window), 0.0f);
  const int64_t totalSamples = audioSource.sampleCount();
  // The cache is keyed by speaker index. Interpolation coefficients are keyed by chunk frame
  // count, so each distinct count builds its coefficients once.
  std::map<int64_t, CachedSpeakerEmbedding> embeddingCache;
  std::map<int64_t, WeightInterpolation::InterpolationCoefficients> coefficientsByFrames;

  // These counters and timers feed only the closing debug and profiling lines.
  int64_t windowsEvaluated = 0, maskEvaluations = 0, validMasks = 0, emptyMasks = 0, fallbackMasks = 0,
          skippedMasks = 0, fbankBatches = 0, projectionBatches = 0, embeddingsProjected = 0;
  double activeFrameSum = 0;
  StreamClock::duration fbankTime{}, maskTime{}, resampleTime{}, embeddingTime{}, pldaTime{};

  // A failed warmup is logged and ignored, and extraction goes on without it.
  try {
    performEmbeddingWarmup();
  } catch (const std::exception& e) {
    logger_.debug("Embedding warmup skipped due to error: " + platform::messageOf(e));
  }

  // Projects every pending embedding in one call, through the hook when installed and through PLDA
  // otherwise. It then appends results in pending order, moving frame weights and raw embeddings
  // out of pendingInfos before both queues are cleared.
  const auto flushProjection = [&] {
    const auto began = StreamClock::now();
    const auto rho = hooks_ && hooks_->projection ? hooks_->projection(pendingEmbeddings)
                                                  : pldaTransform_.transform(pendingEmbeddings, stop);
    pldaTime += StreamClock::now() - began;
    projectionBatches += 1;
    // A count mismatch throws before anything from this batch is appended.
    if (rho.size() != pendingEmbeddings.size()) {
      throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                      std::to_string(pendingEmbeddings.size()) + ", got " +
                                                      std::to_string(rho.size()) + ")");
    }
    for (size_t i = 0; i < pendingInfos.size(); ++i) {
      auto& p = pendingInfos[i];
      results.push_back(TimedEmbedding{p.chunkIndex, p.speakerIndex, p.startFrame, p.endFrame,
                                       std::move(p.frameWeights), p.startTime, p.endTime, std::move(p.embedding256),
                                       rho[i]});
    }
    embeddingsProjected += static_cast<int64_t>(pendingInfos.size());
    pendingEmbeddings.clear();
    pendingInfos.clear();
  };

  // Handles one chunk with its FBANK features. Each speaker column becomes a mask that is either
  // dropped, reused from the cache, or embedded, and accepted masks join the projection queue.
  const auto processChunk = [&](const OfflineChunkBatchInfo& info, const MultiArray& fbankFeatures) {
    const double frameDuration = info.frameDuration;
    // This is the fewest active frames an overlap-free mask needs. For example, 0.5 s at 0.02 s
    // per frame gives ceil(25) = 25. A non-positive frame duration gives 1.
    const int64_t minimumMaskFrames =
        frameDuration > 0
            ? std::max<int64_t>(1, static_cast<int64_t>(std::ceil(config_.embedding.minSegmentDurationSeconds / frameDuration)))
            : 1;
    const auto frames = static_cast<int64_t>(info.speakerWeights.size());
    // The speaker count is taken from the width of the first row.
    const auto speakers = frames > 0 ? static_cast<int64_t>(info.speakerWeights.front().size()) : 0;
    if (frames * speakers < 1) return;
    // When overlap exclusion is off, every entry stays false and masked equals mask.
    std::vector<bool> overlapped(static_cast<size_t>(frames), false);
    if (excludeOverlap) {
      for (int64_t f = 0; f < frames; ++f) {
        int active = 0;
        for (float w : info.speakerWeights[static_cast<size_t>(f)]) active += w > kOverlapThreshold ? 1 : 0;
        overlapped[static_cast<size_t>(f)] = active >= 2;
      }
    }
    // Frames by speaker, then speaker by frame, in pooled buffers whose rows
    // may be padded. A row shorter than the first reads as zeros.
    MultiArray rowMajor = memoryOptimizer_->getPooledBuffer(
        "offline_embedding_row_major_" + std::to_string(frames) + "_" + std::to_string(speakers), {frames, speakers},
        ArrayDataType::float32);
    // Pooled buffers are named by their dimensions, so chunks of the same size share them.
    MultiArray transposed = memoryOptimizer_->getPooledBuffer(
        "offline_embedding_transposed_" + std::to_string(speakers) + "_" + std::to_string(frames), {speakers, frames},
        ArrayDataType::float32);
    {
      float* rm = rowMajor.data<float>();
      const auto& rs = rowMajor.strides();
      for (int64_t f = 0; f < frames; ++f) {
        const auto& row = info.speakerWeights[static_cast<size_t>(f)];
        for (int64_t s = 0; s < speakers; ++s) {
          rm[f * rs[0] + s * rs[1]] = static_cast<size_t>(s) < row.size() ? row[static_cast<size_t>(s)] : 0.0f;
        }
      }
      float* tp = transposed.data<float>();
      const auto& ts = transposed.strides();
      for (int64_t s = 0; s < speakers; ++s) {
        for (int64_t f = 0; f < frames; ++f) tp[s * ts[0] + f * ts[1]] = rm[f * rs[0] + s * rs[1]];
      }
    }
    const float* tp = transposed.data<float>();
    const auto& ts = transposed.strides();
    for (int64_t s = 0; s < speakers; ++s) {
      auto maskStart = StreamClock::now();
      std::vector<float> mask(static_cast<size_t>(frames));
      for (int64_t f = 0; f < frames; ++f) mask[static_cast<size_t>(f)] = tp[s * ts[0] + f * ts[1]];
      // A speaker with no weight in this chunk yields no embedding.
      const float full = sumOf(mask);
      if (full <= 0) {
        emptyMasks += 1;
        maskTime += StreamClock::now() - maskStart;
        continue;
      }
      // Overlapped frames are zeroed in a copy, and the untouched mask is kept for the fallback.
      std::vector<float> masked = mask;
      if (excludeOverlap) {
        for (int64_t f = 0; f < frames; ++f) {
          if (overlapped[static_cast<size_t>(f)]) masked[static_cast<size_t>(f)] = 0.0f;
        }
      }
      const float maskedSum = sumOf(masked);
      // The activity test uses the overlap-free sum even when the full mask is chosen later.
      if (static_cast<double>(maskedSum) < kMinimumActivityRatio * static_cast<double>(frames)) {
        emptyMasks += 1;
        maskTime += StreamClock::now() - maskStart;
        continue;
      }
      std::vector<float> chosen;
      float chosenSum = 0;
      // The overlap-free mask is used when it still covers the minimum segment length. Otherwise
      // the full mask is used and counted as a fallback. With 589 frames the activity test already
      // requires 117.8, so the fallback happens only when minimumMaskFrames is larger than that.
      if (static_cast<double>(maskedSum) >= static_cast<double>(minimumMaskFrames)) {
        chosen = std::move(masked);
        chosenSum = maskedSum;
      } else {
        fallbackMasks += 1;
        chosen = mask;
        chosenSum = full;
      }
      maskTime += StreamClock::now() - maskStart;
      if (chosenSum <= 0) {
        emptyMasks += 1;
        continue;
      }

      const auto resampleStart = StreamClock::now();
      std::vector<float> weights;
      // Chunks already at the model's frame count pass their mask through unchanged. Other counts
      // are resampled, for example 293 frames to 589.
      if (frames == weightFrameCount_) {
        weights = chosen;
      } else {
        auto it = coefficientsByFrames.find(frames);
        if (it == coefficientsByFrames.end()) {
          it = coefficientsByFrames.emplace(frames, WeightInterpolation::InterpolationCoefficients(frames, weightFrameCount_))
                   .first;
        }
        weights = it->second.interpolate(chosen);
      }
      resampleTime += StreamClock::now() - resampleStart;
      // Resampling can leave an all-zero vector, which is treated as an empty mask.
      if (sumOf(weights) <= 0) {
        emptyMasks += 1;
        continue;
      }

      std::optional<std::vector<float>> embedding;
      // Within one FBANK batch, a speaker index reuses its cached embedding when the cosine of the
      // new and cached masks reaches the threshold. Identical masks give 1. Masks of different
      // length, or an all-zero mask, are reused only when the threshold is 0 or below.
      if (maskSimilarity) {
        if (const auto cached = embeddingCache.find(s); cached != embeddingCache.end()) {
          bool reuse = false;
          if (cached->second.mask.size() == chosen.size()) {
            const double denominator =
                std::sqrt(dotOf(chosen, chosen)) * std::sqrt(dotOf(cached->second.mask, cached->second.mask));
            if (denominator > 0) {
              reuse = dotOf(chosen, cached->second.mask) / denominator >= static_cast<double>(skip.threshold);
            } else {
              reuse = skip.threshold <= 0;
            }
          } else {
            reuse = skip.threshold <= 0;
          }
          if (reuse) {
            skippedMasks += 1;
            embedding = cached->second.embedding;
          }
        }
      }
      // The cache stores the chosen mask before resampling, which is the form compared above.
      if (!embedding) {
        const auto embedStart = StreamClock::now();
        embedding = runEmbeddingModel(fbankFeatures, prepareWeightsInput(weights));
        embeddingTime += StreamClock::now() - embedStart;
        if (maskSimilarity) embeddingCache[s] = CachedSpeakerEmbedding{chosen, *embedding};
      }

      // Finds the first and last frame where the chosen mask exceeds the overlap threshold, and
      // uses 0 for both when none does. For example, activity over frames 10..40 spans offset +
      // 10·fd to offset + 41·fd seconds.
      int64_t startFrame = -1;
      int64_t endFrame = -1;
      for (int64_t f = 0; f < frames; ++f) {
        if (chosen[static_cast<size_t>(f)] > kOverlapThreshold) {
          if (startFrame < 0) startFrame = f;
          endFrame = f;
        }
      }
      if (startFrame < 0) startFrame = 0;
      if (endFrame < 0) endFrame = startFrame;
      validMasks += 1;
      activeFrameSum += static_cast<double>(chosenSum);
      // pendingEmbeddings gets a copy for the batched projection, and the info keeps the moved
      // original as embedding256.
      pendingEmbeddings.push_back(*embedding);
      pendingInfos.push_back(OfflineEmbeddingPending{
          info.chunkIndex, s, startFrame, endFrame, std::move(chosen),
          info.chunkOffsetSeconds + frameDuration * static_cast<double>(startFrame),
          info.chunkOffsetSeconds + frameDuration * static_cast<double>(endFrame + 1), std::move(*embedding)});
      // Projection runs as soon as a batch fills, so it interleaves with embedding.
      if (static_cast<int64_t>(pendingEmbeddings.size()) >= projectionBatchSize) flushProjection();
    }
    // Every speaker column is counted, including dropped and reused ones.
    maskEvaluations += speakers;
  };

  // Runs FBANK on all queued windows and processes each chunk with its features in queue order. It
  // then clears the mask cache so reuse never crosses FBANK batches.
  const auto flushFbank = [&] {
    const auto began = StreamClock::now();
    const auto features = runFbankBatch(fbankInputs);
    fbankTime += StreamClock::now() - began;
    fbankBatches += 1;
    if (features.size() != fbankInputs.size()) {
      throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                      std::to_string(features.size()) + " vs " +
                                                      std::to_string(fbankInputs.size()) + ")");
    }
    for (size_t i = 0; i < fbankInfos.size(); ++i) processChunk(fbankInfos[i], features[i]);
    if (maskSimilarity) embeddingCache.clear();
    fbankInputs.clear();
    fbankInfos.clear();
  };

  // next() returns empty once the stream is finished, or after a stop has cancelled it.
  while (auto chunk = segmentationStream.next()) {
    platform::throwIfCancelled(stop);
    const auto frames = static_cast<int64_t>(chunk->speakerWeights.size());
    if (frames == 0) continue;
    // Without a positive frame duration, the window is split evenly. For example, 10 s over 589
    // frames is about 0.01698 s per frame.
    const double frameDuration =
        chunk->frameDuration > 0 ? chunk->frameDuration : windowSeconds / static_cast<double>(frames);
    // A non-finite offset is replaced by chunkIndex whole windows.
    const double offset = std::isfinite(chunk->chunkOffsetSeconds)
                              ? chunk->chunkOffsetSeconds
                              : windowSeconds * static_cast<double>(chunk->chunkIndex);
    // The start is clamped to the audio. When fewer than a window of samples remain, the end is
    // the audio end. For example, 100000 total samples with a 160000 window and start 0 give end
    // 100000.
    const int64_t start = std::clamp<int64_t>(roundedSample(offset * sampleRate), 0, totalSamples);
    const int64_t end = start > totalSamples - window ? totalSamples : start + window;
    // A chunk that starts at or past the end of the audio adds nothing.
    if (end <= start) continue;
    // The buffer is zeroed first, so any part not written reads as silence.
    std::fill(samples.begin(), samples.end(), 0.0f);
    audioSource.copySamples(samples.data(), start, window);
    // Only the real span length is passed, so the model input beyond it stays zero.
    fbankInputs.push_back(prepareFbankInput(samples.data(), end - start));
    windowsEvaluated += 1;
    fbankInfos.push_back(OfflineChunkBatchInfo{chunk->chunkIndex, offset, frameDuration, std::move(chunk->speakerWeights)});
    if (static_cast<int64_t>(fbankInputs.size()) >= fbankBatchSize) flushFbank();
  }
  // A stop that ended the stream leaves a partial run: refuse it.
  platform::throwIfCancelled(stop);
  // Leftover windows are flushed before leftover projections, because processing them can queue
  // more embeddings.
  if (!fbankInputs.empty()) flushFbank();
  if (!pendingEmbeddings.empty()) flushProjection();

  if (validMasks < 1) {
    logger_.debug("Embedding extractor produced no valid speaker masks");
  } else {
    logger_.debug("Embedding masks generated: " + std::to_string(results.size()) +
                  " (meanActiveFrames=" + numtext::format("%.2f", activeFrameSum / static_cast<double>(validMasks)) +
                  ", fallbackMasks=" + std::to_string(fallbackMasks) + ", emptyMasks=" + std::to_string(emptyMasks) +
                  ")");
  }
  // The timing line is written only when some work happened, and it is also sent to the profiling
  // log.
  if (windowsEvaluated > 0 || maskEvaluations > 0 || embeddingsProjected > 0) {
    const double fbankMs = streamMilliseconds(fbankTime);
    const double maskMs = streamMilliseconds(maskTime);
    const double resampleMs = streamMilliseconds(resampleTime);
    const double embeddingMs = streamMilliseconds(embeddingTime);
    const double pldaMs = streamMilliseconds(pldaTime);
    std::string line = "Embedding timings: fbankTotal=" + numtext::format("%.2f", fbankMs) +
                       "ms (perWindow=" + perItem(fbankMs, windowsEvaluated) +
                       "ms), maskPrepTotal=" + numtext::format("%.2f", maskMs) +
                       "ms (perEval=" + perItem(maskMs, maskEvaluations) +
                       "ms), resampleTotal=" + numtext::format("%.2f", resampleMs) +
                       "ms (perValid=" + perItem(resampleMs, validMasks) +
                       "ms), embeddingTotal=" + numtext::format("%.2f", embeddingMs) +
                       "ms (perValid=" + perItem(embeddingMs, validMasks) +
                       "ms), pldaTotal=" + numtext::format("%.2f", pldaMs) +
                       "ms (perValid=" + perItem(pldaMs, validMasks) + "ms), batches(fbank=" +
                       std::to_string(fbankBatches) + ", plda=" + std::to_string(projectionBatches) + ")";
    // The reuse count is appended only when mask similarity skipped at least one embedding run.
    if (skippedMasks >= 1) line += ", skipped=" + std::to_string(skippedMasks) + "/" + std::to_string(validMasks);
    logger_.debug(line);
    emitProfileLog(line);
  }
  return results;
}

}  // namespace sonavek
