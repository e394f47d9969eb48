/*
 * Checks that SortformerSpeakerStitcher::alignment recovers how a window's four probability
 * columns map onto a global sequence's columns. The synthetic frames give each column a high value
 * only in its own quarter of the time, so every column has a distinct profile. The tests apply
 * known column permutations to those frames, once exactly and once over all 24 orders with noise
 * added. The expected mapping is then the permutation itself. A last test feeds zero scores, short
 * or empty arrays and non-positive counts, which give the identity or, with no columns, an empty
 * mapping.
 */
#include "Sonavek/Diarizer/Sortformer/Offline/SortformerSpeakerStitcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace sonavek {
namespace {

// `frames` frames of 4 columns where column s speaks in its own stretch.
std::vector<float> stretches(int frames) {
  std::vector<float> out(static_cast<size_t>(frames) * 4, 0.05f);
  // Integer division i * 4 / frames picks the active column by quarter: with 40 frames, frames 0–9
  // light column 0, frames 10–19 column 1, and so on. That column gets 0.9 and the other three
  // keep 0.05.
  for (int i = 0; i < frames; ++i) out[static_cast<size_t>(i * 4 + (i * 4 / frames))] = 0.9f;
  return out;
}

// The same frames with window column w holding global column columnOf[w].
std::vector<float> permuted(const std::vector<float>& global, const std::vector<int>& columnOf) {
  std::vector<float> out(global.size());
  // Window column w copies global column columnOf[w], so a correct alignment returns columnOf
  // itself as the window-to-global mapping.
  for (size_t i = 0; i < global.size() / 4; ++i)
    for (size_t w = 0; w < 4; ++w) out[i * 4 + w] = global[i * 4 + static_cast<size_t>(columnOf[w])];
  return out;
}

TEST(SortformerSpeakerStitcher, FindsTheColumnsOfTheWindow) {
  const auto global = stretches(40);
  struct Case {
    const char* name;
    std::vector<int> columnOf;
  };
  const Case cases[] = {
      {"identical", {0, 1, 2, 3}},
      {"0 and 1 swapped", {1, 0, 2, 3}},
      {"rotated", {3, 0, 1, 2}},
      {"reversed", {3, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    const auto mapping = SortformerSpeakerStitcher::alignment(global, permuted(global, c.columnOf), 40, 4);
    EXPECT_EQ(mapping, std::vector<int64_t>(c.columnOf.begin(), c.columnOf.end())) << c.name;
  }
}

TEST(SortformerSpeakerStitcher, EveryPermutationIsFoundOnRandomOverlaps) {
  // The fixed seed keeps the noise repeatable. Noise of at most 0.1 lifts the 0.05 background to
  // at most 0.15, still far below the 0.9 stretches.
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> noise(0.0f, 0.1f);
  std::vector<int> columnOf = {0, 1, 2, 3};
  // Starting from the sorted order, the do/while with next_permutation visits all 24 orders, the
  // identity among them.
  do {
    auto global = stretches(24);
    for (float& v : global) v += noise(rng);
    const auto mapping = SortformerSpeakerStitcher::alignment(global, permuted(global, columnOf), 24, 4);
    EXPECT_EQ(mapping, std::vector<int64_t>(columnOf.begin(), columnOf.end()));
  } while (std::next_permutation(columnOf.begin(), columnOf.end()));
}

TEST(SortformerSpeakerStitcher, NothingToCompareGivesTheIdentity) {
  const std::vector<int64_t> identity = {0, 1, 2, 3};
  const auto global = stretches(8);
  const auto swapped = permuted(global, {1, 0, 2, 3});
  const std::vector<float> zeros(32, 0.0f);
  EXPECT_EQ(SortformerSpeakerStitcher::alignment(zeros, zeros, 8, 4), identity);  // every score 0: the first
  // Nine frames of four columns need 36 values, but each array holds only 32.
  EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, swapped, 9, 4), identity);  // too few values
  EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, swapped, 0, 4), identity);
  EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, swapped, -3, 4), identity);
  EXPECT_TRUE(SortformerSpeakerStitcher::alignment(global, swapped, 8, 0).empty());
  // An empty window array has nothing to compare, so the mapping falls back to the identity.
  EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, {}, 8, 4), identity);
  // A prefix of longer arrays is enough.
  EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, swapped, 4, 4), (std::vector<int64_t>{1, 0, 2, 3}));
}

}  // namespace
}  // namespace sonavek
