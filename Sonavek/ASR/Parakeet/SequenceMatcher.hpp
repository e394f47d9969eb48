#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace sonavek {

/// One aligned run of two sequences.
struct SequenceMatch {
  int64_t leftStartIndex = 0;
  int64_t rightStartIndex = 0;
  int64_t length = 0;
  bool operator==(const SequenceMatch&) const = default;
};

/// Pure searches for where two token sequences line up around a seam. The
/// matcher is called as matcher(elementOfFirst, elementOfSecond).
namespace SequenceMatcher {

/// The longest overlap (at least 2, at most `maxOverlap`) of the end of
/// `previous` with the start of `current`.
template <typename L, typename R, typename Matcher>
std::optional<SequenceMatch> findSuffixPrefixMatch(const std::vector<L>& previous, const std::vector<R>& current,
                                                   int64_t maxOverlap, Matcher&& matcher) {
  const int64_t p = static_cast<int64_t>(previous.size());
  const int64_t c = static_cast<int64_t>(current.size());
  if (std::min(p, maxOverlap) < 2 || std::min(c, maxOverlap) < 2) return std::nullopt;
  for (int64_t len = std::min({p, c, maxOverlap}); len >= 2; --len) {
    bool all = true;
    for (int64_t k = 0; k < len && all; ++k) all = matcher(previous[p - len + k], current[k]);
    if (all) return SequenceMatch{p - len, 0, len};
  }
  return std::nullopt;
}

/// The longest run (at least 2) lying within the last `maxSearchLength`
/// elements of `previous` that also starts within the first
/// `boundarySearchFrames` positions of `current`; ties go to the earliest
/// left start, then the earliest right start.
template <typename L, typename R, typename Matcher>
std::optional<SequenceMatch> findBoundedSubstringMatch(const std::vector<L>& previous, const std::vector<R>& current,
                                                       int64_t maxSearchLength, int64_t boundarySearchFrames,
                                                       Matcher&& matcher) {
  const int64_t p = static_cast<int64_t>(previous.size());
  const int64_t c = static_cast<int64_t>(current.size());
  if (p < 2 || c < 2 || maxSearchLength < 2 || boundarySearchFrames < 1) return std::nullopt;
  const int64_t window = std::max<int64_t>(0, p - maxSearchLength);
  for (int64_t len = std::min(c, maxSearchLength); len >= 2; --len) {
    if (window > p - len) continue;
    for (int64_t i = window; i <= p - len; ++i) {
      const int64_t rightLimit = std::min(c - len + 1, boundarySearchFrames);
      for (int64_t j = 0; j < rightLimit; ++j) {
        bool all = true;
        for (int64_t k = 0; k < len && all; ++k) all = matcher(previous[i + k], current[j + k]);
        if (all) return SequenceMatch{i, j, len};
      }
    }
  }
  return std::nullopt;
}

/// A longest common subsequence under the matcher, as pairs of length 1 in
/// increasing index order; empty when either side is empty or nothing matches.
template <typename L, typename R, typename Matcher>
std::vector<SequenceMatch> findLongestCommonSubsequence(const std::vector<L>& left, const std::vector<R>& right,
                                                        Matcher&& matcher) {
  const size_t m = left.size();
  const size_t n = right.size();
  if (m == 0 || n == 0) return {};
  std::vector<int32_t> table((m + 1) * (n + 1), 0);
  const auto at = [&](size_t i, size_t j) -> int32_t& { return table[i * (n + 1) + j]; };
  for (size_t i = 1; i <= m; ++i) {
    for (size_t j = 1; j <= n; ++j) {
      at(i, j) = matcher(left[i - 1], right[j - 1]) ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));
    }
  }
  std::vector<SequenceMatch> matches;
  size_t i = m, j = n;
  while (i > 0 && j > 0) {
    if (matcher(left[i - 1], right[j - 1])) {
      matches.push_back({static_cast<int64_t>(i - 1), static_cast<int64_t>(j - 1), 1});
      --i;
      --j;
    } else if (at(i - 1, j) > at(i, j - 1)) {
      --i;
    } else {
      --j;
    }
  }
  std::reverse(matches.begin(), matches.end());
  return matches;
}

}  // namespace SequenceMatcher

}  // namespace sonavek
