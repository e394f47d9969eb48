/*
 * Holds the rules for comparing, checking and combining speaker embeddings as free functions over
 * value types. None of them changes its inputs; each returns a fresh result. Embeddings must pass
 * validateEmbedding and are then scaled to unit length before they are stored, which lets
 * cosineDistance skip square roots. updateSpeakerWithSegment chains the duration and quality
 * checks, addRawEmbedding's bounded history and updateEmbedding's weighted blend. mergeSpeakers
 * keeps the newest raw entries and rebuilds the main embedding through averageEmbeddings. Failures
 * go to one shared logger and come back as an empty optional, a failure value or an infinite
 * distance.
 */
#include "Sonavek/Diarizer/Clustering/SpeakerUtilities.hpp"

#include "Platform/Core/NumberText.hpp"
#include "Platform/DSP/VDSPOperations.hpp"
#include "Platform/DSP/Vector.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonavek::SpeakerUtilities {

using platform::dsp::VDSPOperations;
using platform::numtext::shortest;

namespace {

// Distance reported for embeddings that cannot be compared. No finite distance is smaller, and
// findClosestSpeaker uses a strict less-than, so it never picks a candidate at this distance.
constexpr float kFloatInfinity = std::numeric_limits<float>::infinity();
// Norm that every embedding must strictly exceed before it is stored, blended or added to a
// history.
constexpr float kMinMagnitude = 0.1f;
// History length that updateSpeakerWithSegment passes to addRawEmbedding, so a speaker's raw
// history holds at most this many entries when it starts at or below it.
constexpr long kHistoryCapacity = 50;

// The function-local static builds one logger on first use and shares it with every function here.
const AppLogger& speakerLogger() {
  static const AppLogger instance("SpeakerUtilities");
  return instance;
}

// Averages the vectors whose length matches the first one's and skips the rest, then scales the
// sum to unit length. The first vector always counts, so count is at least 1, but the list itself
// must not be empty; averageEmbeddings checks that. Example: [2,0], [0,2] and a skipped [1,1,1]
// give the mean [1,1], normalised to about [0.707,0.707].
std::vector<float> normalizedMean(const std::vector<const std::vector<float>*>& embeddings) {
  const size_t d = embeddings.front()->size();
  std::vector<float> total(d, 0.0f);
  size_t count = 0;
  for (const auto* e : embeddings) {
    if (e->size() != d) continue;
    // Adds in place: total is both an operand and the destination.
    platform::dsp::add(total.data(), e->data(), total.data(), d);
    ++count;
  }
  for (float& x : total) x /= static_cast<float>(count);
  return VDSPOperations::l2Normalize(total);
}

}  // namespace

// Fields in declaration order: maxDistanceForAssignment, maxDistanceForUpdate, minSpeakerDuration,
// minSegmentDuration.
const AssignmentConfig AssignmentConfig::macOS{0.65f, 0.45f, 4.0f, 1.0f};
// Differs from macOS only in accepting matches up to distance 0.55 rather than 0.65.
const AssignmentConfig AssignmentConfig::iOS{0.55f, 0.45f, 4.0f, 1.0f};
// Defined after macOS in the same file, so it is initialised from macOS's values.
const AssignmentConfig AssignmentConfig::current = AssignmentConfig::macOS;

SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                                             std::vector<float> embedding, SpeakerDate createdAt,
                                             SpeakerDate updatedAt)
    : id(std::move(id)), duration(duration), embedding(std::move(embedding)), createdAt(createdAt), updatedAt(updatedAt) {
  // this->id is read because the id parameter has already been moved into the member.
  this->name = name ? *name : "Speaker " + this->id;
}

// Example: a=[1,0] and b=[0,2] give dot 0, sa 1 and sb 4. They are not both unit length, so the
// similarity is 0/(1·2)=0 and the distance is 1.
float cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) {
    speakerLogger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) + ", b.count=" + std::to_string(b.size()));
    return kFloatInfinity;
  }
  const float dot = platform::dsp::dot(a.data(), b.data(), a.size());
  const float sa = platform::dsp::sumOfSquares(a.data(), a.size());
  const float sb = platform::dsp::sumOfSquares(b.data(), b.size());
  // The negated tests also reject NaN sums, which compare false.
  if (!(sa > 0) || !(sb > 0)) {
    speakerLogger().warning("Zero magnitude embedding detected");
    return kFloatInfinity;
  }
  // Stored embeddings are unit length already; skip the roots for them.
  const bool bothUnit = std::fabs(sa - 1.0f) <= 0.001f && std::fabs(sb - 1.0f) <= 0.001f;
  const float similarity = bothUnit ? dot : dot / (std::sqrt(sa) * std::sqrt(sb));
  // Rounding can push the similarity outside [−1, 1]. The low side is pinned to the largest
  // distance, 2, and the high side is clamped so the distance never goes below 0.
  if (similarity <= -1.0f) return 2.0f;
  return 1.0f - std::min(similarity, 1.0f);
}

// Checks run in order: not empty, then norm, then finite elements, and only the first failure is
// logged. A NaN element makes the norm NaN, so it fails the magnitude test before the finiteness
// loop. An infinite element passes the magnitude test and is caught by the loop.
bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
  if (embedding.empty()) {
    speakerLogger().error("Empty embedding");
    return false;
  }
  const float magnitude = std::sqrt(platform::dsp::sumOfSquares(embedding.data(), embedding.size()));
  if (!(minMagnitude < magnitude)) {
    speakerLogger().warning("Low magnitude embedding: " + shortest(magnitude));
    return false;
  }
  for (float x : embedding) {
    if (!std::isfinite(x)) {
      speakerLogger().error("Embedding contains NaN or Inf");
      return false;
    }
  }
  return true;
}

// confidence is 1 − distance. Examples with the macOS values: distance 0.5 and duration 2 is under
// 0.65 and at least the 1.0 segment minimum, so it assigns, but it does not update because that
// needs 4. Distance 0.5 with duration 0.5 gives "Duration too short". Distance 0.1 assigns at any
// duration.
AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config) {
  const float confidence = 1.0f - distance;
  // The very-high-confidence band is fixed, whatever the configuration says.
  if (distance < 0.2f) {
    return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
  }
  if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
    // An update needs both the longer speaker-duration minimum and the tighter update distance.
    const bool update = duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate;
    return {true, update, confidence, "Sufficient confidence and duration"};
  }
  if (distance < config.maxDistanceForAssignment) return {false, false, confidence, "Duration too short"};
  return {false, false, confidence, "Distance too far"};
}

// Candidates whose distance is infinite (wrong length, zero vector) are never chosen, so a list of
// only such candidates gives the absent result. The strict less-than keeps the first of equally
// close candidates.
ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding, const std::vector<Speaker>& candidates) {
  const Speaker* best = nullptr;
  float bestDistance = kFloatInfinity;
  for (const auto& candidate : candidates) {
    const float d = cosineDistance(embedding, candidate.currentEmbedding);
    if (d < bestDistance) {
      bestDistance = d;
      best = &candidate;
    }
  }
  if (!best) return {std::nullopt, kFloatInfinity};
  // Returns a copy of the chosen candidate, because best points into candidates.
  return {*best, bestDistance};
}

// Checks the duration against minSpeakerDuration, then the embedding's quality. On success both
// dates come from one clock read and the embedding is stored at unit length. A NaN duration fails
// the negated test.
SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config) {
  if (!(config.minSpeakerDuration <= duration)) {
    return SpeakerCreationResult::failure("Duration " + shortest(duration) + " < minimum " +
                                          shortest(config.minSpeakerDuration));
  }
  if (!validateEmbedding(embedding, kMinMagnitude)) {
    return SpeakerCreationResult::failure("Invalid embedding: failed quality checks");
  }
  const SpeakerDate now = platform::WallClock::now();
  return SpeakerCreationResult::success(
      SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), now, now));
}

// Turns a failed validateSpeakerCreation into a log line and nullopt; otherwise builds the Speaker
// from the validated parameters.
std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     const std::vector<float>& embedding, const AssignmentConfig& config) {
  const auto result = validateSpeakerCreation(id, name, duration, embedding, config);
  if (const auto* reason = result.reason()) {
    speakerLogger().error("Failed to create speaker: " + *reason);
    return std::nullopt;
  }
  const auto& p = *result.params();
  return Speaker(p.id, p.name, p.embedding, p.duration, p.createdAt, p.updatedAt, false);
}

// alpha weights the current embedding and 1 − alpha the new one. Only the new embedding gets the
// quality check; current is only required to be non-empty and of the same length. Example: current
// [1,0], new [0,1] and alpha 0.75 give [0.75,0.25], normalised to about [0.949,0.316].
std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current,
                                                  const std::vector<float>& newEmbedding, float alpha) {
  if (current.empty() || current.size() != newEmbedding.size() || !validateEmbedding(newEmbedding, kMinMagnitude)) {
    speakerLogger().error("Invalid embeddings for update");
    return std::nullopt;
  }
  const auto c = VDSPOperations::l2Normalize(current);
  const auto n = VDSPOperations::l2Normalize(newEmbedding);
  std::vector<float> r(c.size());
  for (size_t i = 0; i < r.size(); ++i) r[i] = alpha * c[i] + (1 - alpha) * n[i];
  return VDSPOperations::l2Normalize(r);
}

// Copies the history, drops its front entry when it is full, and appends the normalised entry, so
// the newest entry is last. Example: 50 entries with capacity 50 lose the front entry and gain the
// new one, leaving 50.
std::optional<AddedRawEmbedding> addRawEmbedding(const std::vector<RawEmbedding>& history, platform::UUID segmentId,
                                                 const std::vector<float>& embedding, SpeakerDate timestamp,
                                                 long maxCapacity) {
  if (!validateEmbedding(embedding, kMinMagnitude)) {
    speakerLogger().warning("Invalid embedding for segment " + segmentId.uuidString());
    return std::nullopt;
  }
  RawEmbedding entry(segmentId, VDSPOperations::l2Normalize(embedding), timestamp);
  std::vector<RawEmbedding> updated = history;
  // Only one front entry is removed per call, so a history already longer than maxCapacity keeps
  // its length instead of being cut to it.
  if (static_cast<long>(updated.size()) >= maxCapacity) {
    // A capacity below 1 leaves no room even in an empty history.
    if (updated.empty()) return std::nullopt;
    updated.erase(updated.begin());
  }
  updated.push_back(std::move(entry));
  // True once the new history holds three or more entries.
  const bool recalc = updated.size() > 2;
  return AddedRawEmbedding{std::move(updated), recalc};
}

// Removes only the first entry with this segment id. With no match it returns a copy of the
// history, no removed entry and no recalculation. Recalculation is asked for only when entries
// remain.
RemovedRawEmbedding removeRawEmbedding(const std::vector<RawEmbedding>& history, platform::UUID segmentId) {
  auto it = std::find_if(history.begin(), history.end(),
                         [&](const RawEmbedding& e) { return e.segmentId == segmentId; });
  if (it == history.end()) return {history, std::nullopt, false};
  std::vector<RawEmbedding> updated = history;
  const auto index = it - history.begin();
  RawEmbedding removed = updated[index];
  updated.erase(updated.begin() + index);
  const bool recalc = !updated.empty();
  return {std::move(updated), std::move(removed), recalc};
}

// Steps run in this order: duration gate (a NaN duration fails it), embedding check, one
// normalisation, append to the history with the current clock and kHistoryCapacity, then the
// blend. The blend's failure is not fatal here. With an empty or differently sized current main
// embedding, the result still carries the grown history and the summed duration, with the main
// embedding absent.
std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(const std::vector<float>& currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            const std::vector<float>& segmentEmbedding,
                                                            platform::UUID segmentId, float alpha,
                                                            float minSegmentDuration) {
  if (!(segmentDuration >= minSegmentDuration)) return std::nullopt;
  if (!validateEmbedding(segmentEmbedding, kMinMagnitude)) return std::nullopt;
  const auto n = VDSPOperations::l2Normalize(segmentEmbedding);
  // The vector is already unit length, so the normalisations inside addRawEmbedding and
  // updateEmbedding leave its direction unchanged.
  auto added = addRawEmbedding(currentRawEmbeddings, segmentId, n, platform::WallClock::now(), kHistoryCapacity);
  if (!added) return std::nullopt;
  auto main = updateEmbedding(currentMainEmbedding, n, alpha);
  return SpeakerUpdateResult{std::move(main), std::move(added->updated), currentDuration + segmentDuration,
                             added->shouldRecalculate};
}

// Appends speaker2's history after speaker1's. Over capacity, it stable-sorts newest first and
// keeps the first maxCapacity, so at equal timestamps speaker1's entries stay ahead. Example: 30 +
// 30 entries with capacity 50 drop the 10 oldest and come back newest first. Within capacity the
// concatenation order is kept. Durations are summed in every case.
MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration, long maxCapacity) {
  const float mergedDuration = speaker1Duration + speaker2Duration;
  // A negative capacity keeps nothing rather than cutting at a negative index.
  if (maxCapacity < 0) return {{}, mergedDuration, std::nullopt};
  std::vector<RawEmbedding> combined = speaker1Raw;
  combined.insert(combined.end(), speaker2Raw.begin(), speaker2Raw.end());
  if (static_cast<long>(combined.size()) > maxCapacity) {
    std::stable_sort(combined.begin(), combined.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
    combined.erase(combined.begin() + maxCapacity, combined.end());
  }
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(combined.size());
  for (const auto& e : combined) embeddings.push_back(e.embedding);
  // Capacity 0, or two empty histories, leave combined empty, so the main embedding comes back
  // absent.
  auto main = averageEmbeddings(embeddings);
  return {std::move(combined), mergedDuration, std::move(main)};
}

// Absent for no embeddings or an empty first one; otherwise vectors whose length differs from the
// first are left out of the mean. Collecting pointers avoids copying the vectors.
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
  if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
  std::vector<const std::vector<float>*> refs;
  refs.reserve(embeddings.size());
  for (const auto& e : embeddings) refs.push_back(&e);
  return normalizedMean(refs);
}

}  // namespace sonavek::SpeakerUtilities
