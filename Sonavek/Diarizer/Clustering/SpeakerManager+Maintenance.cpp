/*
 * Maintains the speaker map that SpeakerManager holds: permanence flags, merging close speakers,
 * removal by id, age or predicate, insert-or-update, moving one segment's raw embedding, and
 * summary statistics. The permanent flag is the shared rule here. Merges, removals and the pair
 * search can each be told to spare permanent speakers. Upserts with numeric ids raise
 * nextSpeakerId_ past the stored number. They refuse the largest 64-bit id so that the counter
 * cannot overflow.
 */
#include "Platform/Core/NumberText.hpp"
#include "Sonavek/Diarizer/Clustering/SpeakerManager.hpp"
#include "Sonavek/Diarizer/Clustering/SpeakerUtilities.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace sonavek {

namespace {
// Storing an id that parses to this value would push nextSpeakerId_ past the int64 range, so
// upsert refuses it.
constexpr int64_t kLargestSpeakerId = std::numeric_limits<int64_t>::max();
}  // namespace

// MARK: - Permanence

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
  auto it = speakerDatabase_.find(id);
  if (it == speakerDatabase_.end()) {
    logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
    return;
  }
  logger_.info("Marking speaker " + id + " as permanent.");
  it->second.isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
  auto it = speakerDatabase_.find(id);
  if (it == speakerDatabase_.end()) {
    logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
    return;
  }
  logger_.info("Revoking permanence from speaker " + id + ".");
  it->second.isPermanent = false;
}

void SpeakerManager::resetPermanentFlags() {
  // Clears every flag, so none of the permanent-sparing options protect anything until flags are
  // set again.
  for (auto& [_, speaker] : speakerDatabase_) speaker.isPermanent = false;
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
  std::vector<std::string> ids;
  for (const auto& [id, speaker] : speakerDatabase_) {
    if (speaker.isPermanent) ids.push_back(id);
  }
  // Sorted because unordered_map iteration order is unspecified; text order puts "10" before "2".
  std::sort(ids.begin(), ids.end());
  return ids;
}

// MARK: - Merging

void SpeakerManager::mergeSpeaker(const std::string& source, const std::string& destination,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
  // Equal ids return before any lookup, so a speaker is never merged into itself and then erased.
  if (source == destination) return;
  auto src = speakerDatabase_.find(source);
  auto dst = speakerDatabase_.find(destination);
  if (src == speakerDatabase_.end() || dst == speakerDatabase_.end()) return;
  // Only the source is checked; a permanent destination can still absorb another speaker.
  if (stopIfPermanent && src->second.isPermanent) return;
  // mergeWith runs while src still refers to a live element; erasing first would leave src
  // dangling.
  dst->second.mergeWith(src->second, mergedName);
  speakerDatabase_.erase(src);
}

std::vector<SpeakerManager::MergePair> SpeakerManager::findMergeablePairs(std::optional<float> thresholdOverride,
                                                                          bool excludeIfBothPermanent) const {
  const float threshold = thresholdOverride.value_or(speakerThreshold);
  std::vector<const Speaker*> speakers;
  speakers.reserve(speakerDatabase_.size());
  // Pointers into the map stay valid because this const scan neither inserts nor erases.
  for (const auto& [_, speaker] : speakerDatabase_) speakers.push_back(&speaker);
  std::vector<MergePair> pairs;
  for (size_t i = 0; i < speakers.size(); ++i) {
    // j starts at i + 1, so each unordered pair is tested once and no speaker is paired with
    // itself; n speakers cost n(n-1)/2 distances.
    for (size_t j = i + 1; j < speakers.size(); ++j) {
      const Speaker& a = *speakers[i];
      const Speaker& b = *speakers[j];
      if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
        logger_.info("findMergeablePairs: Skipping " + a.id() + " and " + b.id() + " as both are permanent");
        continue;
      }
      const float d = SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding);
      // Written as a negated less-than so that a NaN distance is skipped too.
      if (!(d < threshold)) continue;
      // A permanent speaker is always the one kept.
      if (b.isPermanent) {
        // When both are permanent (reachable only with excludeIfBothPermanent false), a merges
        // into b. When neither is, b merges into a. A speaker can appear in several pairs.
        pairs.push_back({a.id(), b.id()});
      } else {
        pairs.push_back({b.id(), a.id()});
      }
    }
  }
  return pairs;
}

// MARK: - Removal

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
  auto it = speakerDatabase_.find(id);
  // The permanence test requires a found entry; an unknown id falls through to the not-found
  // warning below.
  if (keepIfPermanent && it != speakerDatabase_.end() && it->second.isPermanent) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
    return;
  }
  if (it == speakerDatabase_.end()) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
    return;
  }
  // The log after erase still works because id is the caller's string, not the erased key.
  speakerDatabase_.erase(it);
  logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeWhere(const std::function<bool(const Speaker&)>& shouldRemove, bool keepIfPermanent,
                                 const std::string& reason) {
  // Decide on the database as it was at the call, so that removals do not
  // disturb the walk.
  const auto snapshot = speakerDatabase_;
  // The copy duplicates every stored speaker on each call.
  for (const auto& [id, speaker] : snapshot) {
    if (!shouldRemove(speaker)) continue;
    if (keepIfPermanent && speaker.isPermanent) continue;
    // Erasing by key leaves the snapshot's iteration untouched. A speaker already erased is simply
    // absent from the live map.
    speakerDatabase_.erase(id);
    logger_.info("Removing speaker " + id + reason);
  }
}

void SpeakerManager::removeSpeakersInactive(SpeakerDate since, bool keepIfPermanent) {
  // Strictly earlier: a speaker updated exactly at the cutoff stays.
  removeWhere([&](const Speaker& s) { return s.updatedAt < since; }, keepIfPermanent, " due to inactivity");
}

void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
  using namespace std::chrono;
  if (std::isnan(seconds)) return;  // no cutoff: nothing is earlier than it
  const double nowNanos = static_cast<double>(
      duration_cast<nanoseconds>(platform::WallClock::now().time_since_epoch()).count());
  // Example: seconds = 3600 puts the cutoff one hour before now; a negative value moves it into
  // the future.
  const double cutoffNanos = nowNanos - seconds * 1e9;
  // Spans beyond the clock's range cut off at its ends.
  SpeakerDate cutoff;
  // These limits sit just inside the int64 nanosecond range, so the cast below cannot overflow.
  // SpeakerDate::min() removes nothing, while max() removes every speaker that is not exempt.
  if (cutoffNanos <= -9.2e18) {
    cutoff = SpeakerDate::min();
  } else if (cutoffNanos >= 9.2e18) {
    cutoff = SpeakerDate::max();
  } else {
    cutoff = SpeakerDate(duration_cast<SpeakerDate::duration>(nanoseconds(static_cast<int64_t>(cutoffNanos))));
  }
  removeSpeakersInactive(cutoff, keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent) {
  removeWhere(predicate, keepIfPermanent, " based on predicate");
}

// MARK: - Upsert

void SpeakerManager::upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                                   const std::vector<float>& currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings, int64_t updateCount,
                                   std::optional<SpeakerDate> createdAt, std::optional<SpeakerDate> updatedAt,
                                   bool isPermanent) {
  // Read once so that defaulted createdAt and updatedAt share the same instant.
  const SpeakerDate now = platform::WallClock::now();
  auto it = speakerDatabase_.find(id);
  // An existing speaker keeps its createdAt and keeps its name unless one is given. isPermanent
  // can only be raised here, never cleared.
  if (it != speakerDatabase_.end()) {
    Speaker& s = it->second;
    s.currentEmbedding = currentEmbedding;
    s.duration = duration;
    s.rawEmbeddings = rawEmbeddings;
    s.updateCount = updateCount;
    s.updatedAt = updatedAt.value_or(now);
    if (name) s.name = *name;
    if (isPermanent) s.isPermanent = true;
    logger_.info("Updated existing speaker: " + id);
    return;
  }
  // Only ids that parse as integers take part in numbering; other ids insert without touching the
  // counter.
  const auto number = platform::numtext::parseInteger(id);
  if (number && *number == kLargestSpeakerId) {
    logger_.error("Failed to insert speaker " + id + " (its ID leaves no next speaker ID)");
    return;
  }
  Speaker s(id, name, currentEmbedding, duration, createdAt.value_or(now), updatedAt.value_or(now), isPermanent);
  s.rawEmbeddings = rawEmbeddings;
  s.updateCount = updateCount;
  speakerDatabase_.insert_or_assign(id, std::move(s));
  // Example: inserting "7" with the counter at 3 raises it to 8, and inserting "2" leaves it at 3.
  // The check above rules out overflow of number + 1.
  if (number) nextSpeakerId_ = std::max(nextSpeakerId_, *number + 1);
  logger_.info("Inserted new speaker: " + id);
}

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
  // Forwards every field, so both timestamps are present and the clock defaults are not used.
  upsertSpeaker(speaker.id(), speaker.name, speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings,
                speaker.updateCount, speaker.createdAt, speaker.updatedAt, speaker.isPermanent);
}

// MARK: - Segments

bool SpeakerManager::reassignSegment(platform::UUID segmentId, const std::string& from, const std::string& to) {
  auto src = speakerDatabase_.find(from);
  auto dst = speakerDatabase_.find(to);
  // Both lookups come first, so an unknown id reports not-found even when from equals to.
  if (src == speakerDatabase_.end() || dst == speakerDatabase_.end()) {
    logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
    return false;
  }
  // Moving a segment to the speaker that holds it would leave it there twice.
  if (from == to) {
    logger_.warning("Cannot reassign segment " + segmentId.uuidString() + " from speaker " + from + " to itself");
    return false;
  }
  auto& raws = src->second.rawEmbeddings;
  // Only the first raw embedding carrying this segment id moves; any duplicates stay with the
  // source.
  auto found = std::find_if(raws.begin(), raws.end(), [&](const RawEmbedding& e) { return e.segmentId == segmentId; });
  if (found == raws.end()) {
    logger_.warning("Segment " + segmentId.uuidString() + " not found in speaker " + from);
    return false;
  }
  // Copied out before erase because erase invalidates found. Only the two rawEmbeddings lists
  // change here.
  RawEmbedding moved = *found;
  raws.erase(found);
  dst->second.rawEmbeddings.push_back(std::move(moved));
  logger_.info("Reassigned segment " + segmentId.uuidString() + " from " + from + " to " + to);
  return true;
}

// MARK: - Statistics

SpeakerManager::GlobalStats SpeakerManager::getGlobalSpeakerStats() const {
  // An empty map returns zeros before the division by n below.
  if (speakerDatabase_.empty()) return {0, 0, 0, 0};
  const auto n = static_cast<int64_t>(speakerDatabase_.size());
  float totalDuration = 0;
  int64_t updates = 0;
  int64_t withHistory = 0;
  for (const auto& [_, s] : speakerDatabase_) {
    totalDuration += s.duration;
    // The update count saturates at the int64 limit in the direction of the overflowing addend
    // instead of keeping the wrapped sum.
    if (__builtin_add_overflow(updates, s.updateCount, &updates)) {
      updates = s.updateCount > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    if (!s.rawEmbeddings.empty()) ++withHistory;
  }
  // Example: 3 speakers with 45 updates give 45 / 3 / 10 = 1.5. The returned average is capped at
  // 1.0, while the log shows the uncapped 1.5.
  const float confidence = (static_cast<float>(updates) / static_cast<float>(n)) / 10.0f;
  const float average = std::min(confidence, 1.0f);
  logger_.info("Global stats - Speakers: " + std::to_string(n) + ", Duration: " +
               platform::numtext::format("%.1f", totalDuration) + "s, Avg confidence: " +
               platform::numtext::format("%.2f", confidence) + ", With history: " + std::to_string(withHistory));
  return {n, totalDuration, average, withHistory};
}

}  // namespace sonavek
