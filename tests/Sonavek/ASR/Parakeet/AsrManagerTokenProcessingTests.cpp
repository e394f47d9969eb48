#include "Sonavek/ASR/Parakeet/AsrManager.hpp"

#include "Platform/Core/Environment.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace sonavek {
namespace {

class TokenProcessingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Timing expectations below assume the default emission delay, so a value left in the
    // environment would shift every start time.
    platform::env::unset("TDT_EMISSION_DELAY_FRAMES");
    manager.setVocabulary({{1, "\u2581Hel"}, {2, "lo"}, {3, "\u2581world"}, {7883, "."}, {10, "\u2581a"}});
  }
  void TearDown() override { platform::env::unset("TDT_EMISSION_DELAY_FRAMES"); }

  AsrManager manager;
};

// The word-start marker becomes a space, the leading space is trimmed, and unknown id 9999
// contributes nothing.
TEST_F(TokenProcessingTest, TextJoinsPiecesTrimsTheBlankAndSkipsUnknownIds) {
  EXPECT_EQ(manager.convertTokensToText({}), "");
  EXPECT_EQ(manager.convertTokensToText({1, 2, 3}), "Hello world");
  EXPECT_EQ(manager.convertTokensToText({1, 9999, 2, 3}), "Hello world");
}

// A doubled marker still yields just "a". A trailing no-break space and tab are trimmed, but a
// trailing newline is kept.
TEST_F(TokenProcessingTest, TextKeepsLineBreaksButTrimsSpaceSeparators) {
  manager.setVocabulary({{1, "\u2581\u2581a"}, {2, "\n"}, {3, "\u00A0"}, {4, "\t"}});
  EXPECT_EQ(manager.convertTokensToText({1, 3, 4}), "a");
  EXPECT_EQ(manager.convertTokensToText({1, 2}), "a\n");
}

struct Interval {
  double start, end;
};

// Compares start and end times to 1e-9 and reports the index of the first token that differs.
void expectIntervals(const std::vector<TokenTiming>& timings, const std::vector<Interval>& expected) {
  ASSERT_EQ(timings.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(timings[i].startTime, expected[i].start, 1e-9) << "token " << i;
    EXPECT_NEAR(timings[i].endTime, expected[i].end, 1e-9) << "token " << i;
  }
}

// Frames are 0.08 s and the default delay moves starts one frame earlier: frame 5 starts at 4 ×
// 0.08 = 0.32, frame 9 at 0.64, frame 20 at 1.52. Each token ends where the next starts, and the
// last one ends one frame after its start (1.60).
TEST_F(TokenProcessingTest, TimingsWithoutDurationsRunToTheNextToken) {
  const auto t = manager.createTokenTimings({1, 2, 3}, {5, 9, 20}, {0.9f, 0.8f, 1.0f}, {});
  expectIntervals(t, {{0.32, 0.64}, {0.64, 1.52}, {1.52, 1.60}});
  EXPECT_EQ(t[0].token, " Hel");  // the marker becomes a blank
  EXPECT_EQ(t[1].token, "lo");
  EXPECT_EQ(t[0].tokenId, 1);
  EXPECT_FLOAT_EQ(t[1].confidence, 0.8f);
}

// With durations, an end is start plus duration frames: 0.32 + 2 × 0.08 = 0.48, and 1.52 + 3 ×
// 0.08 = 1.76. The zero duration falls back to the next token's start, 1.52.
TEST_F(TokenProcessingTest, TimingsWithDurationsAndAZeroDuration) {
  const auto t = manager.createTokenTimings({1, 2, 3}, {5, 9, 20}, {0.9f, 0.8f, 1.0f}, {2, 0, 3});
  expectIntervals(t, {{0.32, 0.48}, {0.64, 1.52}, {1.52, 1.76}});
}

// For frame 5: "0" gives 0.40 with no shift, and "-2" gives (5 + 2) × 0.08 = 0.56. "abc", "+1" and
// the empty string all give 0.32, the same as the unset default.
TEST_F(TokenProcessingTest, EmissionDelaySetting) {
  struct Case {
    const char* value;
    double startOfFrame5;
  };
  for (const Case& c : {Case{"0", 0.40}, Case{"abc", 0.32}, Case{"-2", 0.56}, Case{"+1", 0.32}, Case{"", 0.32}}) {
    platform::env::set("TDT_EMISSION_DELAY_FRAMES", c.value);
    const auto t = manager.createTokenTimings({1}, {5}, {0.9f}, {});
    ASSERT_EQ(t.size(), 1u);
    EXPECT_NEAR(t[0].startTime, c.startOfFrame5, 1e-9) << "delay " << c.value;
  }
}

// Covers clamping, stable ordering of equal frames, rejection of mismatched list lengths, fallback
// names for unknown ids, and sorting.
TEST_F(TokenProcessingTest, TimingEdgeCases) {
  // Frame 0 never starts before 0.
  EXPECT_EQ(manager.createTokenTimings({1}, {0}, {0.9f}, {})[0].startTime, 0.0);
  // Equal timestamps keep their order; the first ends one frame later.
  const auto same = manager.createTokenTimings({2, 1}, {5, 5}, {0.9f, 0.9f}, {});
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[0].tokenId, 2);
  EXPECT_NEAR(same[0].endTime, 0.40, 1e-9);
  // Mismatched lengths give nothing.
  EXPECT_TRUE(manager.createTokenTimings({1, 2, 3}, {5, 9}, {0.9f, 0.9f, 0.9f}, {}).empty());
  // Unknown ids are named by number.
  EXPECT_EQ(manager.createTokenTimings({9999}, {5}, {0.9f}, {})[0].token, "token_9999");
  // Unsorted timestamps are sorted.
  const auto sorted = manager.createTokenTimings({3, 1}, {20, 5}, {0.9f, 0.9f}, {});
  EXPECT_EQ(sorted[0].tokenId, 1);
}

TEST_F(TokenProcessingTest, Confidence) {
  // A true second argument gives 0.1 regardless of the values.
  EXPECT_FLOAT_EQ(manager.calculateConfidence(3, true, {0.9f, 0.8f, 1.0f}), 0.1f);
  // Otherwise the values are averaged: (0.9 + 0.8 + 1.0) / 3 = 0.9. A mean of 0.03 is raised to
  // 0.1, and an empty list or a count mismatch gives 0.5.
  EXPECT_NEAR(manager.calculateConfidence(3, false, {0.9f, 0.8f, 1.0f}), 0.9f, 1e-6);
  EXPECT_FLOAT_EQ(manager.calculateConfidence(2, false, {0.02f, 0.04f}), 0.1f);
  EXPECT_FLOAT_EQ(manager.calculateConfidence(2, false, {}), 0.5f);
  EXPECT_FLOAT_EQ(manager.calculateConfidence(3, false, {0.9f}), 0.5f);
}

TEST_F(TokenProcessingTest, DuplicateRemoval) {
  struct Case {
    std::vector<int> previous, current;
    int maxOverlap;
    AsrManager::DuplicateRemoval expected;
  };
  // Each expected value is the tokens kept from current and the count removed. In the bounded
  // case, matching 2, 3 at position 1 removes 9, 2 and 3, keeping only 7.
  const std::vector<Case> cases{
      {{1, 2, 3, 4}, {3, 4, 5}, 10, {{5}, 2}},            // exact suffix-prefix overlap
      {{1, 2, 3, 4}, {9, 2, 3, 7}, 10, {{7}, 3}},         // bounded match at position 1
      {{1, 2}, {2, 5}, 10, {{2, 5}, 0}},                  // a single shared token stays
      {{4, 7883}, {7883, 5, 6}, 10, {{5, 6}, 1}},         // punctuation seam
      {{1, 2, 3, 4}, {3, 4, 5}, 1, {{5}, 2}},             // no exact overlap with 1; bounded match applies
      {{1, 2, 3}, {8, 9}, 10, {{8, 9}, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manager.removeDuplicateTokenSequence(c.previous, c.current, c.maxOverlap), c.expected);
  }
}

}  // namespace
}  // namespace sonavek
