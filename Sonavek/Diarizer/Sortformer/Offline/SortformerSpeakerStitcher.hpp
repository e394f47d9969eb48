#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonavek {

/// Matches the speaker columns of a window diarized on its own to the
/// columns gathered so far, from the frames both cover: the permutation of
/// the window's columns that agrees most with the gathered probabilities.
namespace SortformerSpeakerStitcher {

/// `global` and `window` are the overlap's frames (frame-major,
/// `numSpeakers` a frame). `mapping[w]` is the global column of window column
/// w. The identity when there is nothing to compare (no frames, no columns,
/// or arrays shorter than `frames` × `numSpeakers`) and among equally good
/// permutations. The search is exhaustive: meant for a handful of columns.
std::vector<int64_t> alignment(std::span<const float> global, std::span<const float> window, int64_t frames,
                               int64_t numSpeakers);

}  // namespace SortformerSpeakerStitcher

}  // namespace sonavek
