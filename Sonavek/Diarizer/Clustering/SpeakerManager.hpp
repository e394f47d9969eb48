#pragma once

#include "Sonavek/Diarizer/Clustering/Speaker.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sonavek {

/// The in-memory speaker database of one diarization run: known speakers
/// keyed by id, the assignment of new embeddings to them, known-speaker
/// loading and maintenance. A value: a copy is an independent database. It
/// has no lock; every changing call needs the instance to itself.
///
/// Invariant: `nextSpeakerId` is greater than every numeric id stored (and
/// than every id handed out since the last reset). Ids whose number leaves
/// no next id (the largest 64-bit value) are never stored.
class SpeakerManager {
 public:
  static constexpr size_t embeddingSize = 256;

  SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                 float minEmbeddingUpdateDuration);

  float speakerThreshold;
  float embeddingThreshold;
  float minSpeechDuration;
  /// Kept for callers; no operation consults it.
  float minEmbeddingUpdateDuration;

  // MARK: Look-ups

  bool hasSpeaker(const std::string& id) const;
  size_t speakerCount() const { return speakerDatabase_.size(); }
  /// Sorted by text comparison ("10" before "2").
  std::vector<std::string> speakerIds() const;
  /// The sorted ids, as `speakerIds`.
  std::vector<std::string> getCurrentSpeakerNames() const { return speakerIds(); }
  std::unordered_map<std::string, Speaker> getAllSpeakers() const { return speakerDatabase_; }
  /// In the map's order, unsorted.
  std::vector<Speaker> getSpeakerList() const;
  std::optional<Speaker> getSpeaker(const std::string& id) const;

  // MARK: Assignment and search

  /// Assigns a 256-value embedding to the closest speaker strictly within
  /// the threshold (refining it), or founds speaker `nextSpeakerId` when the
  /// speech lasts at least `minSpeechDuration`. `confidence` is not used.
  std::optional<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration, float confidence = 1.0f,
                                       std::optional<float> speakerThreshold = std::nullopt,
                                       const std::optional<std::string>& newName = std::nullopt);

  struct Match {
    std::optional<std::string> id;
    float distance;
  };
  struct IdDistance {
    std::string id;
    float distance;
  };
  /// The closest speaker at a distance ≤ the threshold, else (absent, +∞).
  Match findSpeaker(const std::vector<float>& embedding, std::optional<float> speakerThreshold = std::nullopt) const;
  /// Every speaker at a distance ≤ the threshold, nearest first.
  std::vector<IdDistance> findMatchingSpeakers(const std::vector<float>& embedding,
                                               std::optional<float> speakerThreshold = std::nullopt) const;
  /// Ids for which the predicate holds, in the map's order.
  std::vector<std::string> findSpeakers(const std::function<bool(const Speaker&)>& predicate) const;

  // MARK: Known speakers and reset

  void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                               bool preserveIfPermanent);
  void reset(bool keepIfPermanent);

  // MARK: Maintenance

  void makeSpeakerPermanent(const std::string& id);
  void revokePermanence(const std::string& id);
  void resetPermanentFlags();
  /// Sorted by text comparison.
  std::vector<std::string> permanentSpeakerIds() const;

  /// Folds `source` into `destination` and removes it; silently does
  /// nothing for equal ids, an id not stored, or a permanent source when
  /// `stopIfPermanent`.
  void mergeSpeaker(const std::string& source, const std::string& destination,
                    const std::optional<std::string>& mergedName = std::nullopt, bool stopIfPermanent = true);

  struct MergePair {
    std::string speakerToMerge;
    std::string destination;
  };
  std::vector<MergePair> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                            bool excludeIfBothPermanent = true) const;

  void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
  void removeSpeakersInactive(SpeakerDate since, bool keepIfPermanent = true);
  /// The cutoff is now minus `seconds`.
  void removeSpeakersInactive(double seconds, bool keepIfPermanent = true);
  void removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent = true);

  void upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                     const std::vector<float>& currentEmbedding, float duration,
                     const std::vector<RawEmbedding>& rawEmbeddings, int64_t updateCount,
                     std::optional<SpeakerDate> createdAt, std::optional<SpeakerDate> updatedAt, bool isPermanent);
  void upsertSpeaker(const Speaker& speaker);

  /// Moves one segment's raw embedding between two distinct stored speakers.
  bool reassignSegment(platform::UUID segmentId, const std::string& from, const std::string& to);

  struct GlobalStats {
    int64_t totalSpeakers;
    float totalDuration;
    float averageConfidence;
    int64_t speakersWithHistory;
  };
  GlobalStats getGlobalSpeakerStats() const;

  /// The id the next founded speaker takes (for the package's own code).
  int64_t nextSpeakerIdForTesting() const { return nextSpeakerId_; }

 private:
  struct Closest {
    std::optional<std::string> speakerId;
    float distance;
  };
  Closest findClosestSpeaker(const std::vector<float>& embedding) const;
  void updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding, float duration,
                             float distance);
  void removeWhere(const std::function<bool(const Speaker&)>& shouldRemove, bool keepIfPermanent,
                   const std::string& reason);

  AppLogger logger_;
  std::unordered_map<std::string, Speaker> speakerDatabase_;
  int64_t nextSpeakerId_ = 1;
};

}  // namespace sonavek
