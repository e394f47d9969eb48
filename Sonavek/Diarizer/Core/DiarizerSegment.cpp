/*
 * Builds, compares and merges frame-based speaker segments. fromTimes converts seconds to frames
 * through the timeline config's rule, and absorb and the extend helpers only ever grow a segment's
 * frame range.
 */
#include "Sonavek/Diarizer/Core/DiarizerSegment.hpp"

#include "Sonavek/Diarizer/Core/DiarizerTimelineConfig.hpp"

#include <algorithm>

namespace sonavek {

DiarizerSegment::DiarizerSegment(int64_t speakerIndex, int64_t startFrame, int64_t endFrame, bool finalized,
                                 float frameDurationSeconds, float activity)
    : speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(finalized),
      activity(activity),
      id_(platform::UUID::random()),
      frameDurationSeconds_(frameDurationSeconds) {}

DiarizerSegment DiarizerSegment::fromTimes(int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
  return DiarizerSegment(speakerIndex, diarizerSecondsToFrames(startTime, frameDurationSeconds),
                         diarizerSecondsToFrames(endTime, frameDurationSeconds), finalized, frameDurationSeconds,
                         activity);
}

std::string DiarizerSegment::speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

bool DiarizerSegment::overlaps(const DiarizerSegment& other) const {
  // Example: [0, 5) and [5, 8) overlap, since 8 >= 0 and 5 >= 5.
  return other.endFrame >= startFrame && endFrame >= other.startFrame;
}

void DiarizerSegment::absorb(const DiarizerSegment& other) {
  const float ownLength = static_cast<float>(length());
  const float otherLength = static_cast<float>(other.length());
  const float total = ownLength + otherLength;
  // The lengths are read before the frames change. Example: own length 4 at 0.5 and other length 6
  // at 1.0 give (2 + 6) / 10 = 0.8; two empty segments give 0 instead of dividing by zero.
  activity = total > 0 ? (activity * ownLength + other.activity * otherLength) / total : 0.0f;
  startFrame = std::min(startFrame, other.startFrame);
  endFrame = std::max(endFrame, other.endFrame);
}

// Never shrinks: a frame before the current end leaves the segment unchanged.
void DiarizerSegment::extendEnd(int64_t toFrame) { endFrame = std::max(endFrame, toFrame); }
void DiarizerSegment::extendStart(int64_t toFrame) { startFrame = std::min(startFrame, toFrame); }

}  // namespace sonavek
