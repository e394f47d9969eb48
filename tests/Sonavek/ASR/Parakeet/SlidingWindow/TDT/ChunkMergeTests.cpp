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
