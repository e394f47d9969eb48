#pragma once

#include <cstdint>
#include <optional>

namespace sonavek {

/// A caller's speaker-count wishes resolved into one consistent pair of
/// bounds for a given number of embeddings: 1 ≤ min ≤ max ≤ max(N, 1), and
/// an exact count exactly when the bounds are equal.
struct SpeakerCountConstraints {
  std::optional<int64_t> numSpeakers;
  int64_t minSpeakers = 1;
  int64_t maxSpeakers = 1;

  /// Never fails: counts at or below zero become 1, counts above N become N,
  /// crossed bounds are repaired with a warning.
  static SpeakerCountConstraints resolve(int64_t numEmbeddings, std::optional<int64_t> numSpeakers,
                                         std::optional<int64_t> minSpeakers, std::optional<int64_t> maxSpeakers);

  bool operator==(const SpeakerCountConstraints&) const = default;
};

}  // namespace sonavek
