/*
 * Turns optional exact, minimum and maximum speaker counts into bounds that fit the number of
 * embeddings, and logs the result. An exact count sets both bounds. Both bounds are then clamped
 * into [1, numEmbeddings], or set to 1 when there are no embeddings. A crossed pair is repaired by
 * lowering the minimum.
 */
#include "Sonavek/Diarizer/Clustering/SpeakerCountConstraints.hpp"

#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <algorithm>
#include <string>

namespace sonavek {

namespace {

const AppLogger& constraintsLogger() {
  static const AppLogger logger("SpeakerCountConstraints");
  return logger;
}

}  // namespace

SpeakerCountConstraints SpeakerCountConstraints::resolve(int64_t numEmbeddings, std::optional<int64_t> numSpeakers,
                                                         std::optional<int64_t> minSpeakers,
                                                         std::optional<int64_t> maxSpeakers) {
  int64_t upper = numSpeakers ? *numSpeakers : maxSpeakers ? *maxSpeakers : numEmbeddings;
  int64_t lower = numSpeakers ? *numSpeakers : minSpeakers ? *minSpeakers : 1;
  // The minimum with numEmbeddings is taken first and the maximum with 1 after, so a numEmbeddings
  // of 0 or less yields 1 for both bounds.
  upper = std::max<int64_t>(std::min(upper, numEmbeddings), 1);
  lower = std::max<int64_t>(std::min(lower, numEmbeddings), 1);
  // Example: N = 5, no exact count, min 4, max 2 gives upper 2 and lower 4, so min drops to 2 and
  // numSpeakers becomes 2.
  if (lower > upper) {
    constraintsLogger().warning("minSpeakers (" + std::to_string(lower) + ") > maxSpeakers (" +
                                std::to_string(upper) + "); clamping minSpeakers to " + std::to_string(upper));
    lower = upper;
  }
  SpeakerCountConstraints result;
  result.minSpeakers = lower;
  result.maxSpeakers = upper;
  // An exact count is reported whenever the bounds meet, even if the caller gave only min and max.
  if (lower == upper) result.numSpeakers = lower;
  constraintsLogger().debug("Resolved constraints: numSpeakers=" +
                            (result.numSpeakers ? std::to_string(*result.numSpeakers) : std::string("nil")) +
                            ", min=" + std::to_string(lower) + ", max=" + std::to_string(upper));
  return result;
}

}  // namespace sonavek
