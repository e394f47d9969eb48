#pragma once

#include "Platform/Core/UUID.hpp"
#include "Sonavek/Diarizer/Core/DiarizerSegment.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonavek {

/// The speaker of one timeline slot: a display name and two segment lists,
/// finalized (never changed by later audio) and tentative (replaced on every
/// chunk). Shared between threads (hold it by `std::shared_ptr`); its own
/// lock guards everything, and every operation takes it once. The lock is
/// not recursive: callbacks that run under it must not use the same speaker.
class DiarizerSpeaker {
 public:
  /// The copy of a speaker that timeline snapshots hold; without identity.
  struct Snapshot {
    std::optional<std::string> name;
    int64_t index = 0;
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
  };

  using SegmentPredicate = std::function<bool(const DiarizerSegment&)>;
  using SegmentListEditor = std::function<void(std::vector<DiarizerSegment>&)>;

  DiarizerSpeaker(platform::UUID id, int64_t index, std::optional<std::string> name = std::nullopt);
  /// A new identity with the snapshot's name, slot and segments.
  explicit DiarizerSpeaker(const Snapshot& snapshot);
  virtual ~DiarizerSpeaker() = default;
  DiarizerSpeaker(const DiarizerSpeaker&) = delete;
  DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

  const platform::UUID& id() const { return id_; }

  // Name and slot; read and written under the lock, so a reader never races
  // a rename or a reassignment on another thread.
  virtual std::optional<std::string> name() const;
  virtual void setName(std::optional<std::string> name);
  virtual int64_t index() const;
  virtual void setIndex(int64_t index);

  /// Copies of the lists, and their replacement, each under the lock.
  virtual std::vector<DiarizerSegment> finalizedSegments() const;
  virtual void setFinalizedSegments(std::vector<DiarizerSegment> segments);
  virtual std::vector<DiarizerSegment> tentativeSegments() const;
  virtual void setTentativeSegments(std::vector<DiarizerSegment> segments);
  /// Changes a list in place in one locked step, so no concurrent change
  /// between reading and storing it back is lost. The editor runs with the
  /// lock held and must not use this speaker.
  virtual void modifyFinalizedSegments(const SegmentListEditor& edit);
  virtual void modifyTentativeSegments(const SegmentListEditor& edit);

  /// The name when present, else "Speaker " and the slot.
  virtual std::string description() const;
  virtual bool hasSegments() const;
  virtual int64_t segmentCount() const;
  virtual int64_t finalizedSegmentCount() const;
  virtual int64_t tentativeSegmentCount() const;
  /// The last tentative segment, else the last finalized one.
  virtual std::optional<DiarizerSegment> lastSegment() const;
  /// The finalized sum plus the tentative sum of the segments' durations.
  virtual float speechDuration() const;
  virtual float finalizedSpeechDuration() const;
  virtual float tentativeSpeechDuration() const;
  virtual int64_t numSpeechFrames() const;
  virtual int64_t numFinalizedSpeechFrames() const;
  virtual int64_t numTentativeSpeechFrames() const;

  /// Sets the name; an absent name clears it.
  virtual void rename(std::optional<std::string> name);
  /// Sets the slot; the segments keep their slot numbers.
  virtual void reassign(int64_t toSlot);
  /// Moves the tentative segments, unchanged, to the end of the finalized list.
  virtual void finalize();
  /// Empties both lists; name and slot stay.
  virtual void reset();
  /// The snapshot's name (unless `keepingName`), slot and lists.
  virtual void rollback(const Snapshot& snapshot, bool keepingName);
  virtual Snapshot takeSnapshot() const;
  virtual void clearTentative(bool keepingCapacity);
  virtual void appendTentative(const DiarizerSegment& segment);
  virtual void appendFinalized(const DiarizerSegment& segment);
  /// To the finalized list when the segment is finalized, else tentative.
  virtual void append(const DiarizerSegment& segment);
  virtual std::optional<DiarizerSegment> popLastTentative();
  virtual std::optional<DiarizerSegment> popLastFinalized();
  virtual std::optional<DiarizerSegment> popLast(bool fromFinalized);
  /// The last tentative segment, else the last finalized one.
  virtual std::optional<DiarizerSegment> popLast();
  /// Removes the last segment (tentative first) when the predicate accepts
  /// it. The predicate runs under the lock (it must not use this speaker);
  /// what it throws passes on with nothing removed.
  virtual std::optional<DiarizerSegment> popLastIf(const SegmentPredicate& predicate);

 private:
  mutable std::mutex lock_;
  platform::UUID id_;
  std::optional<std::string> name_;
  int64_t index_;
  std::vector<DiarizerSegment> finalized_;
  std::vector<DiarizerSegment> tentative_;
};

}  // namespace sonavek
