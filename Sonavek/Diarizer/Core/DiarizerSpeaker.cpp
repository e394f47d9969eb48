/*
 * Implements the lock-guarded speaker. Every public operation takes the one mutex for its whole
 * body and works on the name, slot and two segment lists directly, so no operation calls another
 * public one and the non-recursive lock is never taken twice. Accessors return copies. Edits go
 * through setters, editor callbacks, or append and pop helpers. Snapshots copy everything but the
 * identity, so a speaker can be rolled back or rebuilt from one.
 */
#include "Sonavek/Diarizer/Core/DiarizerSpeaker.hpp"

#include <utility>

namespace sonavek {

namespace {
// Sums in float in list order; each segment adds its frame length times its own frame duration.
float summedDuration(const std::vector<DiarizerSegment>& segments) {
  float sum = 0;
  for (const auto& s : segments) sum += s.duration();
  return sum;
}
int64_t summedLength(const std::vector<DiarizerSegment>& segments) {
  int64_t sum = 0;
  for (const auto& s : segments) sum += s.length();
  return sum;
}
// Moves the last element out before pop_back; an empty list yields nothing and is left as it is.
std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& list) {
  if (list.empty()) return std::nullopt;
  DiarizerSegment last = std::move(list.back());
  list.pop_back();
  return last;
}
using SpeakerGuard = std::lock_guard<std::mutex>;
}  // namespace

DiarizerSpeaker::DiarizerSpeaker(platform::UUID id, int64_t index, std::optional<std::string> name)
    : id_(id), name_(std::move(name)), index_(index) {}

// A speaker rebuilt from a snapshot always gets a new random id, so it never shares the id of the
// speaker the snapshot came from.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : id_(platform::UUID::random()),
      name_(snapshot.name),
      index_(snapshot.index),
      finalized_(snapshot.finalizedSegments),
      tentative_(snapshot.tentativeSegments) {}

std::optional<std::string> DiarizerSpeaker::name() const {
  SpeakerGuard g(lock_);
  return name_;
}
void DiarizerSpeaker::setName(std::optional<std::string> name) {
  SpeakerGuard g(lock_);
  name_ = std::move(name);
}
int64_t DiarizerSpeaker::index() const {
  SpeakerGuard g(lock_);
  return index_;
}
void DiarizerSpeaker::setIndex(int64_t index) {
  SpeakerGuard g(lock_);
  index_ = index;
}

// Returns a copy made under the lock, so the caller can iterate it while other threads keep
// changing the speaker.
std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
  SpeakerGuard g(lock_);
  return finalized_;
}
void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
  SpeakerGuard g(lock_);
  finalized_ = std::move(segments);
}
std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
  SpeakerGuard g(lock_);
  return tentative_;
}
void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
  SpeakerGuard g(lock_);
  tentative_ = std::move(segments);
}
// The editor runs with the lock held; a call from it back into this speaker would deadlock on the
// non-recursive mutex.
void DiarizerSpeaker::modifyFinalizedSegments(const SegmentListEditor& edit) {
  SpeakerGuard g(lock_);
  edit(finalized_);
}
void DiarizerSpeaker::modifyTentativeSegments(const SegmentListEditor& edit) {
  SpeakerGuard g(lock_);
  edit(tentative_);
}

std::string DiarizerSpeaker::description() const {
  SpeakerGuard g(lock_);
  // Example: no name and slot 3 give "Speaker 3"; a present but empty name is returned as the
  // empty string.
  return name_ ? *name_ : "Speaker " + std::to_string(index_);
}
bool DiarizerSpeaker::hasSegments() const {
  SpeakerGuard g(lock_);
  return !tentative_.empty() || !finalized_.empty();
}
int64_t DiarizerSpeaker::segmentCount() const {
  SpeakerGuard g(lock_);
  return static_cast<int64_t>(tentative_.size() + finalized_.size());
}
int64_t DiarizerSpeaker::finalizedSegmentCount() const {
  SpeakerGuard g(lock_);
  return static_cast<int64_t>(finalized_.size());
}
int64_t DiarizerSpeaker::tentativeSegmentCount() const {
  SpeakerGuard g(lock_);
  return static_cast<int64_t>(tentative_.size());
}
std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
  SpeakerGuard g(lock_);
  if (!tentative_.empty()) return tentative_.back();
  if (!finalized_.empty()) return finalized_.back();
  return std::nullopt;
}
float DiarizerSpeaker::speechDuration() const {
  SpeakerGuard g(lock_);
  return summedDuration(finalized_) + summedDuration(tentative_);
}
float DiarizerSpeaker::finalizedSpeechDuration() const {
  SpeakerGuard g(lock_);
  return summedDuration(finalized_);
}
float DiarizerSpeaker::tentativeSpeechDuration() const {
  SpeakerGuard g(lock_);
  return summedDuration(tentative_);
}
int64_t DiarizerSpeaker::numSpeechFrames() const {
  SpeakerGuard g(lock_);
  return summedLength(finalized_) + summedLength(tentative_);
}
int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
  SpeakerGuard g(lock_);
  return summedLength(finalized_);
}
int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
  SpeakerGuard g(lock_);
  return summedLength(tentative_);
}

// Same effect as setName; both replace the name under the lock.
void DiarizerSpeaker::rename(std::optional<std::string> name) {
  SpeakerGuard g(lock_);
  name_ = std::move(name);
}
void DiarizerSpeaker::reassign(int64_t toSlot) {
  SpeakerGuard g(lock_);
  index_ = toSlot;
}
void DiarizerSpeaker::finalize() {
  SpeakerGuard g(lock_);
  // Segments move in order and keep their own isFinalized flag, which is not rewritten here.
  finalized_.insert(finalized_.end(), tentative_.begin(), tentative_.end());
  tentative_.clear();
}
void DiarizerSpeaker::reset() {
  SpeakerGuard g(lock_);
  tentative_.clear();
  finalized_.clear();
}
// The identity stays. Only the name (when not kept), the slot and both lists are replaced, by
// copies from the snapshot.
void DiarizerSpeaker::rollback(const Snapshot& snapshot, bool keepingName) {
  SpeakerGuard g(lock_);
  if (!keepingName) name_ = snapshot.name;
  index_ = snapshot.index;
  finalized_ = snapshot.finalizedSegments;
  tentative_ = snapshot.tentativeSegments;
}
DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
  SpeakerGuard g(lock_);
  return Snapshot{name_, index_, finalized_, tentative_};
}
void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
  SpeakerGuard g(lock_);
  // clear() keeps the allocated buffer for reuse; swapping with an empty vector releases it.
  if (keepingCapacity) {
    tentative_.clear();
  } else {
    std::vector<DiarizerSegment>().swap(tentative_);
  }
}
void DiarizerSpeaker::appendTentative(const DiarizerSegment& segment) {
  SpeakerGuard g(lock_);
  tentative_.push_back(segment);
}
void DiarizerSpeaker::appendFinalized(const DiarizerSegment& segment) {
  SpeakerGuard g(lock_);
  finalized_.push_back(segment);
}
// Routes by the segment's own isFinalized flag, not by which list the caller expects.
void DiarizerSpeaker::append(const DiarizerSegment& segment) {
  SpeakerGuard g(lock_);
  (segment.isFinalized ? finalized_ : tentative_).push_back(segment);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
  SpeakerGuard g(lock_);
  return popBack(tentative_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
  SpeakerGuard g(lock_);
  return popBack(finalized_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
  SpeakerGuard g(lock_);
  return popBack(fromFinalized ? finalized_ : tentative_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
  SpeakerGuard g(lock_);
  // Pops from tentative when it has any, else from finalized; with both empty, popBack returns
  // nothing.
  return popBack(tentative_.empty() ? finalized_ : tentative_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLastIf(const SegmentPredicate& predicate) {
  SpeakerGuard g(lock_);
  auto& list = tentative_.empty() ? finalized_ : tentative_;
  // Checked before the predicate is called, so the predicate is only ever given an existing
  // segment.
  if (list.empty()) return std::nullopt;
  // A throwing predicate unwinds through the guard: nothing removed.
  if (!predicate(list.back())) return std::nullopt;
  return popBack(list);
}

}  // namespace sonavek
