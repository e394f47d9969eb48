/*
 * Runs LS-EEND diarization. Audio goes into a feature session, and chunkLoopLocked runs the model
 * over each chunk the session emits. It commits all resulting probabilities to the timeline in one
 * call, as finalized predictions. A model must be installed by initialize before anything that
 * needs the session or model, which otherwise throws notInitialized. framesFedToModel_ and
 * framesBeforeStream_ decide how many leading frames of each chunk are marked as warm-up.
 * enrollSpeaker snapshots the session, the timeline and both counters so that any failure restores
 * them. The helpers named Locked expect lock_ to be held, and the public methods here take it
 * before touching state.
 */
#include "Sonavek/Diarizer/LSEEND/LSEENDDiarizer.hpp"

#include "Sonavek/Diarizer/LSEEND/LSEENDError.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace sonavek {

namespace {
// Arguments in constructor order: 1 slot, 0.1 s frames, both thresholds 0.5, no padding, minimums
// 0, sigmoids, no storage limit, segments stored.
DiarizerTimelineConfig lseendDefaultTimelineConfig() {
  return DiarizerTimelineConfig(int64_t{1}, 0.1f, 0.5f, 0.5f, 0, 0, 0, 0, DiarizerActivityType::sigmoids, std::nullopt,
                                true);
}

// Only the slot count and frame duration follow the model. Padding and minimums stay frame counts,
// so their length in seconds follows the model's frame duration.
DiarizerTimelineConfig lseendAdjusted(DiarizerTimelineConfig config, const LSEENDMetadata& m) {
  config.numSpeakers = m.maxSpeakers;
  config.frameDurationSeconds = m.frameDurationSeconds;
  return config;
}
}  // namespace

// A timeline exists even before a model is loaded; initialize replaces it.
LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig ? *timelineConfig : lseendDefaultTimelineConfig()) {
  timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(timelineConfig) {
  initialize(std::move(model));
}

LSEENDDiarizer::~LSEENDDiarizer() = default;

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
  if (!model) throw LSEENDError::notInitialized();
  // The session is built before the lock is taken and before any member changes, so a throwing
  // constructor leaves the diarizer as it was.
  auto session = std::make_unique<LSEENDFeatureProvider>(model->metadata());
  std::lock_guard<std::mutex> guard(lock_);
  // m stays usable after the pointer moves into model_, because moving a shared_ptr leaves the
  // model object in place.
  const LSEENDMetadata& m = model->metadata();
  model_ = std::move(model);
  session_ = std::move(session);
  timelineConfig_ = lseendAdjusted(timelineConfig_, m);
  // A fresh timeline; callers still holding the previous shared_ptr keep reading the old one.
  timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
  targetSampleRate_ = m.sampleRate;
  // Example: 0.1 s frames give 10 Hz.
  modelFrameHz_ = 1.0 / static_cast<double>(m.frameDurationSeconds);
  numSpeakers_ = m.maxSpeakers;
  isAvailable_ = true;
  session_->reset();
  framesFedToModel_ = 0;
  framesBeforeStream_ = 0;
  finalized_ = false;
}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                platform::ml::ComputeUnits computeUnits,
                                const ModelHub::ProgressHandler& progressHandler) {
  initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits, progressHandler));
}

bool LSEENDDiarizer::isAvailable() const {
  std::lock_guard<std::mutex> guard(lock_);
  return isAvailable_;
}
// Reads through timeline(), so lock_ is released before the timeline's own lock is taken.
int64_t LSEENDDiarizer::numFramesProcessed() const { return timeline()->numFinalizedFrames(); }
std::optional<int64_t> LSEENDDiarizer::targetSampleRate() const {
  std::lock_guard<std::mutex> guard(lock_);
  return targetSampleRate_;
}
std::optional<double> LSEENDDiarizer::modelFrameHz() const {
  std::lock_guard<std::mutex> guard(lock_);
  return modelFrameHz_;
}
std::optional<int64_t> LSEENDDiarizer::numSpeakers() const {
  std::lock_guard<std::mutex> guard(lock_);
  return numSpeakers_;
}
std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::timeline() const {
  std::lock_guard<std::mutex> guard(lock_);
  return timeline_;
}
DiarizerTimelineConfig LSEENDDiarizer::timelineConfig() const {
  std::lock_guard<std::mutex> guard(lock_);
  return timelineConfig_;
}
int64_t LSEENDDiarizer::framesFedToModel() const {
  std::lock_guard<std::mutex> guard(lock_);
  return framesFedToModel_;
}

// Caller holds lock_. recordFrames marks a chunk as part of the stream, which sets its warm-up and
// advances framesFedToModel_.
std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::chunkLoopLocked(bool recordFrames,
                                                                      const ProgressCallback& progress) {
  if (!session_ || !model_) throw LSEENDError::notInitialized();
  const LSEENDMetadata& m = model_->metadata();
  // Samples per chunk, used for progress. Example: hop 160 × subsampling 10 × chunk 8 gives 12800.
  const int64_t perChunk = m.hopLength * m.subsampling * m.chunkSize;
  // Counted once before the loop, so the progress total stays fixed while chunks run.
  const int64_t ready = session_->readyChunks();
  std::vector<float> predictions;
  predictions.reserve(static_cast<size_t>(std::max<int64_t>(0, ready) * m.maxSpeakers * m.chunkSize));
  const auto commit = [&]() -> std::optional<DiarizerTimelineUpdate> {
    if (predictions.empty()) return std::nullopt;
    // No tentative frames: every chunk's output is committed as final.
    return timeline_->addPredictions(predictions, {});
  };
  try {
    int64_t i = 0;
    while (LSEENDInput* input = session_->emitNextChunk()) {
      if (recordFrames) {
        // Leading frames of this chunk to drop, clamped to 0…chunkSize. Example: convDelay 10,
        // nothing before the stream, chunk 8: the first chunk drops 8, the second 2, the third 0.
        input->warmupFrames =
            std::max<int64_t>(0, std::min(m.chunkSize, m.convDelay + framesBeforeStream_ - framesFedToModel_));
        framesFedToModel_ += m.chunkSize;
      }
      const auto probs = model_->predict(*input);
      predictions.insert(predictions.end(), probs.begin(), probs.end());
      ++i;
      // Called once per chunk, after its predictions are appended.
      if (progress) progress(i * perChunk, ready * perChunk, i);
    }
  } catch (...) {
    // The session has consumed the chunks already run: their frames belong
    // to the timeline, or the stream's later frames land at wrong indices.
    try {
      commit();
    } catch (...) {
    }
    throw;
  }
  // Absent when the session emitted no chunk.
  return commit();
}

void LSEENDDiarizer::addAudioLocked(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  // Empty audio returns before the session check, so it never throws, even without a model.
  if (samples.empty()) return;
  if (!session_) throw LSEENDError::notInitialized();
  session_->enqueueAudio(samples, sourceSampleRate, true);
}

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  // Checked before locking, so empty audio never waits on the lock.
  if (samples.empty()) return;
  std::lock_guard<std::mutex> guard(lock_);
  addAudioLocked(samples, sourceSampleRate);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() {
  std::lock_guard<std::mutex> guard(lock_);
  return chunkLoopLocked(true, {});
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate) {
  std::lock_guard<std::mutex> guard(lock_);
  addAudioLocked(samples, sourceSampleRate);
  return chunkLoopLocked(true, {});
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
  std::lock_guard<std::mutex> guard(lock_);
  if (finalized_) return std::nullopt;
  if (!session_) throw LSEENDError::notInitialized();
  // Silence completes the chunks still waiting for right context, so the stream's last audio
  // reaches the model.
  session_->drainRightContextWithSilence(true);
  auto update = chunkLoopLocked(true, {});
  // If the chunk loop throws, finalized_ stays false and the call can be repeated.
  timeline_->finalize();
  finalized_ = true;
  return update;
}

// Leaves the timeline alone; each caller resets it separately.
void LSEENDDiarizer::resetSessionLocked() {
  if (session_) session_->reset();
  framesFedToModel_ = 0;
  framesBeforeStream_ = 0;
  finalized_ = false;
}

template <typename Enqueue>
std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processCompleteLocked(std::optional<bool> keepingEnrolledSpeakers,
                                                                        bool finalizeOnCompletion,
                                                                        const ProgressCallback& progressCallback,
                                                                        Enqueue&& enqueue) {
  if (!session_ || !model_) throw LSEENDError::notInitialized();
  // Without an explicit choice, enrolled speakers are kept only while the timeline holds no
  // segments.
  const bool keep = keepingEnrolledSpeakers ? *keepingEnrolledSpeakers : !timeline_->hasSegments();
  resetSessionLocked();
  timeline_->reset(keep);
  enqueue();
  // Without finalizing, trailing audio that fills no chunk stays queued for later process calls.
  if (finalizeOnCompletion) session_->drainRightContextWithSilence(true);
  // The update is discarded; the caller reads the result from the returned timeline.
  chunkLoopLocked(true, progressCallback);
  if (finalizeOnCompletion) {
    timeline_->finalize();
    finalized_ = true;
  }
  return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
  std::lock_guard<std::mutex> guard(lock_);
  return processCompleteLocked(keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback,
                               [&] { addAudioLocked(samples, sourceSampleRate); });
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
  std::lock_guard<std::mutex> guard(lock_);
  return processCompleteLocked(keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback,
                               [&] { session_->enqueueAudioFile(audioFileURL); });
}

void LSEENDDiarizer::reset() {
  std::lock_guard<std::mutex> guard(lock_);
  resetSessionLocked();
  // The timeline keeps no speaker, enrolled ones included.
  timeline_->reset(false);
}

// The timeline and its configuration are kept as they are, and only the model side is released.
void LSEENDDiarizer::cleanup() {
  std::lock_guard<std::mutex> guard(lock_);
  resetSessionLocked();
  session_.reset();
  model_.reset();
  targetSampleRate_.reset();
  modelFrameHz_.reset();
  numSpeakers_.reset();
  isAvailable_ = false;
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> withAudio,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> named,
                                                               bool overwritingAssignedSpeakerName) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!session_ || !model_) throw LSEENDError::notInitialized();
  // Snapshots taken before anything changes. rollback restores them together with both frame
  // counters.
  const auto sessionSnapshot = session_->takeSnapshot();
  const auto timelineSnapshot = timeline_->takeSnapshot();
  const int64_t savedFramesFed = framesFedToModel_;
  const int64_t savedFramesBefore = framesBeforeStream_;
  const auto rollback = [&] {
    session_->rollback(sessionSnapshot, false);
    timeline_->rollback(timelineSnapshot, false);
    framesFedToModel_ = savedFramesFed;
    framesBeforeStream_ = savedFramesBefore;
  };

  if (timeline_->hasSegments())
    logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");

  std::optional<DiarizerTimelineUpdate> update;
  std::set<int64_t> occupied;
  try {
    // Close the stream so far, so the enrolment audio starts on its own.
    session_->drainRightContextWithSilence(true);
    // Processes the stream's pending audio as stream frames before the enrolment audio follows.
    chunkLoopLocked(true, {});
    // Slots that already hold a speaker. When a name is given, only named speakers count, so an
    // unnamed slot can still be taken.
    for (const auto& [slot, speaker] : timeline_->speakers())
      if (speaker && (!named || speaker->name())) occupied.insert(slot);
    session_->enqueueAudio(withAudio, sourceSampleRate, false);
    session_->drainRightContextWithSilence(true);
    // Enrolment frames are not recorded: they get no warm-up from the stream counters, and the
    // counters don't advance.
    update = chunkLoopLocked(false, {});
  } catch (...) {
    rollback();
    throw;
  }
  // Nothing finalized means no audio could be attributed to a slot.
  if (!update || update->finalizedSegments.empty()) {
    rollback();
    return nullptr;
  }

  // Score per slot: activity × length in frames, summed over finalized and tentative segments.
  // Example: activity 0.8 over frames 10 to 35 adds 20.
  std::map<int64_t, double> scores;  // slots in ascending order
  for (const auto* list : {&update->finalizedSegments, &update->tentativeSegments})
    for (const auto& segment : *list)
      scores[segment.speakerIndex] +=
          static_cast<double>(segment.activity) * static_cast<double>(segment.endFrame - segment.startFrame);

  std::optional<int64_t> choice;
  double choiceScore = 0;
  // With no occupied slot, the highest score wins. Otherwise any free slot beats an occupied one
  // whatever the scores, and the highest score wins among slots of the same kind. Strict
  // comparison keeps the lower slot on ties. Example: {0: 30 occupied, 1: 5 free} chooses slot 1.
  for (const auto& [slot, score] : scores) {
    if (!choice) {
      choice = slot;
      choiceScore = score;
      continue;
    }
    const bool choiceOccupied = occupied.count(*choice) > 0;
    bool replace;
    if (occupied.empty()) replace = score > choiceScore;
    else if (occupied.count(slot)) replace = choiceOccupied && score > choiceScore;
    else replace = choiceOccupied || score > choiceScore;
    if (replace) {
      choice = slot;
      choiceScore = score;
    }
  }

  // choice is set here: at least one finalized segment was scored.
  const bool chosenOccupied = occupied.count(*choice) > 0;
  // A named enrolment may take an occupied slot only when overwriting is allowed.
  if (!named || overwritingAssignedSpeakerName || !chosenOccupied) {
    std::shared_ptr<DiarizerSpeaker> speaker;
    try {
      speaker = timeline_->upsertSpeaker(named, *choice);
    } catch (...) {
      rollback();
      throw;
    }
    if (speaker) {
      // Clears the enrolment's and the earlier stream's segments but keeps the speakers; the
      // warm-up count restarts from zero.
      timeline_->reset(true);
      framesFedToModel_ = 0;
      // The session keeps the enrolled voice in its model state, and also
      // the last chunk of the enrolment's padding, which reaches the model
      // before the stream's own audio: its frames are no part of the stream.
      framesBeforeStream_ = session_->queuedFeatureFrames() / model_->metadata().subsampling;
      return speaker;
    }
  }
  // Reached when a named enrolment meets an occupied slot without overwriting, or when
  // upsertSpeaker returns no speaker.
  rollback();
  return nullptr;
}

}  // namespace sonavek
