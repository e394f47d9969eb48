#include "Sonavek/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include <gtest/gtest.h>

using namespace sonavek;

namespace {

std::vector<ChunkToken> stream(std::initializer_list<std::pair<int, int>> idAndFrame) {
  std::vector<ChunkToken> v;
  for (auto [id, frame] : idAndFrame) v.push_back({id, frame, 0.9f, 1});
  return v;
}

std::vector<int> ids(const std::vector<ChunkToken>& v) {
  std::vector<int> out;
  for (const auto& t : v) out.push_back(t.token);
  return out;
}

const ChunkProcessor merger;

}  // namespace

TEST(ChunkMergeTest, EmptyAndDisjointStreams) {
  const auto x = stream({{1, 10}, {2, 11}});
  EXPECT_EQ(merger.mergeChunks({}, x, std::nullopt, std::nullopt), x);
  EXPECT_EQ(merger.mergeChunks(x, {}, std::nullopt, std::nullopt), x);
  const auto later = stream({{3, 12}, {4, 13}});
  EXPECT_EQ(ids(merger.mergeChunks(x, later, std::nullopt, std::nullopt)), (std::vector<int>{1, 2, 3, 4}));
}

TEST(ChunkMergeTest, IdenticalOverlapIsNotDoubled) {
  const auto left = stream({{1, 100}, {2, 105}, {3, 110}, {4, 115}, {5, 120}});
  const auto right = stream({{3, 110}, {4, 115}, {5, 120}, {6, 125}, {7, 130}});
  EXPECT_EQ(ids(merger.mergeChunks(left, right, std::nullopt, std::nullopt)),
            (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
}

TEST(ChunkMergeTest, EquallyLongRunsPreferTheOneClosestInTime) {
  // A word said four times, six frames apart, across a seam: the left stream
  // ends with the fourth one, the right one starts with the second one, a
  // frame late. The run shifted by one repetition (left 158, 164, 170 against
  // right 165, 171, 177) is as long as the aligned one and found first; the
  // aligned one keeps every repetition.
  const int one = 1;
  const auto left = stream({{7, 140}, {8, 146}, {9, 152}, {one, 158}, {one, 164}, {one, 170}, {one, 176}});
  const auto right = stream({{one, 165}, {one, 171}, {one, 177}, {5, 183}, {6, 189}});
  const auto merged = merger.mergeChunks(left, right, std::nullopt, std::nullopt);
  EXPECT_EQ(ids(merged), (std::vector<int>{7, 8, 9, one, one, one, one, 5, 6}));
  EXPECT_EQ(merged[6].timestamp, 176);

  // The geometry of a seam: words every 6 frames, the later chunk starting
  // at frame S and the earlier one ending 25 frames after it, so it keeps
  // the words that start at least 5 frames before its end; the later chunk's
  // words are 0 or 1 frame late. A run of 2 to 4 repetitions is placed at
  // every position around the seam, for every phase of the words against S.
  for (int phase = 0; phase < 6; ++phase) {
    const int seam = 120 + phase;
    for (int repeats = 2; repeats <= 4; ++repeats) {
      for (int first = 14; first <= 26; ++first) {
        for (int late = 0; late <= 1; ++late) {
          std::vector<ChunkToken> l, r;
          std::vector<int> want;
          for (int w = 0; w < 40; ++w) {
            const int id = (w >= first && w < first + repeats) ? one : 10 + w;
            want.push_back(id);
            if (6 * w + 5 <= seam + 25) l.push_back({id, 6 * w, 0.9f, 1});
            if (6 * w >= seam) r.push_back({id, 6 * w + late, 0.9f, 1});
          }
          EXPECT_EQ(ids(merger.mergeChunks(l, r, std::nullopt, std::nullopt)), want)
              << repeats << " repeats from frame " << 6 * first << ", later chunk from frame " << seam << ", "
              << late << " frame late";
        }
      }
    }
  }

  // Runs that also tie on their distance in time: the first found wins.
  const auto tieLeft = stream({{one, 100}, {one, 106}});
  const auto tieRight = stream({{one, 103}, {2, 120}});
  const auto tie = merger.mergeChunks(tieLeft, tieRight, std::nullopt, std::nullopt);
  EXPECT_EQ(ids(tie), (std::vector<int>{one, 2}));
  EXPECT_EQ(tie[0].timestamp, 100);
}

TEST(ChunkMergeTest, GapsBetweenMatchesPreferTheLongerSide) {
  // Matched pairs 1 and 9 with two left tokens and three right tokens between them.
  const auto left = stream({{1, 100}, {20, 102}, {21, 104}, {9, 106}});
  const auto right = stream({{1, 100}, {30, 101}, {31, 102}, {32, 103}, {9, 106}});
  // Runs of length 1 (< required 2) fall back to the common subsequence.
  EXPECT_EQ(ids(merger.mergeChunks(left, right, std::nullopt, std::nullopt)),
            (std::vector<int>{1, 30, 31, 32, 9}));
  const auto rightEqual = stream({{1, 100}, {30, 102}, {31, 104}, {9, 106}});
  EXPECT_EQ(ids(merger.mergeChunks(left, rightEqual, std::nullopt, std::nullopt)),
            (std::vector<int>{1, 20, 21, 9}));
}

TEST(ChunkMergeTest, MidpointMergeWithAndWithoutWordStarts) {
  // A single right token in the overlap forces the midpoint merge.
  const auto left = stream({{1, 100}, {2, 110}, {3, 120}});
  const auto right = stream({{7, 115}});
  // leftEnd 9.68, rightStart 9.2, mid 9.44: left keeps frames < 118, right from frame ≥ 118.
  EXPECT_EQ(ids(merger.mergeChunks(left, right, std::nullopt, std::nullopt)), (std::vector<int>{1, 2}));

  const auto l2 = stream({{1, 100}, {2, 110}, {3, 118}, {4, 119}, {5, 125}});
  const auto r2 = stream({{13, 118}, {14, 119}, {15, 126}});
  // No common tokens: midpoint at (10.08 + 9.44) / 2 = 9.76 → frame 122.
  EXPECT_EQ(ids(merger.mergeChunks(l2, r2, std::nullopt, std::nullopt)), (std::vector<int>{1, 2, 3, 4, 15}));
  // With word starts {13}: the left side keeps the word in progress to its
  // end (no word start follows); the right side has no word start at or
  // after its cut, so its cut stays.
  const std::unordered_set<int> safe{13};
  EXPECT_EQ(ids(merger.mergeChunks(l2, r2, safe, std::nullopt)), (std::vector<int>{1, 2, 3, 4, 5, 15}));
}

TEST(ChunkMergeTest, CaseVariantsMatchWithinTolerance) {
  const auto left = stream({{1, 100}, {50, 105}, {3, 110}});
  const auto right = stream({{51, 105}, {3, 110}, {4, 115}});
  const std::unordered_map<int, int> variants{{50, 51}, {51, 51}};
  EXPECT_EQ(ids(merger.mergeChunks(left, right, std::nullopt, variants)), (std::vector<int>{1, 50, 3, 4}));
}

TEST(ChunkMergeTest, SpliceSafePiecesAndCaseVariantTables) {
  struct Case {
    std::string piece;
    bool safe;
  } cases[] = {{"\u2581the", true}, {" x", true}, {",", true}, {".", true}, {"ing", false}, {"", false}, {"$%", true}};
  for (const auto& c : cases) EXPECT_EQ(ChunkProcessor::isSpliceSafePiece(c.piece), c.safe) << c.piece;

  const ChunkProcessor::Vocabulary vocab{{5, "The"}, {2, "the"}, {9, "THE"}, {7, "Apple"}, {3, "APPLE"}, {4, "x"}};
  const auto canon = ChunkProcessor::caseVariantCanonicalIds(vocab);
  ASSERT_TRUE(canon);
  EXPECT_EQ(canon->at(5), 2);
  EXPECT_EQ(canon->at(9), 2);
  EXPECT_EQ(canon->at(2), 2);
  EXPECT_EQ(canon->at(7), 3);
  EXPECT_EQ(canon->at(3), 3);
  EXPECT_FALSE(canon->count(4));
  EXPECT_FALSE(ChunkProcessor::caseVariantCanonicalIds({}));
  EXPECT_FALSE(ChunkProcessor::spliceSafeTokenIds({}));
}

TEST(ChunkMergeTest, SeamWordDuplicates) {
  const ChunkProcessor::Vocabulary vocab{{1, "\u2581The"}, {2, "\u2581the"}, {3, "\u2581cat"}, {4, "\u2581It"},
                                         {5, "\u2581ended."}, {6, "\u2581it."}, {7, "\u2581it"}};
  struct Case {
    std::vector<std::pair<int, int>> tokens;
    std::vector<int> expected;
  } cases[] = {
      {{{1, 10}, {2, 12}, {3, 14}}, {2, 3}},                // "The the cat" drops "The"
      {{{2, 10}, {1, 12}, {3, 14}}, {2, 3}},                // "the The cat" drops "The"
      {{{4, 5}, {5, 8}, {1, 10}, {2, 12}, {3, 14}}, {4, 5, 2, 3}},  // "It ended. The the cat"
      {{{6, 10}, {4, 12}}, {6, 4}},                         // "it. It" is kept
      {{{2, 10}, {2, 12}}, {2, 2}},                         // identical repetitions stay
      {{{1, 10}, {2, 36}}, {1, 2}},                         // more than 25 frames apart
  };
  for (const auto& c : cases) {
    std::vector<ChunkToken> tokens;
    for (auto [id, frame] : c.tokens) tokens.push_back({id, frame, 1.0f, 1});
    EXPECT_EQ(ids(merger.collapseSeamWordDuplicates(tokens, vocab)), c.expected);
  }
}
