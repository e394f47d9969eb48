#pragma once

#include "Sonavek/Diarizer/Core/DiarizerSegment.hpp"
#include "Sonavek/Diarizer/Core/DiarizerSpeaker.hpp"
#include "Sonavek/Diarizer/Core/DiarizerTimelineConfig.hpp"
#include "Sonavek/Diarizer/Core/DiarizerTimelineError.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonavek {

/// What one add, or a rebuild, emitted: segments grouped by slot in
/// ascending order and in time order within a slot, and the chunk added.
struct DiarizerTimelineUpdate {
  std::vector<DiarizerSegment> finalizedSegments;
  std::vector<DiarizerSegment> tentativeSegments;
  DiarizerChunkResult chunkResult;
};

/// The result store of the streaming diarizers: per-frame speaker
/// probabilities in, finalized and tentative segments per speaker slot out.
///
/// Frame numbers are absolute, counted from creation or the last reset;
/// segments end exclusively. Each slot carries its segment state from chunk
/// to chunk, so a chunk costs its own frames times the slots and earlier
/// frames are never walked again.
///
/// Safe from any thread: every public operation takes the timeline's lock
/// once for its whole work, and inside it one speaker's lock at a time
/// (never a speaker's lock and then the timeline's). The lock is not
/// recursive; code that holds it (a subclass doing several steps at once)
/// calls the protected operations named "Unlocked" or marked as expecting it.
class DiarizerTimeline {
 public:
  using SpeakerMap = std::map<int64_t, std::shared_ptr<DiarizerSpeaker>>;
  using SpeakerPredicate = std::function<bool(const std::shared_ptr<DiarizerSpeaker>&)>;

  /// One slot's segment state at the end of the finalized frames: an open
  /// run of active frames, and a closed segment held back until it is known
  /// whether the next run bridges to it.
  struct SegmentScratch {
    bool speaking = false;
    bool hasSegment = false;
    int64_t startFrame = std::numeric_limits<int64_t>::min();
    int64_t endFrame = std::numeric_limits<int64_t>::min();
    float activitySum = 0;
    int64_t activeFrameCount = 0;
    int64_t unmergedStartFrame = std::numeric_limits<int64_t>::min();
    float unmergedActivitySum = 0;
    int64_t unmergedActiveFrameCount = 0;
  };

  /// Everything that changes in a timeline, detached from it: the speakers'
  /// names, slots and segments (no identities), both prediction lists, the
  /// finalized-frame count and each slot's segment state.
  class Snapshot {
   public:
    const std::map<int64_t, DiarizerSpeaker::Snapshot>& speakers() const { return speakers_; }
    const std::vector<float>& finalizedPredictions() const { return finalizedPredictions_; }
    const std::vector<float>& tentativePredictions() const { return tentativePredictions_; }
    int64_t numFinalizedFrames() const { return numFinalizedFrames_; }

   private:
    friend class DiarizerTimeline;
    Snapshot() = default;
    std::map<int64_t, DiarizerSpeaker::Snapshot> speakers_;
    std::vector<float> finalizedPredictions_;
    std::vector<float> tentativePredictions_;
    int64_t numFinalizedFrames_ = 0;
    std::vector<SegmentScratch> scratches_;
  };

  /// A snapshot with the configuration to make a timeline from it.
  struct ConfiguredSnapshot {
    DiarizerTimelineConfig config;
    Snapshot snapshot;
  };

  /// What a reset keeps, for callers that choose a reset by name.
  enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

  /// Empty: no speakers, no predictions, frame 0, one empty scratch a slot.
  explicit DiarizerTimeline(DiarizerTimelineConfig config);
  /// From a snapshot: its predictions, frame count and slot states, and new
  /// speakers (new identities) from its speakers when `storeSegments` is on.
  /// A snapshot with fewer slot states than slots gets empty ones for the rest.
  DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
  explicit DiarizerTimeline(const ConfiguredSnapshot& configured);
  /// Filled from whole lists as by `rebuild` without speakers; throws
  /// `DiarizerTimelineError` when a list does not fit the slot count.
  DiarizerTimeline(const std::vector<float>& finalizedPredictions, const std::vector<float>& tentativePredictions,
                   DiarizerTimelineConfig config, bool isComplete);
  /// The same with every prediction finalized-side.
  DiarizerTimeline(const std::vector<float>& allPredictions, DiarizerTimelineConfig config, bool isComplete);
  virtual ~DiarizerTimeline() = default;
  DiarizerTimeline(const DiarizerTimeline&) = delete;
  DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

  const DiarizerTimelineConfig& config() const { return config_; }

  /// The finalized probabilities still stored (at most `maxStoredFrames`
  /// frames); they end at frame `numFinalizedFrames()`.
  virtual std::vector<float> finalizedPredictions() const;
  virtual std::vector<float> tentativePredictions() const;
  /// Frames finalized so far, trimmed ones included.
  virtual int64_t numFinalizedFrames() const;
  virtual int64_t numTentativeFrames() const;
  virtual int64_t numFrames() const;
  /// A copy of the slot → speaker map; the speakers themselves are shared.
  virtual SpeakerMap speakers() const;
  virtual bool hasSegments() const;
  virtual float finalizedDuration() const;
  virtual float tentativeDuration() const;
  virtual float duration() const;
  virtual int64_t speakerCapacity() const;

  /// Adds one chunk starting at the current finalized-frame count. Throws
  /// `DiarizerTimelineError` (finalized list checked first) with nothing
  /// changed.
  virtual DiarizerTimelineUpdate addPredictions(const std::vector<float>& finalizedPredictions,
                                                const std::vector<float>& tentativePredictions);
  /// The same for a ready chunk; its `finalizedFrameCount` must match its
  /// finalized list, as the frame count advances by it.
  virtual DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
  /// The audio has ended: everything tentative becomes finalized (the moved
  /// segments keep their tentative mark).
  virtual void finalize();
  /// Empties predictions and segments, back to frame 0; keeps the speakers
  /// the predicate accepts (it runs under the timeline's lock and must not
  /// call this timeline), with empty segment lists.
  virtual void resetKeepingSpeakersWhere(const SpeakerPredicate& keep);
  /// The same keeping every speaker, or none.
  virtual void reset(bool keepingSpeakers);
  /// Starts over from whole lists: checks them (throws with nothing changed),
  /// resets, derives every segment, then finalizes when `isComplete` or only
  /// trims the stored predictions.
  virtual DiarizerTimelineUpdate rebuild(const std::vector<float>& finalizedPredictions,
                                         const std::vector<float>& tentativePredictions, bool keepingSpeakers,
                                         bool isComplete);
  /// Restores predictions, frame count and slot states, and the segments,
  /// slots and (unless `keepingSpeakers`) names of the speakers present in
  /// both; the speaker objects stay the same. Without `keepingSpeakers`,
  /// speakers the snapshot does not have are removed. No speaker is made.
  virtual void rollback(const Snapshot& snapshot, bool keepingSpeakers);
  virtual Snapshot takeSnapshot() const;
  /// Names the speaker of a slot (the given one, else the lowest free one),
  /// making it when the slot is empty; absent when no slot is free or the
  /// slot is out of range. An absent name clears the name.
  virtual std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> named,
                                                         std::optional<int64_t> atIndex = std::nullopt);
  /// Puts the given speaker in a slot (the given one, else the lowest free
  /// one), replacing the slot's speaker. With `transferCurrentSegment` the
  /// segment the slot is building moves from the old speaker to the new;
  /// without, the slot's segment state is forgotten.
  virtual std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                         std::optional<int64_t> atIndex,
                                                         bool transferCurrentSegment);
  /// Takes the slot's speaker out (absent when the slot is empty or out of
  /// range); `clearCurrentSegment` also forgets the slot's segment state.
  virtual std::shared_ptr<DiarizerSpeaker> removeSpeaker(int64_t atIndex, bool clearCurrentSegment);
  /// The stored finalized probability of a slot at an absolute frame; NaN
  /// for frames not finalized or trimmed away, and slots out of range.
  virtual float probability(int64_t speaker, int64_t frame) const;
  /// The tentative probability of a slot at an absolute frame; NaN outside.
  virtual float tentativeProbability(int64_t speaker, int64_t frame) const;

 protected:
  /// The timeline's lock; the operations below expect it held.
  mutable std::mutex lock_;

  DiarizerTimelineUpdate _addChunkUnlocked(const DiarizerChunkResult& chunk);
  void _finalizeUnlocked();
  void _resetUnlocked(bool keepingSpeakers);
  /// The segment rules over one list, numbered from the current finalized
  /// frame count; appends what it emits to the two lists.
  void updateSegments(const std::vector<float>& predictions, bool isFinalized, bool addTrailingTentative,
                      std::vector<DiarizerSegment>& finalizedOut, std::vector<DiarizerSegment>& tentativeOut);
  /// Drops the oldest stored finalized predictions beyond `maxStoredFrames`.
  void trimPredictions();
  void verifyPredictionCounts(const std::vector<float>& finalized, const std::vector<float>& tentative) const;

 private:
  void emitSegment(const SegmentScratch& w, int64_t slot, bool finalized, std::vector<DiarizerSegment>& out);
  void restoreScratches(const std::vector<SegmentScratch>& scratches);
  DiarizerTimelineUpdate rebuildUnlocked(const std::vector<float>& finalizedPredictions,
                                         const std::vector<float>& tentativePredictions, bool keepingSpeakers,
                                         bool isComplete);
  size_t storedFinalizedSize() const { return finalizedStore_.size() - finalizedHead_; }
  int64_t framesIn(size_t values) const;
  int64_t slotCount() const;
  /// The slot an upsert targets: `atIndex` as given, else the first slot
  /// without a speaker, else -1. Expects the lock held.
  int64_t upsertSlot(std::optional<int64_t> atIndex) const;

  const DiarizerTimelineConfig config_;
  SpeakerMap speakers_;
  // The stored finalized predictions are finalizedStore_[finalizedHead_...]:
  // trimming moves the head and compacts the storage once the dead front
  // outgrows the live part, so a bounded timeline trims in amortised
  // constant time per value.
  std::vector<float> finalizedStore_;
  size_t finalizedHead_ = 0;
  std::vector<float> tentativePredictions_;
  int64_t finalizedCursorFrame_ = 0;
  std::vector<SegmentScratch> scratches_;
};

}  // namespace sonavek
