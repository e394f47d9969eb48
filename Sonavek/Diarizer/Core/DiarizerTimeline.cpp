/*
 * Turns per-frame, per-slot speaker probabilities into speaker segments. Each chunk adds finalized
 * and tentative frame-major lists. Finalized values are appended to a trimmed store and passed
 * through the segment rules, and the frame cursor then advances past them. Tentative values are
 * scored from a copy of each slot's carried state, so they never alter it, and they replace the
 * previous tentative segments. Every public call takes `lock_` once. Speakers are made lazily when
 * segments are stored, or through the upsert calls, and snapshots restore all of this state.
 */
#include "Sonavek/Diarizer/Core/DiarizerTimeline.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

namespace sonavek {

namespace {

using TimelineGuard = std::lock_guard<std::mutex>;

// Frame arithmetic on settings that may hold any value: saturate instead of
// overflowing, so extreme paddings or minimums only make segments impossible.
int64_t frameAdd(int64_t a, int64_t b) {
  // Saturates toward the sign of `b`: for example, max plus 1 stays at max, and min plus -1 stays
  // at min.
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}
int64_t frameSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    // A negative `b` can only overflow upward, so the result clamps to max; otherwise it clamps to
    // min.
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// The NaN returned by the probability look-ups for frames or slots they do not cover.
const float kQuietNaN = std::bit_cast<float>(uint32_t{0x7FC00000});

}  // namespace

// A negative slot count yields no scratches, so the segment rules and upserts then find no slot to
// work on.
DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(std::move(config)), scratches_(static_cast<size_t>(std::max<int64_t>(config_.numSpeakers, 0))) {}

// The store starts with its head at 0, so the snapshot's whole finalized list counts as stored.
DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : config_(std::move(config)),
      finalizedStore_(snapshot.finalizedPredictions_),
      tentativePredictions_(snapshot.tentativePredictions_),
      finalizedCursorFrame_(snapshot.numFinalizedFrames_) {
  restoreScratches(snapshot.scratches_);
  if (config_.storeSegments) {
    for (const auto& [slot, speaker] : snapshot.speakers_) {
      // Each speaker is rebuilt from its snapshot, so it is a new object with a new identity.
      speakers_[slot] = std::make_shared<DiarizerSpeaker>(speaker);
    }
  }
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& configured)
    : DiarizerTimeline(configured.snapshot, configured.config) {}

DiarizerTimeline::DiarizerTimeline(const std::vector<float>& finalizedPredictions,
                                   const std::vector<float>& tentativePredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(std::move(config)) {
  // The lock is taken because `rebuildUnlocked` expects it to be held; speakers are not kept,
  // since none exist yet.
  TimelineGuard g(lock_);
  rebuildUnlocked(finalizedPredictions, tentativePredictions, false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(const std::vector<float>& allPredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(allPredictions, {}, std::move(config), isComplete) {}

int64_t DiarizerTimeline::slotCount() const { return config_.numSpeakers; }

int64_t DiarizerTimeline::framesIn(size_t values) const {
  // Integer division drops any partial frame: 10 values over 4 slots count as 2 frames.
  const int64_t n = slotCount();
  if (n < 1) return 0;
  return static_cast<int64_t>(values / static_cast<uint64_t>(n));
}

void DiarizerTimeline::restoreScratches(const std::vector<SegmentScratch>& scratches) {
  // One state a slot, whatever the snapshot held: missing ones start empty.
  const size_t n = static_cast<size_t>(std::max<int64_t>(slotCount(), 0));
  scratches_.assign(n, SegmentScratch{});
  // Any snapshot states beyond the slot count are dropped.
  std::copy_n(scratches.begin(), std::min(n, scratches.size()), scratches_.begin());
}

// MARK: - Getters

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
  TimelineGuard g(lock_);
  // Only the live part after `finalizedHead_` is copied; the trimmed front is skipped.
  return std::vector<float>(finalizedStore_.begin() + static_cast<std::ptrdiff_t>(finalizedHead_),
                            finalizedStore_.end());
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
  TimelineGuard g(lock_);
  return tentativePredictions_;
}

int64_t DiarizerTimeline::numFinalizedFrames() const {
  TimelineGuard g(lock_);
  return finalizedCursorFrame_;
}

int64_t DiarizerTimeline::numTentativeFrames() const {
  TimelineGuard g(lock_);
  return framesIn(tentativePredictions_.size());
}

int64_t DiarizerTimeline::numFrames() const {
  TimelineGuard g(lock_);
  // Tentative frames follow the finalized ones directly, so the total is their sum.
  return finalizedCursorFrame_ + framesIn(tentativePredictions_.size());
}

DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
  TimelineGuard g(lock_);
  return speakers_;
}

bool DiarizerTimeline::hasSegments() const {
  TimelineGuard g(lock_);
  for (const auto& [slot, speaker] : speakers_) {
    if (speaker->hasSegments()) return true;
  }
  return false;
}

float DiarizerTimeline::finalizedDuration() const {
  // Each duration getter takes the lock through the frame-count call it makes.
  return config_.frameDurationSeconds * static_cast<float>(numFinalizedFrames());
}
float DiarizerTimeline::tentativeDuration() const {
  return config_.frameDurationSeconds * static_cast<float>(numTentativeFrames());
}
float DiarizerTimeline::duration() const { return config_.frameDurationSeconds * static_cast<float>(numFrames()); }
int64_t DiarizerTimeline::speakerCapacity() const { return config_.numSpeakers; }

// MARK: - Adding predictions

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(const std::vector<float>& finalizedPredictions,
                                                        const std::vector<float>& tentativePredictions) {
  TimelineGuard g(lock_);
  // The counts check runs before the chunk is made, so a timeline without
  // slots never divides by zero.
  verifyPredictionCounts(finalizedPredictions, tentativePredictions);
  // The chunk starts at the current cursor, so the caller's frames are numbered after every
  // earlier finalized frame.
  const DiarizerChunkResult chunk(finalizedCursorFrame_, finalizedPredictions, framesIn(finalizedPredictions.size()),
                                  tentativePredictions, framesIn(tentativePredictions.size()));
  return _addChunkUnlocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
  TimelineGuard g(lock_);
  return _addChunkUnlocked(chunk);
}

void DiarizerTimeline::verifyPredictionCounts(const std::vector<float>& finalized,
                                              const std::vector<float>& tentative) const {
  const int64_t n = slotCount();
  // Without a slot no list fits: every add is refused with the finalized case.
  if (n < 1 || finalized.size() % static_cast<uint64_t>(n) != 0) {
    throw DiarizerTimelineError::misalignedFinalizedPredictions(static_cast<int64_t>(finalized.size()), n);
  }
  if (tentative.size() % static_cast<uint64_t>(n) != 0) {
    throw DiarizerTimelineError::misalignedTentativePredictions(static_cast<int64_t>(tentative.size()), n);
  }
}

DiarizerTimelineUpdate DiarizerTimeline::_addChunkUnlocked(const DiarizerChunkResult& chunk) {
  verifyPredictionCounts(chunk.finalizedPredictions(), chunk.tentativePredictions());
  // A `maxStoredFrames` of 0 stores nothing, but segments are still derived from the chunk below.
  if (!(config_.maxStoredFrames && *config_.maxStoredFrames == 0)) {
    finalizedStore_.insert(finalizedStore_.end(), chunk.finalizedPredictions().begin(),
                           chunk.finalizedPredictions().end());
    trimPredictions();
  }
  // Assignment reuses the list's storage: no reallocation per chunk.
  tentativePredictions_ = chunk.tentativePredictions();
  // Every speaker's tentative segments are dropped, because this chunk's tentative list supersedes
  // the last one.
  for (const auto& [slot, speaker] : speakers_) speaker->clearTentative(true);

  DiarizerTimelineUpdate update;
  // The finalized pass runs while the cursor still marks this chunk's first frame; it then moves,
  // so the tentative pass numbers its frames right after.
  updateSegments(chunk.finalizedPredictions(), true, false, update.finalizedSegments, update.tentativeSegments);
  finalizedCursorFrame_ = frameAdd(finalizedCursorFrame_, chunk.finalizedFrameCount());
  updateSegments(chunk.tentativePredictions(), false, true, update.finalizedSegments, update.tentativeSegments);
  update.chunkResult = chunk;
  return update;
}

void DiarizerTimeline::trimPredictions() {
  if (!config_.maxStoredFrames) return;
  const int64_t n = std::max<int64_t>(slotCount(), 0);
  // A negative limit counts as 0, which trims everything stored.
  const int64_t frames = std::max<int64_t>(*config_.maxStoredFrames, 0);
  int64_t keepValues;
  // When the product overflows, `keep` becomes so large that nothing is trimmed.
  if (__builtin_mul_overflow(frames, n, &keepValues)) keepValues = std::numeric_limits<int64_t>::max();
  const size_t keep = static_cast<size_t>(keepValues);
  const size_t stored = storedFinalizedSize();
  if (stored <= keep) return;
  // For example, with 2 slots and 3 frames kept, `keep` is 6; 10 stored values move the head by 4,
  // and no erase happens until the head reaches 6.
  finalizedHead_ += stored - keep;
  if (finalizedHead_ >= keep) {
    finalizedStore_.erase(finalizedStore_.begin(),
                          finalizedStore_.begin() + static_cast<std::ptrdiff_t>(finalizedHead_));
    finalizedHead_ = 0;
  }
}

// MARK: - Finalization

void DiarizerTimeline::finalize() {
  TimelineGuard g(lock_);
  _finalizeUnlocked();
}

void DiarizerTimeline::_finalizeUnlocked() {
  // The tentative values are appended whatever `maxStoredFrames` is; the trim at the end then cuts
  // the store back to the limit.
  finalizedStore_.insert(finalizedStore_.end(), tentativePredictions_.begin(), tentativePredictions_.end());
  finalizedCursorFrame_ = frameAdd(finalizedCursorFrame_, framesIn(tentativePredictions_.size()));
  tentativePredictions_.clear();
  // The slot scratches are not touched here: only the stored predictions and each speaker's own
  // segments change.
  for (const auto& [slot, speaker] : speakers_) speaker->finalize();
  trimPredictions();
}

// MARK: - Segment rules

void DiarizerTimeline::emitSegment(const SegmentScratch& w, int64_t slot, bool finalized,
                                   std::vector<DiarizerSegment>& out) {
  // Mean score of the merged frames: for example, a sum of 2.4 over 3 frames gives 0.8.
  const float activity =
      w.activeFrameCount >= 1 ? w.activitySum / static_cast<float>(w.activeFrameCount) : 0.0f;
  DiarizerSegment segment(slot, w.startFrame, w.endFrame, finalized, config_.frameDurationSeconds, activity);
  if (config_.storeSegments) {
    auto& speaker = speakers_[slot];
    // With stored segments, a slot's first segment makes a speaker with a random identity.
    if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(platform::UUID::random(), slot);
    if (finalized) {
      speaker->appendFinalized(segment);
    } else {
      speaker->appendTentative(segment);
    }
  }
  out.push_back(std::move(segment));
}

void DiarizerTimeline::updateSegments(const std::vector<float>& predictions, bool isFinalized,
                                      bool addTrailingTentative, std::vector<DiarizerSegment>& finalizedOut,
                                      std::vector<DiarizerSegment>& tentativeOut) {
  const int64_t n = slotCount();
  if (n < 1) return;
  // An empty tentative list still runs when trailing output is asked for, so an open run is
  // reported.
  if (predictions.empty() && !addTrailingTentative) return;
  const auto score = evaluationFunction(config_.activityType);
  const int64_t frames = framesIn(predictions.size());
  const int64_t base = finalizedCursorFrame_;
  const int64_t batchEnd = frameAdd(base, frames);
  // The shortest run kept, padding included: with pads of 1 and 1 and `minFramesOn` of 2, this is
  // 4.
  const int64_t minRun = frameAdd(frameAdd(config_.onsetPadFrames, config_.offsetPadFrames), config_.minFramesOn);
  // A held segment is finalized only when it ends before this point. With `batchEnd` at 100,
  // `minFramesOff` of 3 and both pads at 1, that is frame 95; segments closer to the batch end
  // stay held, since a later run could still bridge to them.
  const int64_t horizon = frameSub(frameSub(frameSub(batchEnd, config_.minFramesOff), config_.onsetPadFrames),
                                   config_.offsetPadFrames);
  auto& out = isFinalized ? finalizedOut : tentativeOut;
  const size_t stride = static_cast<size_t>(n);
  const size_t slots = std::min(stride, scratches_.size());

  for (size_t s = 0; s < slots; ++s) {
    const int64_t slot = static_cast<int64_t>(s);
    // Works on a copy; only the finalized pass writes it back, so tentative frames never change
    // the carried state.
    SegmentScratch w = scratches_[s];
    // The lists are frame-major, so slot `s` of frame `k` sits at `k * n + s`.
    const float* p = predictions.data() + s;
    for (int64_t k = 0; k < frames; ++k, p += stride) {
      const int64_t t = base + k;
      const float value = *p;
      if (!w.speaking) {
        // The negated test lets NaN fall through, so NaN never starts a run.
        if (!(value > config_.onsetThreshold)) continue;
        const int64_t runStart = frameSub(t, config_.onsetPadFrames);
        w.unmergedStartFrame = runStart;
        w.unmergedActivitySum = score(value);
        w.unmergedActiveFrameCount = 1;
        if (w.hasSegment) {
          // For example, a held segment ending at 15 with `minFramesOff` of 3 is emitted only if
          // the new run starts after 18.
          if (frameAdd(w.endFrame, config_.minFramesOff) < runStart) {
            emitSegment(w, slot, isFinalized, out);
            w.activitySum = 0;
            w.activeFrameCount = 0;
            w.startFrame = runStart;
          }
          // Otherwise the gap is bridged: the held segment grows on.
        } else {
          w.startFrame = runStart;
        }
        // The held segment is now emitted or part of the open run, so nothing is held.
        w.hasSegment = false;
        w.speaking = true;
      } else if (value >= config_.offsetThreshold) {
        w.unmergedActivitySum += score(value);
        w.unmergedActiveFrameCount += 1;
      } else {
        // Below the offset threshold, NaN included: the run ends here.
        const int64_t runEnd = frameAdd(t, config_.offsetPadFrames);
        w.speaking = false;
        // With onset pad 1, a run first active at 10 starts at 9; if it drops at 14, with offset
        // pad 1 it ends at 15, and 15 is at least 9 + 4, so [9, 15) is kept.
        if (runEnd >= frameAdd(w.unmergedStartFrame, minRun)) {
          w.activeFrameCount += w.unmergedActiveFrameCount;
          w.activitySum += w.unmergedActivitySum;
          w.endFrame = runEnd;
          w.hasSegment = true;
        } else {
          // Too short: brings back the held segment the run was bridged to.
          w.hasSegment = w.endFrame >= frameAdd(w.startFrame, minRun);
        }
      }
    }

    if (isFinalized) {
      if (w.hasSegment && w.endFrame < horizon) {
        emitSegment(w, slot, true, out);
        w.activitySum = 0;
        w.activeFrameCount = 0;
        w.hasSegment = false;
      }
      // Open runs and held segments not yet past the horizon carry over to the next chunk.
      scratches_[s] = w;
    } else if (w.hasSegment) {
      // A held segment is reported as tentative on every chunk until a finalized pass emits it.
      emitSegment(w, slot, false, out);
    } else if (addTrailingTentative && w.speaking) {
      // The open run as it would end if the audio stopped here.
      const int64_t trailEnd = frameAdd(batchEnd, config_.offsetPadFrames);
      if (trailEnd >= frameAdd(w.startFrame, minRun)) {
        // If the bridged whole is long enough but the open run alone is not, the segment is
        // emitted with its held end.
        if (trailEnd >= frameAdd(w.unmergedStartFrame, minRun)) {
          w.activeFrameCount += w.unmergedActiveFrameCount;
          w.activitySum += w.unmergedActivitySum;
          w.endFrame = trailEnd;
        }
        emitSegment(w, slot, false, out);
      }
    }
  }
}

// MARK: - Speakers

int64_t DiarizerTimeline::upsertSlot(std::optional<int64_t> atIndex) const {
  // A given index is returned unchecked; each caller range-checks it.
  if (atIndex) return *atIndex;
  const int64_t n = slotCount();
  for (int64_t s = 0; s < n; ++s) {
    if (!speakers_.count(s)) return s;
  }
  return -1;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> named,
                                                                 std::optional<int64_t> atIndex) {
  TimelineGuard g(lock_);
  const int64_t n = slotCount();
  const int64_t slot = upsertSlot(atIndex);
  if (slot < 0 || slot >= n) return nullptr;
  auto& speaker = speakers_[slot];
  // An existing speaker keeps its identity and segments; only its name changes.
  if (speaker) {
    speaker->rename(std::move(named));
  } else {
    speaker = std::make_shared<DiarizerSpeaker>(platform::UUID::random(), slot, std::move(named));
  }
  return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                                 std::optional<int64_t> atIndex,
                                                                 bool transferCurrentSegment) {
  if (!speaker) return nullptr;
  TimelineGuard g(lock_);
  const int64_t n = slotCount();
  const int64_t slot = upsertSlot(atIndex);
  // Also checks the scratch count, since a negative slot count leaves no scratches even when an
  // index is given.
  if (slot < 0 || slot >= n || static_cast<size_t>(slot) >= scratches_.size()) return nullptr;
  SegmentScratch& scratch = scratches_[static_cast<size_t>(slot)];
  if (transferCurrentSegment) {
    auto old = speakers_.find(slot);
    // Only a slot that is mid-run hands over its last segment, and only when that segment began at
    // or after the run's start.
    if (scratch.speaking && old != speakers_.end()) {
      const int64_t runStart = scratch.startFrame;
      auto moved = old->second->popLastIf([runStart](const DiarizerSegment& s) { return s.startFrame >= runStart; });
      if (moved) speaker->append(*moved);
    }
  } else {
    // Forgetting the state means the new speaker's first segment starts from fresh frames.
    scratch = SegmentScratch{};
  }
  // The scratch is otherwise kept, so an open run continues under the new speaker.
  speakers_[slot] = speaker;
  speaker->reassign(slot);
  return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(int64_t atIndex, bool clearCurrentSegment) {
  TimelineGuard g(lock_);
  if (atIndex < 0 || atIndex >= slotCount()) return nullptr;
  // The scratch is cleared even when the slot has no speaker and nullptr is returned.
  if (clearCurrentSegment && static_cast<size_t>(atIndex) < scratches_.size()) {
    scratches_[static_cast<size_t>(atIndex)] = SegmentScratch{};
  }
  auto it = speakers_.find(atIndex);
  if (it == speakers_.end()) return nullptr;
  auto removed = std::move(it->second);
  speakers_.erase(it);
  return removed;
}

// MARK: - Look-ups

float DiarizerTimeline::probability(int64_t speaker, int64_t frame) const {
  TimelineGuard g(lock_);
  const int64_t n = slotCount();
  if (speaker < 0 || speaker >= n) return kQuietNaN;
  const __int128 length = static_cast<__int128>(storedFinalizedSize());
  // The stored values end at the cursor, so a frame's row counts back from the end. For example,
  // with 2 slots, cursor 10 and 6 stored values, frame 8 gives row 2, and frame 6 gives -2, which
  // is NaN. 128-bit math keeps the product from overflowing.
  const __int128 row = (static_cast<__int128>(frame) - finalizedCursorFrame_) * n + length;
  if (row < 0 || row >= length || row + speaker >= length) return kQuietNaN;
  return finalizedStore_[finalizedHead_ + static_cast<size_t>(row + speaker)];
}

float DiarizerTimeline::tentativeProbability(int64_t speaker, int64_t frame) const {
  TimelineGuard g(lock_);
  const int64_t n = slotCount();
  if (speaker < 0 || speaker >= n) return kQuietNaN;
  const __int128 length = static_cast<__int128>(tentativePredictions_.size());
  // Tentative frames begin at the cursor: with 2 slots, cursor 10 and frame 11, the row is 2.
  const __int128 row = (static_cast<__int128>(frame) - finalizedCursorFrame_) * n;
  if (row < 0 || row >= length || row + speaker >= length) return kQuietNaN;
  return tentativePredictions_[static_cast<size_t>(row + speaker)];
}

}  // namespace sonavek
