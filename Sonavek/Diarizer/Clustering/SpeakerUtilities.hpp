#pragma once

#include "Sonavek/Diarizer/Clustering/Speaker.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sonavek {

/// The rules by which speaker embeddings are compared, validated and
/// combined, as free functions over plain values. They never throw: a
/// failure is an absent result or a `failure` value with a log line
/// (category "SpeakerUtilities").
namespace SpeakerUtilities {

struct AssignmentConfig {
  float maxDistanceForAssignment;
  float maxDistanceForUpdate;
  float minSpeakerDuration;
  float minSegmentDuration;

  static const AssignmentConfig macOS;
  static const AssignmentConfig iOS;
  /// The `macOS` values.
  static const AssignmentConfig current;
};

struct AssignmentDecision {
  bool shouldAssign;
  bool shouldUpdate;
  float confidence;
  std::string reason;
};

struct SpeakerCreationParams {
  std::string id;
  std::string name;
  float duration;
  std::vector<float> embedding;
  SpeakerDate createdAt;
  SpeakerDate updatedAt;

  /// Without a name: "Speaker <id>".
  SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                        std::vector<float> embedding, SpeakerDate createdAt, SpeakerDate updatedAt);
};

/// `success` with the parameters, or `failure` with the reason.
struct SpeakerCreationResult {
  std::variant<SpeakerCreationParams, std::string> value;

  static SpeakerCreationResult success(SpeakerCreationParams p) { return {std::move(p)}; }
  static SpeakerCreationResult failure(std::string reason) { return {std::move(reason)}; }
  bool isSuccess() const { return value.index() == 0; }
  const SpeakerCreationParams* params() const { return std::get_if<0>(&value); }
  const std::string* reason() const { return std::get_if<1>(&value); }
};

struct SpeakerUpdateResult {
  std::optional<std::vector<float>> updatedMainEmbedding;
  std::vector<RawEmbedding> updatedRawEmbeddings;
  float updatedDuration;
  bool shouldRecalculate;
};

struct ClosestSpeaker {
  std::optional<Speaker> speaker;
  float distance;
};

struct AddedRawEmbedding {
  std::vector<RawEmbedding> updated;
  bool shouldRecalculate;
};

struct RemovedRawEmbedding {
  std::vector<RawEmbedding> updated;
  std::optional<RawEmbedding> removed;
  bool shouldRecalculate;
};

struct MergedSpeakers {
  std::vector<RawEmbedding> mergedRaw;
  float mergedDuration;
  std::optional<std::vector<float>> newMainEmbedding;
};

/// 1 − cosine similarity, in [0, 2] for finite inputs; +∞ for an empty
/// first vector, different lengths or a zero vector.
float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);
/// Non-empty, norm strictly above `minMagnitude`, every element finite.
bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude);
AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);
/// The first candidate at the smallest distance, or (absent, +∞).
ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding, const std::vector<Speaker>& candidates);
SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config);
std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     const std::vector<float>& embedding, const AssignmentConfig& config);
/// Normalised alpha·current + (1 − alpha)·new, both normalised first.
std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current, const std::vector<float>& newEmbedding,
                                                  float alpha);
/// Absent for an invalid embedding, and for a capacity below 1 on an empty
/// history (there is no front entry to make room).
std::optional<AddedRawEmbedding> addRawEmbedding(const std::vector<RawEmbedding>& history, platform::UUID segmentId,
                                                 const std::vector<float>& embedding, SpeakerDate timestamp,
                                                 long maxCapacity);
RemovedRawEmbedding removeRawEmbedding(const std::vector<RawEmbedding>& history, platform::UUID segmentId);
std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(const std::vector<float>& currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            const std::vector<float>& segmentEmbedding,
                                                            platform::UUID segmentId, float alpha,
                                                            float minSegmentDuration);
/// A negative capacity keeps nothing, as capacity 0 does.
MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration, long maxCapacity);
/// The normalised mean of the embeddings with the first one's length.
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);

}  // namespace SpeakerUtilities

}  // namespace sonavek
