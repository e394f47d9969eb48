/*
 * Holds SpeakerManager's construction, look-ups, embedding assignment, known-speaker loading and
 * reset. assignSpeaker normalizes an embedding and finds the nearest stored speaker by cosine
 * distance through findClosestSpeaker. It then either refines that speaker through
 * updateExistingSpeaker or founds a new one under the next numeric id. initializeKnownSpeakers and
 * reset keep nextSpeakerId_ above the numeric ids they leave stored.
 */
#include "Sonavek/Diarizer/Clustering/SpeakerManager.hpp"

#include "Platform/Core/NumberText.hpp"
#include "Platform/DSP/VDSPOperations.hpp"
#include "Platform/DSP/Vector.hpp"
#include "Sonavek/Diarizer/Clustering/SpeakerUtilities.hpp"

#include <algorithm>
#include <limits>

namespace sonavek {

using platform::dsp::VDSPOperations;
using platform::numtext::shortest;

namespace {
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr int64_t kMaxId = std::numeric_limits<int64_t>::max();
// Passed as the alpha argument of every updateMainEmbedding call.
constexpr float kUpdateAlpha = 0.9f;
}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold(speakerThreshold),
      embeddingThreshold(embeddingThreshold),
      minSpeechDuration(minSpeechDuration),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration),
      logger_("SpeakerManager") {}

bool SpeakerManager::hasSpeaker(const std::string& id) const { return speakerDatabase_.count(id) != 0; }

std::vector<std::string> SpeakerManager::speakerIds() const {
  std::vector<std::string> ids;
  ids.reserve(speakerDatabase_.size());
  for (const auto& [id, _] : speakerDatabase_) ids.push_back(id);
  // Text order, so "10" sorts before "2".
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
  std::vector<Speaker> out;
  out.reserve(speakerDatabase_.size());
  for (const auto& [_, s] : speakerDatabase_) out.push_back(s);
  return out;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
  auto it = speakerDatabase_.find(id);
  if (it == speakerDatabase_.end()) return std::nullopt;
  return it->second;
}

// MARK: - Assignment

std::optional<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                                     float /*confidence*/, std::optional<float> thresholdOverride,
                                                     const std::optional<std::string>& newName) {
  // The size is checked before normalizing, so a wrong-length vector never reaches the distance
  // code.
  if (embedding.size() != embeddingSize) {
    logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
    return std::nullopt;
  }
  // Normalized once; the same vector feeds the search, the refinement and a new speaker's stored
  // embedding.
  const std::vector<float> e = VDSPOperations::l2Normalize(embedding);
  const float threshold = thresholdOverride.value_or(speakerThreshold);
  const Closest closest = findClosestSpeaker(e);
  // Strict: a distance equal to the threshold founds a new speaker here, while findSpeaker counts
  // it as a match. An empty database yields no id and +∞, so it goes on to founding.
  if (closest.speakerId && closest.distance < threshold) {
    updateExistingSpeaker(*closest.speakerId, e, speechDuration, closest.distance);
    // Read back after the update so the caller gets the refined speaker.
    return getSpeaker(*closest.speakerId);
  }
  // Written as a negated comparison so that a NaN duration also counts as too short.
  if (!(speechDuration >= minSpeechDuration)) {
    logger_.debug("Audio segment too short (" + shortest(speechDuration) + "s) to create new speaker");
    return std::nullopt;
  }
  // Founding speaker kMaxId would leave the counter nowhere to go.
  if (nextSpeakerId_ == kMaxId) {
    logger_.error("Cannot create new speaker: no speaker ID left after " + std::to_string(nextSpeakerId_ - 1));
    return std::nullopt;
  }
  // Example: with the counter at 4 the new speaker is "4", named "Speaker 4" unless newName is
  // given, and the counter becomes 5.
  const std::string id = std::to_string(nextSpeakerId_);
  nextSpeakerId_ += 1;
  const SpeakerDate now = platform::WallClock::now();
  Speaker speaker(id, newName ? *newName : "Speaker " + id, e, speechDuration, now, now, false);
  // The first raw embedding gets a fresh random segment id, not one tied to a caller's segment.
  speaker.addRawEmbedding(RawEmbedding(platform::UUID::random(), e, now));
  speakerDatabase_.insert_or_assign(id, speaker);
  // When the database was empty, the logged distance is +∞.
  logger_.info("Created new speaker " + id + " (distance to closest: " + shortest(closest.distance) + ")");
  return speaker;
}

SpeakerManager::Closest SpeakerManager::findClosestSpeaker(const std::vector<float>& embedding) const {
  // Starting at +∞ lets any finite distance win. A NaN distance never compares less, and ties keep
  // the first speaker in the map's unspecified order.
  Closest best{std::nullopt, kInfinity};
  for (const auto& [id, speaker] : speakerDatabase_) {
    const float d = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
    if (d < best.distance) best = {id, d};
  }
  return best;
}

void SpeakerManager::updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding,
                                           float duration, float distance) {
  auto it = speakerDatabase_.find(speakerId);
  if (it == speakerDatabase_.end()) {
    logger_.error("Speaker " + speakerId + " not found in database");
    return;
  }
  Speaker& speaker = it->second;
  // Only matches closer than embeddingThreshold refine the embedding, and this method then adds no
  // duration and sets no updatedAt itself. Farther matches just accumulate duration and touch
  // updatedAt.
  if (distance < embeddingThreshold) {
    // Embeddings whose sum of squares is 0.01 or less are skipped, so such a close match changes
    // nothing.
    if (platform::dsp::sumOfSquares(embedding.data(), embedding.size()) > 0.01f) {
      speaker.updateMainEmbedding(duration, embedding, platform::UUID::random(), kUpdateAlpha);
    }
    return;
  }
  speaker.duration += duration;
  speaker.updatedAt = platform::WallClock::now();
}

SpeakerManager::Match SpeakerManager::findSpeaker(const std::vector<float>& embedding,
                                                  std::optional<float> thresholdOverride) const {
  const float threshold = thresholdOverride.value_or(speakerThreshold);
  const Closest closest = findClosestSpeaker(embedding);
  // Inclusive, unlike assignSpeaker. The embedding is compared as given, without normalizing.
  if (closest.speakerId && closest.distance <= threshold) return {closest.speakerId, closest.distance};
  return {std::nullopt, kInfinity};
}

std::vector<SpeakerManager::IdDistance> SpeakerManager::findMatchingSpeakers(
    const std::vector<float>& embedding, std::optional<float> thresholdOverride) const {
  const float threshold = thresholdOverride.value_or(speakerThreshold);
  std::vector<IdDistance> matches;
  for (const auto& [id, speaker] : speakerDatabase_) {
    const float d = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
    if (d <= threshold) matches.push_back({id, d});
  }
  // stable_sort keeps the map's order among equal distances.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const IdDistance& a, const IdDistance& b) { return a.distance < b.distance; });
  return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(const std::function<bool(const Speaker&)>& predicate) const {
  std::vector<std::string> ids;
  for (const auto& [id, speaker] : speakerDatabase_) {
    if (predicate(speaker)) ids.push_back(id);
  }
  return ids;
}

// MARK: - Known speakers and reset

void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
  // Reset mode clears first, so the reset case below only meets speakers that reset kept as
  // permanent.
  if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
  // Starts at 0, so a list with no numeric ids leaves the counter where it was.
  int64_t highest = 0;
  for (const Speaker& given : speakers) {
    const std::string& id = given.id();
    if (given.currentEmbedding.size() != embeddingSize) {
      logger_.warning("Skipping speaker " + id + " - invalid embedding size: " +
                      std::to_string(given.currentEmbedding.size()));
      continue;
    }
    const auto number = platform::numtext::parseInteger(id);
    if (number && *number == kMaxId) {
      logger_.error("Skipping speaker " + id + " - its ID leaves no next speaker ID");
      continue;
    }
    auto it = speakerDatabase_.find(id);
    if (it == speakerDatabase_.end()) {
      // New ids are copied whole, permanence flag included; preserveIfPermanent only guards
      // speakers already stored.
      speakerDatabase_.emplace(id, given);
    } else {
      Speaker& stored = it->second;
      switch (mode) {
        case SpeakerInitializationMode::skip:
          logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
          // This continue targets the for loop, not the switch, so a skipped speaker neither
          // raises highest nor logs as initialized.
          continue;
        case SpeakerInitializationMode::reset:
        case SpeakerInitializationMode::overwrite:
          if (stored.isPermanent && preserveIfPermanent) {
            logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
            continue;
          }
          logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
          it->second = given;
          break;
        case SpeakerInitializationMode::merge:
          if (stored.isPermanent && preserveIfPermanent) {
            logger_.warning("Failed to merge Speaker " + id + " into Speaker " + stored.id() +
                            " because the existing speaker is permanent. Skipping");
            continue;
          }
          logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
          stored.mergeWith(given, given.name);
          break;
      }
    }
    // Reached for inserts, overwrites and merges alike. The kMaxId check above means highest + 1
    // cannot overflow.
    if (number) highest = std::max(highest, *number);
    logger_.info("Initialized known speaker: " + id + " with " + std::to_string(given.rawEmbeddings.size()) +
                 " raw embeddings");
  }
  // Taking the max keeps the counter from moving back. Example: counter 3 with known ids "5" and
  // "alice" gives highest 5 and counter 6.
  nextSpeakerId_ = std::max(nextSpeakerId_, highest + 1);
  logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) +
               " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

// Without keepIfPermanent the counter restarts at 1. With it, the counter becomes one past the
// highest numeric permanent id, which may be lower than before: permanent "2" after founding "9"
// gives 3.
void SpeakerManager::reset(bool keepIfPermanent) {
  if (!keepIfPermanent) {
    speakerDatabase_.clear();
    nextSpeakerId_ = 1;
  } else {
    int64_t highest = 0;
    for (auto it = speakerDatabase_.begin(); it != speakerDatabase_.end();) {
      if (!it->second.isPermanent) {
        // erase returns the following iterator, which keeps the walk valid while removing.
        it = speakerDatabase_.erase(it);
        continue;
      }
      if (auto n = platform::numtext::parseInteger(it->first)) highest = std::max(highest, *n);
      ++it;
    }
    nextSpeakerId_ = highest + 1;
  }
  logger_.info("Speaker database reset");
}

}  // namespace sonavek
