#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sonavek {

/// One speaker turn, reference or hypothesis, in seconds.
struct DERSpeakerSegment {
  std::string speaker;
  double start = 0;
  double end = 0;

  friend bool operator==(const DERSpeakerSegment&, const DERSpeakerSegment&) = default;
};

/// A diarization error rate with its parts, in speaker-seconds.
struct DERResult {
  /// (confusion + (false alarm + miss)) ÷ reference speech; 0 without
  /// reference speech. A ratio, not clipped.
  double der = 0;
  double confusion = 0;
  double falseAlarm = 0;
  double miss = 0;
  double totalRefSpeech = 0;
  /// Hypothesis label → the reference label it was matched with.
  std::map<std::string, std::string> mapping;
};

/// Frame-based diarization error rate: both sides rasterised on one grid,
/// speakers matched one-to-one to maximise shared frames, reference
/// boundaries optionally excused by a collar, every overlapping speaker
/// counted.
struct DiarizationDER {
  /// `frameStep` and `collar` in seconds. A `frameStep` not above zero, a
  /// negative or NaN collar, or a grid too large to hold (more than 2^30
  /// frame flags, or an infinite end) give the all-zero result with an empty
  /// mapping. The input order decides speaker indices and so the match's
  /// tie-breaks.
  static DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                           double frameStep, double collar);

  DiarizationDER() = delete;

 private:
  friend struct DiarizationDERTestAccess;
  /// One flag a frame: scored, or excused by a reference boundary's collar.
  static std::vector<uint8_t> collarMask(const std::vector<DERSpeakerSegment>& ref, int64_t numFrames,
                                         double frameStep, double collar);
  struct Hungarian {
    /// Minimum-cost assignment of a square matrix stored row by row: the
    /// column of each row. Shortest augmenting paths with potentials; among
    /// equally cheap columns the lowest wins, rows go in order.
    static std::vector<int64_t> solve(const std::vector<int64_t>& costSquare, int64_t n);
  };
};

}  // namespace sonavek
