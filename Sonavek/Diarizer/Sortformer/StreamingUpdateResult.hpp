#pragma once

#include <cstdint>
#include <vector>

namespace sonavek {

/// The predictions one Sortformer state update releases: the chunk core's
/// finalized frames and its right context's tentative frames, frame-major.
struct StreamingUpdateResult {
  std::vector<float> confirmed;
  std::vector<float> tentative;
  int64_t numSpeakers = 0;

  int64_t confirmedFrameCount() const {
    return numSpeakers > 0 ? static_cast<int64_t>(confirmed.size()) / numSpeakers : 0;
  }
  int64_t tentativeFrameCount() const {
    return numSpeakers > 0 ? static_cast<int64_t>(tentative.size()) / numSpeakers : 0;
  }
};

}  // namespace sonavek
