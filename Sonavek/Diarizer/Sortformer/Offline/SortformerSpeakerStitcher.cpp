/*
 * Aligns a window's speaker columns to the global ones by scoring every permutation against the
 * frames both cover. Products of the two probability matrices, summed over frames, fill an n × n
 * agreement table. A depth-first search over all n! permutations then keeps the highest total. The
 * winning permutation is inverted into a window-to-global mapping.
 */
#include "Sonavek/Diarizer/Sortformer/Offline/SortformerSpeakerStitcher.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

namespace sonavek::SortformerSpeakerStitcher {

namespace {
// Holds a reference to the agreement table, so it must not outlive it.
struct PermutationSearch {
  const std::vector<float>& agreement;  // [g][w], numSpeakers × numSpeakers
  size_t n;
  std::vector<size_t> permutation;  // position g holds window column π(g)
  std::vector<size_t> best;
  float bestScore = std::numeric_limits<float>::lowest();

  // Position d keeps its element first, then takes each later element in
  // turn, so the identity is tried first and wins every tie.
  void search(size_t d) {
    if (d == n) {
      float score = 0;
      // A full permutation scores the sum of agreement[g][π(g)]; with 4 speakers the search scores
      // 24 permutations.
      for (size_t g = 0; g < n; ++g) score += agreement[g * n + permutation[g]];
      if (score > bestScore) {
        bestScore = score;
        best = permutation;
      }
      return;
    }
    for (size_t k = d; k < n; ++k) {
      std::swap(permutation[d], permutation[k]);
      search(d + 1);
      std::swap(permutation[d], permutation[k]);
    }
  }
};
}  // namespace

std::vector<int64_t> alignment(std::span<const float> global, std::span<const float> window, int64_t frames,
                               int64_t numSpeakers) {
  std::vector<int64_t> mapping(static_cast<size_t>(std::max<int64_t>(0, numSpeakers)));
  std::iota(mapping.begin(), mapping.end(), int64_t{0});
  if (frames <= 0 || numSpeakers <= 0) return mapping;
  const auto n = static_cast<size_t>(numSpeakers);
  const auto f = static_cast<size_t>(frames);
  // Guards f × n against size_t overflow before it is used as a length.
  if (f > std::numeric_limits<size_t>::max() / n) return mapping;
  if (global.size() < f * n || window.size() < f * n) return mapping;

  std::vector<float> agreement(n * n, 0.0f);
  for (size_t i = 0; i < f; ++i)
    for (size_t g = 0; g < n; ++g)
      for (size_t w = 0; w < n; ++w) agreement[g * n + w] += global[i * n + g] * window[i * n + w];

  PermutationSearch search{agreement, n, {}, {}};
  search.permutation.resize(n);
  std::iota(search.permutation.begin(), search.permutation.end(), size_t{0});
  search.best = search.permutation;
  search.search(0);
  // Inverts best (global to window) into mapping (window to global). For example, best = {1, 0, 2}
  // gives mapping[1] = 0, mapping[0] = 1 and mapping[2] = 2.
  for (size_t g = 0; g < n; ++g) mapping[search.best[g]] = static_cast<int64_t>(g);
  return mapping;
}

}  // namespace sonavek::SortformerSpeakerStitcher
