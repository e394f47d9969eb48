/*
 * Decides, for each level reading, whether the current chunk ends, based on the elapsed time, the
 * target length and the silence settings.
 */
#include "ParlowenHotkeyCore/StreamingCapturePolicy.hpp"

namespace parlowen {

bool StreamingChunkPolicy::shouldCloseChunk(double elapsedSeconds, double targetSeconds,
                                            bool silenceChunkingEnabled, double minSeconds,
                                            double maxSeconds, double silenceLookaroundSeconds,
                                            double normalizedLevel, double silenceLevelThreshold) {
  if (!silenceChunkingEnabled) return elapsedSeconds >= targetSeconds;
  if (elapsedSeconds >= maxSeconds) return true;
  double windowStart = targetSeconds - silenceLookaroundSeconds;
  if (windowStart < minSeconds) windowStart = minSeconds;
  // For example, with target 4, look-around 1.5 and minimum 2, the window opens at 2.5 s. A level
  // of 0.05 against a threshold of 0.08 at 3 s closes the chunk, while louder input waits until
  // the 5 s maximum.
  return elapsedSeconds >= windowStart && normalizedLevel <= silenceLevelThreshold;
}

}  // namespace parlowen
