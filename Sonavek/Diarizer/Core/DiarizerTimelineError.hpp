#pragma once

#include "Platform/Core/Error.hpp"

#include <cstdint>
#include <string>

namespace sonavek {

/// A prediction list whose length is not a whole multiple of the timeline's
/// speaker-slot count (or a timeline without slots, which takes no list).
class DiarizerTimelineError : public platform::Error {
 public:
  enum class Case { misalignedFinalizedPredictions, misalignedTentativePredictions };

  static DiarizerTimelineError misalignedFinalizedPredictions(int64_t length, int64_t numSpeakers);
  static DiarizerTimelineError misalignedTentativePredictions(int64_t length, int64_t numSpeakers);

  Case errorCase() const { return case_; }
  /// The offending list's length.
  int64_t length() const { return length_; }
  int64_t numSpeakers() const { return numSpeakers_; }
  std::string errorDescription() const { return message(); }

 private:
  DiarizerTimelineError(Case c, int64_t length, int64_t numSpeakers);
  Case case_;
  int64_t length_;
  int64_t numSpeakers_;
};

}  // namespace sonavek
