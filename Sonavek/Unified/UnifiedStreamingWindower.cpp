/*
 * Plans the sample ranges of successive streaming windows from the growing sample count. Each call
 * moves `consumedSamples` to the new window's end. Once a final window is planned,
 * `finalFlushEmitted` makes every later call return nothing; `decodedFrames` is not read or
 * changed here.
 */
#include "Sonavek/Unified/UnifiedStreamingWindower.hpp"

#include <algorithm>

namespace sonavek {

std::optional<UnifiedStreamingWindower::Plan> UnifiedStreamingWindower::nextWindow(int64_t totalSamples,
                                                                                  bool isFinal) {
  if (finalFlushEmitted) return std::nullopt;
  // The first window also waits for the right context. With a chunk of 1600 and right context of
  // 800, for example, windows end at 2400, 4000, 5600 and so on.
  const int64_t needed = config.chunkSamples() + (consumedSamples == 0 ? config.rightSamples() : 0);
  const int64_t target = consumedSamples + needed;
  int64_t end = 0;
  if (totalSamples >= target) {
    end = target;
  } else if (!isFinal) {
    return std::nullopt;
  } else if (consumedSamples < totalSamples || (consumedSamples == totalSamples && totalSamples > 0)) {
    // The frames held back as right context are decoded by a window with the
    // same end as the last one.
    end = totalSamples;
  } else {
    // Reached when the stream is final and nothing is left to plan, for instance an empty stream
    // (0 samples, nothing consumed).
    return std::nullopt;
  }
  // With isFinal, a call that still fills a whole chunk is not final, so flushing a long remainder
  // can take several calls.
  const bool isFinalWindow = isFinal && end >= totalSamples;
  if (isFinalWindow) finalFlushEmitted = true;
  int64_t start = std::max<int64_t>(0, end - config.windowSamples());
  // Rounds the start up to a frame boundary. With frameSamples 160 and start 1000, rem is 40 and
  // start becomes 1120, so the window may be shorter than windowSamples.
  if (const int64_t rem = start % config.frameSamples; rem != 0) start += config.frameSamples - rem;
  consumedSamples = end;
  return Plan{start, end, start / config.frameSamples, isFinalWindow ? 0 : config.rightFrames};
}

}  // namespace sonavek
