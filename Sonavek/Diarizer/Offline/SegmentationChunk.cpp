/*
 * Flattens nested per-window speaker weights into one float block, zero-padded to a fixed slot
 * count, with a running table of window starts.
 */
#include "Sonavek/Diarizer/Offline/SegmentationChunk.hpp"

namespace sonavek {

PackedSpeakerWeights PackedSpeakerWeights::pack(const std::vector<std::vector<std::vector<float>>>& windows) {
  size_t widest = 0;
  for (const auto& window : windows) {
    for (const auto& row : window) widest = std::max(widest, row.size());
  }
  // Sizing slots by the widest row means pack never drops a weight.
  PackedSpeakerWeights packed(static_cast<int64_t>(widest));
  for (const auto& window : windows) packed.appendWindow(window);
  return packed;
}

void PackedSpeakerWeights::appendWindow(const std::vector<std::vector<float>>& frames) {
  const auto width = static_cast<size_t>(slots_);
  for (const auto& row : frames) {
    const size_t n = std::min(row.size(), width);
    values_.insert(values_.end(), row.begin(), row.begin() + static_cast<std::ptrdiff_t>(n));
    values_.insert(values_.end(), width - n, 0.0f);
  }
  // windowStarts_ begins as {0}, so back() exists; {0, 3} plus 4 frames gives {0, 3, 7}.
  windowStarts_.push_back(windowStarts_.back() + static_cast<int64_t>(frames.size()));
}

}  // namespace sonavek
