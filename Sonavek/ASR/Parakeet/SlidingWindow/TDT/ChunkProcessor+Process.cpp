/*
 * Transcribes long audio in chunks on a pool of workers: the calling manager plus clones. When
 * arbitration is enabled, the model is v3 and no mel chunk context is used, the work goes to the
 * dual-decode path instead. Otherwise process walks chunk windows from a layout and hands each to
 * a free worker through a TaskGroup, so each worker decodes at most one chunk at a time. Results
 * are stored by chunk index, so completion order does not matter. buildResult folds the chunks
 * together with mergeChunks, sorts by timestamp, collapses case-variant seam words, and fills the
 * result. decodeWindow and chunkTokens also serve the dual-decode path.
 */
#include "Sonavek/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include "Sonavek/ASR/Parakeet/ASRConstants.hpp"
#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/ASR/Parakeet/AsrManager.hpp"
#include "Sonavek/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor+Internal.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/TaskGroup.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>
#include <deque>

namespace sonavek {

namespace {

// Carries the chunk index, used to store the tokens in order, and the worker index, used to return
// that worker to the free list.
struct TaskResult {
  size_t index = 0;
  std::vector<ChunkToken> tokens;
  size_t workerIndex = 0;
};

using platform::throwIfCancelled;

}  // namespace

namespace chunkdetail {

// If any clone cannot be made, the whole pool is abandoned and nullopt is returned. Clones already
// made are released with the local pool. A count of 1 gives the caller alone and logs nothing.
std::optional<WorkerPool> makeWorkerPool(AsrManager& manager, int count, const AppLogger& logger) {
  if (count < 1) return std::nullopt;
  WorkerPool pool;
  pool.workers.push_back(&manager);
  if (count == 1) return pool;
  for (int i = 1; i < count; ++i) {
    std::shared_ptr<AsrManager> clone = manager.makeWorkerClone();
    if (!clone) return std::nullopt;
    pool.workers.push_back(clone.get());
    pool.clones.push_back(std::move(clone));
  }
  logger.debug("ChunkProcessor using worker pool of size " + std::to_string(pool.workers.size()));
  return pool;
}

std::vector<ChunkToken> decodeWindow(AsrManager& worker, std::vector<float> samples, int64_t windowSamples,
                                     int decoderLayers,
                                     const ChunkProcessor::ChunkWindow& window, std::optional<Language> language,
                                     std::stop_token stop) {
  // Each window gets a fresh decoder state, so no decoder context flows between chunks. This is
  // what lets chunks run on any worker in any order.
  TdtDecoderState state = TdtDecoderState::make(decoderLayers);
  state.reset();
  // The true length is kept before zero padding so inference can tell real audio from padding.
  // Samples longer than windowSamples are passed unchanged.
  const int originalLength = static_cast<int>(samples.size());
  if (static_cast<int64_t>(samples.size()) < windowSamples) samples.resize(static_cast<size_t>(windowSamples), 0.0f);
  AsrManager::InferenceResult inference = worker.executeMLInferenceWithTimings(
      samples, originalLength, window.actualAudioFrames, state, window.contextFrameAdjustment, window.isLastChunk,
      window.globalFrameOffset, language, window.emitTokensAfterGlobalFrame, window.initialTimeIndexOverride, stop);
  return chunkTokens(inference);
}

std::vector<ChunkToken> chunkTokens(const AsrManager::InferenceResult& inference) {
  const TdtHypothesis& h = inference.hypothesis;
  // No tokens or no encoder frames yields an empty chunk, not an error.
  if (h.ySequence.empty() || inference.encoderSequenceLength == 0) return {};
  if (h.timestamps.size() != h.ySequence.size() || h.tokenConfidences.size() != h.ySequence.size()) {
    throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
  }
  const bool durationsFit = h.tokenDurations.size() == h.ySequence.size();
  std::vector<ChunkToken> tokens;
  tokens.reserve(h.ySequence.size());
  for (size_t i = 0; i < h.ySequence.size(); ++i) {
    tokens.push_back({h.ySequence[i], h.timestamps[i], h.tokenConfidences[i], durationsFit ? h.tokenDurations[i] : 0});
  }
  return tokens;
}

ASRResult buildResult(const ChunkProcessor& processor, AsrManager& manager,
                      const std::vector<std::vector<ChunkToken>>& chunks,
                      std::chrono::steady_clock::time_point startTime, double duration) {
  std::vector<ChunkToken> merged;
  const auto byTimestamp = [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; };
  // A single chunk is only sorted. Zero chunks give an empty token list, which leads to empty
  // text.
  if (chunks.size() == 1) {
    merged = chunks[0];
    std::stable_sort(merged.begin(), merged.end(), byTimestamp);
  } else if (chunks.size() >= 2) {
    ChunkProcessor::Vocabulary vocabulary;
    for (const auto& [id, piece] : manager.vocabulary()) vocabulary.emplace(static_cast<int>(id), piece);
    const auto spliceSafe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    const auto caseVariants = ChunkProcessor::caseVariantCanonicalIds(vocabulary);
    merged = chunks[0];
    // A left fold: each chunk is merged into everything merged so far, so chunk order decides
    // which stream is "left".
    for (size_t i = 1; i < chunks.size(); ++i) {
      merged = processor.mergeChunks(merged, chunks[i], spliceSafe, caseVariants);
    }
    // The stable sort keeps the merge's order among tokens that share a frame.
    std::stable_sort(merged.begin(), merged.end(), byTimestamp);
    merged = processor.collapseSeamWordDuplicates(merged, vocabulary);
  }

  std::vector<int> tokens, timestamps, durations;
  std::vector<float> confidences;
  for (const ChunkToken& t : merged) {
    tokens.push_back(t.token);
    timestamps.push_back(t.timestamp);
    confidences.push_back(t.confidence);
    durations.push_back(t.duration);
  }
  ASRResult result;
  result.text = manager.convertTokensToText(tokens);
  result.confidence = manager.calculateConfidence(static_cast<int>(tokens.size()),
                                                  platform::text::trimmed(result.text).empty(), confidences);
  result.duration = duration;
  result.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
  result.tokenTimings = manager.createTokenTimings(tokens, timestamps, confidences, durations);
  return result;
}

}  // namespace chunkdetail

ASRResult ChunkProcessor::process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                                  const std::function<void(double)>& progressHandler,
                                  std::optional<Language> language, std::stop_token stop) const {
  // Clamped to 1, so a non-positive concurrency setting still yields the caller as the one worker.
  const int count = std::max(1, manager.parallelChunkConcurrency());
  chunkdetail::WorkerPool pool;
  // If no pool can be made, the caller decodes every chunk alone.
  if (auto made = chunkdetail::makeWorkerPool(manager, count, logger)) {
    pool = std::move(*made);
  } else {
    pool.workers = {&manager};
  }
  const int decoderLayers = manager.decoderLayerCount();
  const std::optional<AsrModelVersion> modelVersion = manager.modelVersion();
  const bool melChunkContext = manager.melChunkContext();
  const bool dualDecode = manager.dualDecodeArbitration();

  if (dualDecode && !melChunkContext && modelVersion == AsrModelVersion::v3) {
    return processWithDualDecodeArbitration(manager, pool.workers, decoderLayers, ASRConstants::maxModelSamples,
                                            modelVersion, startTime, progressHandler, language, stop);
  }

  const ChunkLayout layout = chunkLayout(melChunkContext, modelVersion);
  // Silence-aligned starts are used for v3 without mel context, or whenever the layout has a
  // warm-up prefix.
  const bool silenceAligned =
      (!melChunkContext && modelVersion == AsrModelVersion::v3) || layout.warmupPrefixSamples >= 1;
  const std::vector<ChunkStartDecision> decisions =
      silenceAligned ? silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples,
                                                 layout.warmupPrefixSamples >= 1)
                     : regularChunkStarts(layout.strideSamples);

  const int64_t total = totalSamples;
  // One slot per dispatched chunk, filled by chunk index. A slot stays empty when no result
  // arrives for it.
  std::vector<std::optional<std::vector<ChunkToken>>> results;
  {
    platform::TaskGroup<TaskResult> group(pool.workers.size());
    // The caller's cancellation reaches the running chunks through the group.
    std::stop_callback forward(stop, [&group] { group.cancelAll(); });
    // Indices of idle workers. A worker is taken for each dispatch and returned only when its
    // result is collected.
    std::deque<size_t> freeWorkers;
    for (size_t i = 0; i < pool.workers.size(); ++i) freeWorkers.push_back(i);
    size_t inFlight = 0;

    // Blocks for the next finished task. An absent task result only lowers the in-flight count.
    const auto collectNextResult = [&] {
      if (inFlight == 0) return;
      std::optional<TaskResult> done = group.next();
      --inFlight;
      if (!done) return;
      results[done->index] = std::move(done->tokens);
      freeWorkers.push_back(done->workerIndex);
    };

    try {
      size_t k = 0;
      // The walk starts at the first decision, or at sample 0 with no warm-up when there are none.
      int64_t position = decisions.empty() ? 0 : decisions[0].start;
      bool useWarm = decisions.empty() ? false : decisions[0].useWarmupPrefix;
      while (position < total) {
        throwIfCancelled(stop);
        const std::optional<ChunkWindow> window = chunkWindow(layout, k, position, useWarm);
        // The window builder may decline a position, which ends the walk early.
        if (!window) break;

        std::vector<float> buffer(static_cast<size_t>(window->end - window->readStart), 0.0f);
        sampleSource->copySamples(buffer.data(), window->readStart, window->end - window->readStart);

        const size_t w = freeWorkers.front();
        freeWorkers.pop_front();
        // The slot is reserved before dispatch so index k exists when its result is stored.
        results.emplace_back();
        AsrManager* worker = pool.workers[w];
        group.add([worker, buffer = std::move(buffer), k, w, decoderLayers, window = *window,
                   language](std::stop_token token) mutable {
          TaskResult r;
          r.index = k;
          r.workerIndex = w;
          r.tokens = chunkdetail::decodeWindow(*worker, std::move(buffer), ASRConstants::maxModelSamples,
                                              decoderLayers, window, language, token);
          return r;
        });
        ++inFlight;
        ++k;

        // Progress is the dispatched window's end over the total, clamped to [0, 1]. The last
        // chunk reports none here.
        if (progressHandler && !window->isLastChunk) {
          progressHandler(std::min(std::max(double(window->end) / double(total), 0.0), 1.0));
        }
        if (window->isLastChunk) break;
        // Past the last decision, positions advance by the stride without warm-up.
        if (k < decisions.size()) {
          position = decisions[k].start;
          useWarm = decisions[k].useWarmupPrefix;
        } else {
          position += layout.strideSamples;
          useWarm = false;
        }
        // With every worker busy, the loop waits for one to finish before dispatching again. This
        // bounds in-flight chunks to the pool size.
        if (freeWorkers.empty() && inFlight > 0) collectNextResult();
      }
      // Drains the remaining chunks, checking for cancellation between collections.
      while (inFlight > 0) {
        throwIfCancelled(stop);
        collectNextResult();
      }
    } catch (...) {
      // Cancel the other chunks and let every running one end before the
      // error leaves: no worker is still decoding when the caller sees it.
      group.cancelAll();
      group.waitAll();
      throw;
    }
  }

  std::vector<std::vector<ChunkToken>> chunks;
  chunks.reserve(results.size());
  // Uncollected slots become empty chunks, so buildResult still receives one stream per dispatched
  // chunk.
  for (auto& r : results) chunks.push_back(r ? std::move(*r) : std::vector<ChunkToken>{});
  return chunkdetail::buildResult(*this, manager, chunks, startTime,
                                  double(total) / double(manager.config().sampleRate));
}

}  // namespace sonavek
