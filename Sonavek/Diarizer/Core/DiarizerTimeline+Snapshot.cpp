/*
 * Saves, restores, resets and rebuilds the timeline's prediction state and speakers. Each public
 * entry takes the timeline lock once and delegates to an unlocked helper where another entry needs
 * the same work. A snapshot holds only the finalized store from its head onward, the tentative
 * predictions, the finalized frame cursor, the scratches and a copy of each speaker.
 */
#include "Sonavek/Diarizer/Core/DiarizerTimeline.hpp"

#include <utility>

namespace sonavek {

namespace {
using SnapshotGuard = std::lock_guard<std::mutex>;
}  // namespace

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
  SnapshotGuard g(lock_);
  Snapshot snapshot;
  for (const auto& [slot, speaker] : speakers_) snapshot.speakers_.emplace(slot, speaker->takeSnapshot());
  // Copies from finalizedHead_ onward, so store entries before the head are not saved.
  snapshot.finalizedPredictions_.assign(finalizedStore_.begin() + static_cast<std::ptrdiff_t>(finalizedHead_),
                                        finalizedStore_.end());
  snapshot.tentativePredictions_ = tentativePredictions_;
  snapshot.numFinalizedFrames_ = finalizedCursorFrame_;
  snapshot.scratches_ = scratches_;
  return snapshot;
}

void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
  SnapshotGuard g(lock_);
  finalizedStore_ = snapshot.finalizedPredictions_;
  // The restored store begins with the saved part, so the head goes back to zero.
  finalizedHead_ = 0;
  tentativePredictions_ = snapshot.tentativePredictions_;
  finalizedCursorFrame_ = snapshot.numFinalizedFrames_;
  restoreScratches(snapshot.scratches_);
  for (const auto& [slot, saved] : snapshot.speakers_) {
    auto it = speakers_.find(slot);
    // Only speakers present in both are restored; a saved slot with no current speaker is not
    // recreated.
    if (it != speakers_.end()) it->second->rollback(saved, keepingSpeakers);
  }
  if (!keepingSpeakers) {
    for (auto it = speakers_.begin(); it != speakers_.end();) {
      // Without keepingSpeakers, current speakers whose slot the snapshot lacks are dropped.
      it = snapshot.speakers_.count(it->first) ? std::next(it) : speakers_.erase(it);
    }
  }
}

void DiarizerTimeline::resetKeepingSpeakersWhere(const SpeakerPredicate& keep) {
  SnapshotGuard g(lock_);
  finalizedStore_.clear();
  finalizedHead_ = 0;
  tentativePredictions_.clear();
  finalizedCursorFrame_ = 0;
  restoreScratches({});
  for (auto it = speakers_.begin(); it != speakers_.end();) {
    // The predicate runs under the timeline lock. The kept speakers are then emptied, so only
    // their name and slot survive.
    it = keep(it->second) ? std::next(it) : speakers_.erase(it);
  }
  for (const auto& [slot, speaker] : speakers_) speaker->reset();
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
  SnapshotGuard g(lock_);
  _resetUnlocked(keepingSpeakers);
}

// Expects the lock to be held already; rebuildUnlocked calls it while rebuild holds the lock.
void DiarizerTimeline::_resetUnlocked(bool keepingSpeakers) {
  finalizedStore_.clear();
  finalizedHead_ = 0;
  tentativePredictions_.clear();
  finalizedCursorFrame_ = 0;
  restoreScratches({});
  if (keepingSpeakers) {
    for (const auto& [slot, speaker] : speakers_) speaker->reset();
  } else {
    speakers_.clear();
  }
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(const std::vector<float>& finalizedPredictions,
                                                 const std::vector<float>& tentativePredictions, bool keepingSpeakers,
                                                 bool isComplete) {
  SnapshotGuard g(lock_);
  return rebuildUnlocked(finalizedPredictions, tentativePredictions, keepingSpeakers, isComplete);
}

DiarizerTimelineUpdate DiarizerTimeline::rebuildUnlocked(const std::vector<float>& finalizedPredictions,
                                                         const std::vector<float>& tentativePredictions,
                                                         bool keepingSpeakers, bool isComplete) {
  // Runs before the reset, so the timeline's state is still untouched while the inputs are
  // checked.
  verifyPredictionCounts(finalizedPredictions, tentativePredictions);
  _resetUnlocked(keepingSpeakers);
  finalizedStore_ = finalizedPredictions;
  tentativePredictions_ = tentativePredictions;

  DiarizerTimelineUpdate update;
  updateSegments(finalizedPredictions, true, false, update.finalizedSegments, update.tentativeSegments);
  // The cursor moves to the end of the finalized frames between the two passes, so the tentative
  // pass runs with it there.
  finalizedCursorFrame_ = framesIn(finalizedPredictions.size());
  updateSegments(tentativePredictions, false, true, update.finalizedSegments, update.tentativeSegments);
  // A complete rebuild finalizes everything; otherwise the predictions are trimmed.
  if (isComplete) {
    _finalizeUnlocked();
  } else {
    trimPredictions();
  }
  // Chunk index 0, with both prediction arrays and their frame counts.
  update.chunkResult = DiarizerChunkResult(0, finalizedPredictions, framesIn(finalizedPredictions.size()),
                                           tentativePredictions, framesIn(tentativePredictions.size()));
  return update;
}

}  // namespace sonavek
