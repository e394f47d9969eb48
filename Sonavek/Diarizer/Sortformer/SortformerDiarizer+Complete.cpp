/*
 * Runs Sortformer on a whole recording at once and enrols speakers from a sample. processComplete
 * pulls chunks from a feature loader through the main model and the state updater. It collects the
 * confirmed predictions plus the last chunk's tentative ones, then rebuilds the shared timeline
 * from them. enrollSpeaker feeds the sample through the ordinary streaming path, picks the slot
 * with the most speech, names it and keeps the advanced speaker memories; each failure path
 * restores the saved state and timeline. Both methods resample outside lock_ and hold it for the
 * rest of their run.
 */
#include "Sonavek/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerError.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace sonavek {

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> samples,
                                                                      std::optional<double> sourceSampleRate,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback,
                                                                      std::stop_token stop) {
  // Resampling happens before taking the lock so that other callers are not held up by it.
  const auto audio = normalizeSamples(samples, sourceSampleRate);
  std::lock_guard<std::mutex> guard(lock_);
  if (!models_) throw SortformerError::notInitialized();
  // Absent: keep what an enrolment left, unless something was streamed since.
  const bool keep = keepingEnrolledSpeakers.value_or(featureBuffer_.empty() && realSamplesReceived_ == 0 &&
                                                     diarizerChunkIndex_ == 0);
  // A fresh streaming state drops the speaker cache and FIFO; when keep is true, the enrolled
  // memories carry over.
  if (!keep) state_ = SortformerStreamingState(config_);
  resetBuffersLocked(keep);

  SortformerFeatureLoader loader(config_, audio);
  const int64_t S = config_.numSpeakers;
  const int64_t factor = config_.subsamplingFactor;
  const auto total = static_cast<int64_t>(audio.size());
  std::vector<float> finalized, tentative;
  int64_t chunks = 0;
  while (true) {
    // Checked before each chunk. Chunks already run have advanced state_, but nothing has reached
    // the timeline yet.
    if (stop.stop_requested()) throw platform::CancellationError();
    auto chunk = loader.next();
    if (!chunk) break;
    auto output = models_->runMainModel(chunk->chunkFeatures, chunk->chunkLength, state_.spkcache,
                                        state_.spkcacheLength, state_.fifo, state_.fifoLength, config_);
    // Drops embedding values past the chunk's valid output frames, which hold preEncoderDims
    // values each.
    output.chunkEmbeddings.resize(std::min(
        output.chunkEmbeddings.size(),
        static_cast<size_t>(std::max<int64_t>(0, config_.preEncoderDims * output.chunkLength))));
    // Converts mel-frame offsets to output frames: left rounds to nearest, right rounds up. With
    // factor 8, leftOffset 8 gives (8 + 4) / 8 = 1 and rightOffset 50 gives (50 + 7) / 8 = 7.
    const int64_t left = (chunk->leftOffset + factor / 2) / factor;
    const int64_t right = (chunk->rightOffset + factor - 1) / factor;
    auto result = stateUpdater_.streamingUpdate(state_, output.chunkEmbeddings, output.predictions, left, right);
    finalized.insert(finalized.end(), result.confirmed.begin(), result.confirmed.end());
    // Tentative predictions are replaced, not appended, so only the latest chunk's tentative tail
    // survives.
    tentative = std::move(result.tentative);
    ++diarizerChunkIndex_;
    ++chunks;
    if (progressCallback)
      progressCallback(std::min(total, diarizerChunkIndex_ * config_.coreFrames() * config_.melStride), total, chunks);
  }
  // Frames are probabilities divided by numSpeakers, counting the tentative tail as well.
  numFramesProcessed_ = S > 0 ? static_cast<int64_t>(finalized.size() + tentative.size()) / S : 0;
  if (config_.debugMode) {
    std::printf("[DEBUG] Phase 2 complete: diarizerChunks=%lld, totalProbs=%zu, totalFrames=%lld\n",
                static_cast<long long>(diarizerChunkIndex_), finalized.size() + tentative.size(),
                static_cast<long long>(numFramesProcessed_));
    std::fflush(stdout);
  }
  timeline_->rebuild(finalized, tentative, keep, finalizeOnCompletion);
  return timeline_;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback,
                                                                      std::stop_token stop) {
  const AudioConverter converter(static_cast<double>(config_.sampleRate));
  // The converter already yields samples at config_.sampleRate, so passing nullopt below skips a
  // second resample.
  const auto audio = converter.resampleAudioFile(audioFileURL);
  return processComplete(audio, std::nullopt, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback, stop);
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> withAudio,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> named,
                                                                   bool overwritingAssignedSpeakerName) {
  // Tag used in every log line about this enrolment.
  const std::string tag = named ? "named '" + *named + "'" : "(no name)";
  // Empty input returns before taking the lock, without touching state or timeline.
  if (withAudio.empty()) {
    logger_.warning("Failed to enroll speaker " + tag + " because no speech detected");
    return nullptr;
  }
  const auto audio = normalizeSamples(withAudio, sourceSampleRate);
  std::lock_guard<std::mutex> guard(lock_);
  if (!models_) throw SortformerError::notInitialized();

  // Every way out without an enrolled speaker puts the memories and the
  // timeline back as they were and leaves nothing in the buffers.
  const SortformerStreamingState savedState = state_;
  // Copies are taken before anything changes; restore puts state_, the timeline and the buffers
  // back.
  const DiarizerTimeline::Snapshot savedTimeline = timeline_->takeSnapshot();
  auto restore = [&] {
    state_ = savedState;
    timeline_->rollback(savedTimeline, false);
    clearBuffersLocked();
  };

  if (timeline_->hasSegments())
    logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
  // Keeps known speakers but clears segments; remembered records their slots so they survive the
  // final reset.
  timeline_->reset(true);
  std::set<int64_t> remembered;
  for (const auto& [slot, speaker] : timeline_->speakers()) remembered.insert(slot);
  clearBuffersLocked();

  std::shared_ptr<DiarizerSpeaker> enrolled;
  try {
    appendAudioLocked(audio);
    // Flushes the trailing frames the way a whole recording would, padding the end.
    prepareFeaturesLocked(true);  // the sample is a whole recording
    Gathered gathered;
    // Passes a default stop token, so enrolment cannot be cancelled.
    runChunksLocked(gathered, {});
    if (gathered.finalized.empty()) {
      // The stated minimum is chunkLen + chunkRightContext output frames; with 6 and 7 at 0.08 s
      // that is 1.04 s.
      const float seconds = config_.frameDurationSeconds() *
                            static_cast<float>(config_.chunkLen + config_.chunkRightContext);
      logger_.warning("Failed to enroll speaker " + tag + ": not enough audio was provided. " +
                      "Please provide at least " + platform::numtext::fixed(seconds, 2) + " seconds of speech.");
      restore();
      return nullptr;
    }
    const auto update = commitLocked(gathered);
    // Total speech frames per slot, summed over finalized and tentative segments.
    std::map<int64_t, int64_t> totals;  // slots in ascending order
    if (update) {
      for (const auto& segment : update->finalizedSegments)
        totals[segment.speakerIndex] += segment.endFrame - segment.startFrame;
      for (const auto& segment : update->tentativeSegments)
        totals[segment.speakerIndex] += segment.endFrame - segment.startFrame;
    }
    std::optional<int64_t> slot;
    int64_t best = 0;
    for (const auto& [index, frames] : totals) {
      // Strict greater-than over ascending slots, so a tie goes to the lower slot.
      if (!slot || frames > best) {
        slot = index;
        best = frames;
      }
    }
    if (!slot || best <= 0) {
      logger_.warning("Failed to enroll speaker " + tag + " because no speech detected");
      restore();
    } else {
      const auto speakers = timeline_->speakers();
      const auto existing = speakers.find(*slot);
      const std::optional<std::string> oldName =
          existing != speakers.end() && existing->second ? existing->second->name() : std::nullopt;
      // An already named slot is only taken over when the caller allows overwriting.
      if (oldName && !overwritingAssignedSpeakerName) {
        logger_.warning("Failed to enroll speaker " + tag + ": diarizer matched existing speaker '" + *oldName +
                        "' " + "at index " + std::to_string(*slot) + " and overwritingAssignedSpeakerName=false");
        restore();
        return nullptr;
      }
      if (oldName)
        logger_.warning("Newly-enrolled speaker " + tag + " will overwrite the old one named " + *oldName +
                        " at index " + std::to_string(*slot));
      enrolled = timeline_->upsertSpeaker(named, *slot);
      if (enrolled) remembered.insert(*slot);
      // Drops the enrolment's segments and keeps only speakers known before plus the enrolled one;
      // state_ keeps the advanced memories.
      timeline_->resetKeepingSpeakersWhere(
          [&](const std::shared_ptr<DiarizerSpeaker>& s) { return s && remembered.count(s->index()) > 0; });
      // Leaves the sample and feature buffers empty and the counters at zero, so the next stream
      // starts at frame 0.
      clearBuffersLocked();
    }
  } catch (...) {
    restore();
    throw;
  }
  logger_.info("Enrolled speaker " + tag + " with " + std::to_string(audio.size()) + " samples (" +
               platform::numtext::fixed(static_cast<double>(audio.size()) / static_cast<double>(config_.sampleRate), 1) +
               "s), spkcache=" + std::to_string(state_.spkcacheLength) + ", fifo=" + std::to_string(state_.fifoLength));
  return enrolled;
}

}  // namespace sonavek
