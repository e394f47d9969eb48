/*
 * Builds the timeline's misaligned-prediction errors. Each error keeps its case, the offending
 * list length and the slot count, and hands the platform error a case name, a readable message and
 * both numbers as diagnostic values.
 */
#include "Sonavek/Diarizer/Core/DiarizerTimelineError.hpp"

namespace sonavek {

namespace {
// Example: finalized, length 7, 4 slots gives "The number of finalized predictions (7) isn't a
// multiple of the speaker count (4)."
std::string timelineErrorText(DiarizerTimelineError::Case c, int64_t length, int64_t numSpeakers) {
  const char* which = c == DiarizerTimelineError::Case::misalignedFinalizedPredictions ? "finalized" : "tentative";
  std::string text = "The number of ";
  text.append(which).append(" predictions (").append(std::to_string(length)).append(") isn't a ");
  text.append("multiple of the speaker count (").append(std::to_string(numSpeakers)).append(").");
  return text;
}
// The case name is spelled like the matching factory function.
const char* timelineErrorCaseName(DiarizerTimelineError::Case c) {
  return c == DiarizerTimelineError::Case::misalignedFinalizedPredictions ? "misalignedFinalizedPredictions"
                                                                          : "misalignedTentativePredictions";
}
}  // namespace

// Both counts are widened to long long for the diagnostic values.
DiarizerTimelineError::DiarizerTimelineError(Case c, int64_t length, int64_t numSpeakers)
    : platform::Error(timelineErrorCaseName(c), timelineErrorText(c, length, numSpeakers),
                      {platform::diag::value(static_cast<long long>(length)),
                       platform::diag::value(static_cast<long long>(numSpeakers))}),
      case_(c),
      length_(length),
      numSpeakers_(numSpeakers) {}

DiarizerTimelineError DiarizerTimelineError::misalignedFinalizedPredictions(int64_t length, int64_t numSpeakers) {
  return DiarizerTimelineError(Case::misalignedFinalizedPredictions, length, numSpeakers);
}

DiarizerTimelineError DiarizerTimelineError::misalignedTentativePredictions(int64_t length, int64_t numSpeakers) {
  return DiarizerTimelineError(Case::misalignedTentativePredictions, length, numSpeakers);
}

}  // namespace sonavek
