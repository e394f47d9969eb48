#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace testsupport {

/// One tone found in audio: which frequency of the table, when it starts,
/// how long it lasts (seconds) and its amplitude (a full-scale sine is 1).
struct DetectedTone {
  size_t index;
  double start;
  double length;
  double level;
};

struct ToneDetectorOptions {
  double windowSeconds = 0.04;
  double hopSeconds = 0.01;
  /// Windows whose strongest table tone is weaker than this are silence.
  double minLevel = 0.02;
  /// Runs of fewer windows are dropped (the blur where two tones meet).
  size_t minWindows = 3;
};

/// Turns samples at any rate back into the sequence of tones they hold: in
/// Hann windows, the amplitude at each table frequency; the strongest one
/// names the window; runs of windows naming the same frequency are one tone,
/// its level their median amplitude.
std::vector<DetectedTone> detectTones(std::span<const float> samples, double sampleRate,
                                      const std::vector<double>& frequencies, const ToneDetectorOptions& options = {});

}  // namespace testsupport
