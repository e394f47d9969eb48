#pragma once

#include "Platform/Core/UUID.hpp"

#include <compare>
#include <cstdint>
#include <string>

namespace sonavek {

/// One stretch of speech of one speaker slot, in prediction frames
/// [`startFrame`, `endFrame`). Equality and order look at the frames and the
/// slot only: start, then end, then slot.
struct DiarizerSegment {
  /// Stores the values with a fresh random id.
  DiarizerSegment(int64_t speakerIndex, int64_t startFrame, int64_t endFrame, bool finalized,
                  float frameDurationSeconds, float activity);
  /// Times in seconds, each turned into a frame by the seconds-to-frames rule.
  static DiarizerSegment fromTimes(int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                   float frameDurationSeconds, float activity);

  const platform::UUID& id() const { return id_; }
  float frameDurationSeconds() const { return frameDurationSeconds_; }

  int64_t speakerIndex;
  int64_t startFrame;
  int64_t endFrame;
  bool isFinalized;
  /// Mean activity score of the segment's active frames.
  float activity;

  int64_t length() const { return endFrame - startFrame; }
  float duration() const { return frameDurationSeconds_ * static_cast<float>(length()); }
  float startTime() const { return frameDurationSeconds_ * static_cast<float>(startFrame); }
  float endTime() const { return frameDurationSeconds_ * static_cast<float>(endFrame); }
  /// "Speaker " and the slot in decimal.
  std::string speakerLabel() const;

  /// Inclusive: segments that merely touch overlap.
  bool overlaps(const DiarizerSegment& other) const;
  /// Takes the other segment in: the length-weighted mean activity, then the
  /// smaller start and the larger end. Identity, slot and kind stay.
  void absorb(const DiarizerSegment& other);
  /// Grow only: the end becomes the larger of itself and the frame.
  void extendEnd(int64_t toFrame);
  /// Grow only: the start becomes the smaller of itself and the frame.
  void extendStart(int64_t toFrame);

  friend bool operator==(const DiarizerSegment& a, const DiarizerSegment& b) {
    return a.startFrame == b.startFrame && a.endFrame == b.endFrame && a.speakerIndex == b.speakerIndex;
  }
  friend std::strong_ordering operator<=>(const DiarizerSegment& a, const DiarizerSegment& b) {
    if (auto c = a.startFrame <=> b.startFrame; c != 0) return c;
    if (auto c = a.endFrame <=> b.endFrame; c != 0) return c;
    return a.speakerIndex <=> b.speakerIndex;
  }

 private:
  platform::UUID id_;
  float frameDurationSeconds_;
};

}  // namespace sonavek
