#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

using sonavek::CtcDPAlgorithm;
using Detection = CtcDPAlgorithm::Detection;
using Frames = CtcDPAlgorithm::Frames;

namespace {

constexpr float F = CtcDPAlgorithm::floorValue;
constexpr int W = -1;  // wildcard
constexpr float kDpInf = std::numeric_limits<float>::infinity();

/// The best path score that has just finished the whole keyword at each row,
/// with the (start, end) pairs of every path that reaches it: found by
/// walking every alignment of every start frame.
struct BruteRow {
  std::optional<float> best;
  std::set<std::pair<int, int>> spans;  // of the best paths only
};

std::vector<BruteRow> bruteForce(const Frames& frames, const std::vector<int>& keyword, int blankId) {
  const int T = static_cast<int>(frames.size());
  const int n = static_cast<int>(keyword.size());
  const int S = 2 * n + 1;
  // Expanded symbol at index s: odd = keyword position (s+1)/2, even = blank.
  auto emit = [&](int s, int t) -> std::optional<float> {
    const auto& f = frames[static_cast<size_t>(t)];
    const int width = static_cast<int>(f.size());
    if (s % 2 == 0) return blankId >= 0 && blankId < width ? f[static_cast<size_t>(blankId)] : 0.0f;
    const int id = keyword[static_cast<size_t>((s - 1) / 2)];
    if (id == W) return 0.0f;
    if (id < 0 || id >= width) return std::nullopt;
    return f[static_cast<size_t>(id)];
  };
  auto skipAllowed = [&](int to) {
    if (to % 2 == 0 || to < 3) return false;
    const int a = keyword[static_cast<size_t>((to - 1) / 2)];
    const int b = keyword[static_cast<size_t>((to - 3) / 2)];
    return a != b;  // equal tokens, or two wildcards, need the blank between
  };
  std::vector<BruteRow> rows(static_cast<size_t>(T + 1));
  auto record = [&](int row, float score, int start, int end) {
    BruteRow& r = rows[static_cast<size_t>(row)];
    if (!r.best || score > *r.best) {
      r.best = score;
      r.spans.clear();
    }
    if (score == *r.best) r.spans.insert({start, end});
  };
  // Depth-first over (frame t emitted in state s).
  std::function<void(int, int, float, int, int)> walk = [&](int t, int s, float score, int start, int lastEmit) {
    const auto e = emit(s, t);
    if (!e) return;
    score += *e;
    if (s % 2 == 1) lastEmit = t;
    if (s >= S - 2) record(t + 1, score, start, lastEmit + 1);
    if (t + 1 == T) return;
    walk(t + 1, s, score, start, lastEmit);
    if (s + 1 < S) walk(t + 1, s + 1, score, start, lastEmit);
    if (s + 2 < S && skipAllowed(s + 2)) walk(t + 1, s + 2, score, start, lastEmit);
  };
  for (int a = 0; a < T; ++a) walk(a, 1, 0.0f, a, -1);
  return rows;
}

Frames randomDpFrames(std::mt19937& rng, int T, int V) {
  std::uniform_real_distribution<float> value(-8.0f, 0.0f);
  Frames frames(static_cast<size_t>(T), std::vector<float>(static_cast<size_t>(V)));
  for (auto& f : frames)
    for (auto& v : f) v = value(rng);
  return frames;
}

}  // namespace

TEST(CtcDPAlgorithmTest, TablesAgreeWithEveryAlignmentOnRandomMatrices) {
  std::mt19937 rng(20261212);
  int compared = 0, spansCompared = 0;
  for (int round = 0; round < 400; ++round) {
    const int T = std::uniform_int_distribution<int>(1, 7)(rng);
    const int V = std::uniform_int_distribution<int>(2, 5)(rng);
    const int n = std::uniform_int_distribution<int>(1, 3)(rng);
    const int blankId = std::uniform_int_distribution<int>(0, V)(rng);  // V: outside the frame
    std::vector<int> keyword;
    for (int i = 0; i < n; ++i) {
      const int pick = std::uniform_int_distribution<int>(0, 9)(rng);
      keyword.push_back(pick == 0 ? W : pick == 1 ? V : std::uniform_int_distribution<int>(0, V - 1)(rng));
    }
    const Frames frames = randomDpFrames(rng, T, V);
    const auto tables = CtcDPAlgorithm::fillDPTable(frames, keyword, blankId);
    const auto brute = bruteForce(frames, keyword, blankId);
    ASSERT_EQ(tables.dp.rows, static_cast<size_t>(T + 1));
    ASSERT_EQ(tables.dp.columns, static_cast<size_t>(n + 1));

    const int count = CtcDPAlgorithm::nonWildcardCount(keyword);
    const float c = count == 0 ? 1.0f : static_cast<float>(count);
    std::optional<float> bestNormalised;
    int bestRow = -1;
    for (int r = 0; r <= T; ++r) {
      const auto& b = brute[static_cast<size_t>(r)];
      const float dp = tables.dp(static_cast<size_t>(r), static_cast<size_t>(n));
      if (!b.best) {
        EXPECT_EQ(dp, F) << "round " << round << " row " << r;
        continue;
      }
      ++compared;
      ASSERT_EQ(dp, *b.best) << "round " << round << " row " << r;
      if (b.spans.size() == 1) {
        ++spansCompared;
        const std::pair<int, int> span{tables.backtrack(static_cast<size_t>(r), static_cast<size_t>(n)),
                                       tables.lastMatch(static_cast<size_t>(r), static_cast<size_t>(n))};
        EXPECT_EQ(span, *b.spans.begin()) << "round " << round << " row " << r;
      }
      if (r >= n && (!bestNormalised || *b.best / c >= *bestNormalised)) {
        bestNormalised = *b.best / c;
        bestRow = r;
      }
    }

    // The best occurrence is always among the detections, with its span.
    const auto detections = CtcDPAlgorithm::ctcWordSpotMultiple(frames, keyword, -kDpInf, false, blankId);
    if (T < n) {
      EXPECT_TRUE(detections.empty());
      continue;
    }
    if (!bestNormalised) continue;
    const auto top = std::max_element(detections.begin(), detections.end(),
                                       [](const Detection& a, const Detection& b) { return a.score < b.score; });
    ASSERT_NE(top, detections.end()) << "round " << round;
    EXPECT_EQ(top->score, *bestNormalised) << "round " << round;
    const auto& spans = brute[static_cast<size_t>(bestRow)].spans;
    const bool found = std::any_of(detections.begin(), detections.end(), [&](const Detection& d) {
      return d.score == *bestNormalised && spans.count({d.startFrame, d.endFrame}) > 0;
    });
    EXPECT_TRUE(found) << "round " << round;
    // Detections are peaks, reported in row order, all at or above the minimum.
    const auto strict = CtcDPAlgorithm::ctcWordSpotMultiple(frames, keyword, *bestNormalised, false, blankId);
    ASSERT_EQ(strict.size(), 1u) << "round " << round;
    EXPECT_EQ(strict[0].score, *bestNormalised);
  }
  EXPECT_GT(compared, 500);
  EXPECT_GT(spansCompared, 300);
}

TEST(CtcDPAlgorithmTest, EmptyKeywordOrNoFrames) {
  const Frames frames = {{-1, -2}, {-3, -4}, {-5, -6}};
  EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(frames, {}, -kDpInf, true, 0).empty());
  EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple({}, {1}, -kDpInf, true, 0).empty());

  const auto oneColumn = CtcDPAlgorithm::fillDPTable(frames, {}, 0);
  EXPECT_EQ(oneColumn.dp.rows, 4u);
  EXPECT_EQ(oneColumn.dp.columns, 1u);
  EXPECT_EQ(oneColumn.dp.cells, std::vector<float>(4, 0.0f));
  EXPECT_EQ(oneColumn.backtrack.cells, std::vector<int>(4, 0));

  // No frames: the tables of the state before any frame.
  const auto oneRow = CtcDPAlgorithm::fillDPTable({}, {1, 0}, 0);
  EXPECT_EQ(oneRow.dp.rows, 1u);
  EXPECT_EQ(oneRow.dp.cells, (std::vector<float>{0.0f, F, F}));
  EXPECT_EQ(oneRow.lastMatch.cells, (std::vector<int>{0, 0, 0}));
}

TEST(CtcDPAlgorithmTest, FewerFramesThanKeywordTokensFindNothing) {
  const Frames frames = {{0, 0, 0}, {0, 0, 0}};
  EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(frames, {1, 2, 1}, -kDpInf, false, 0).empty());
  EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(frames, {W, W, W}, -kDpInf, false, 0).empty());
}

TEST(CtcDPAlgorithmTest, TokenOutsideTheFrameIsNeverFound) {
  const Frames frames = {{-1, -1}, {-1, -1}, {-1, -1}};
  const auto tables = CtcDPAlgorithm::fillDPTable(frames, {0, 5}, 1);
  for (size_t r = 0; r < 4; ++r) EXPECT_EQ(tables.dp(r, 2), F) << r;
  EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(frames, {0, 5}, -15.0f, true, 1).empty());
}

TEST(CtcDPAlgorithmTest, BlankOutsideTheFrameIsFree) {
  // Token 0 at frame 0, then a frame that only a blank can cover cheaply.
  const Frames frames = {{-1, -5}, {-9, -9}};
  const auto tables = CtcDPAlgorithm::fillDPTable(frames, {0}, 7);
  EXPECT_EQ(tables.dp(2, 1), -1.0f);  // the blank after the token costs nothing
  EXPECT_EQ(tables.backtrack(2, 1), 0);
  EXPECT_EQ(tables.lastMatch(2, 1), 1);
}

TEST(CtcDPAlgorithmTest, RepeatsNeedABlankBetweenWhileDifferentTokensFollowDirectly) {
  // Token ids: 0 blank, 1 and 2 tokens.
  struct Case {
    const char* what;
    std::vector<int> keyword;
    Frames frames;
    bool reachable;  // in the last row
  } cases[] = {
      {"same token, no blank frame", {2, 2}, {{-9, -9, -1}, {-9, -9, -1}}, false},
      {"same token, blank frame between", {2, 2}, {{-9, -9, -1}, {-1, -9, -9}, {-9, -9, -1}}, true},
      {"different tokens", {1, 2}, {{-9, -1, -9}, {-9, -9, -1}}, true},
      {"two wildcards, no blank frame", {W, W}, {{-9, -9, -9}, {-9, -9, -9}}, false},
      {"two wildcards, blank frame between", {W, W}, {{-9, -9, -9}, {-1, -9, -9}, {-9, -9, -9}}, true},
      {"wildcard then token", {W, 2}, {{-9, -9, -9}, {-9, -9, -1}}, true},
      {"token then wildcard", {2, W}, {{-9, -9, -1}, {-9, -9, -9}}, true},
  };
  for (const auto& c : cases) {
    const auto tables = CtcDPAlgorithm::fillDPTable(c.frames, c.keyword, 0);
    const float last = tables.dp(c.frames.size(), c.keyword.size());
    EXPECT_EQ(last != F, c.reachable) << c.what;
  }
  // A wildcard-only keyword is normalised by 1: W, blank (-1), W scores -1.
  const Frames frames = {{-9, -9, -9}, {-1, -9, -9}, {-9, -9, -9}};
  const auto detections = CtcDPAlgorithm::ctcWordSpotMultiple(frames, {W, W}, -kDpInf, false, 0);
  ASSERT_EQ(detections.size(), 1u);
  EXPECT_EQ(detections[0], (Detection{-1.0f, 0, 3}));
  EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({W, 3, W, 4}), 2);
  EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({W}), 0);
}

TEST(CtcDPAlgorithmTest, TiesPreferStayThenDiagonalThenSkipAndThePositionOverItsBlank) {
  // A wildcard with a free blank: staying (start 0) and entering afresh
  // (start 1) both score 0 at row 2, and the position ties with its blank.
  {
    const auto tables = CtcDPAlgorithm::fillDPTable({{-3, -3}, {-3, -3}}, {W}, 9);
    EXPECT_EQ(tables.dp(2, 1), 0.0f);
    EXPECT_EQ(tables.backtrack(2, 1), 0);  // stay, not the diagonal from the free start
    EXPECT_EQ(tables.lastMatch(2, 1), 2);  // the position (emitted at frame 1), not the blank after it
  }
  // Keyword (1, 2), blank free: at row 3 the token 2 can come from the blank
  // after token 1 (path starting at frame 0) or skip from token 1 (path
  // starting at frame 1); both score -1 before frame 2.
  {
    const Frames frames = {{-50, -1, -50}, {-50, -1, -50}, {-50, -50, -1}};
    const auto tables = CtcDPAlgorithm::fillDPTable(frames, {1, 2}, 9);
    EXPECT_EQ(tables.dp(3, 2), -2.0f);
    EXPECT_EQ(tables.backtrack(3, 2), 0);  // the diagonal, not the skip
    EXPECT_EQ(tables.lastMatch(3, 2), 3);
  }
}

TEST(CtcDPAlgorithmTest, PeaksAtTheEdgesOfTheColumn) {
  // Keyword (1): token 1 gets likelier frame by frame, so the column rises to row T.
  const Frames rising = {{-1, -6, -9}, {-1, -4, -9}, {-1, -2, -9}, {-1, -0.5f, -9}};
  auto d = CtcDPAlgorithm::ctcWordSpotMultiple(rising, {1}, -kDpInf, false, 0);
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.back().endFrame, 4);
  EXPECT_EQ(d.back().score, -0.5f);
  // Token 1 is sure at frame 0, then ever less likely: the peak is row n.
  const Frames falling = {{-9, -0.1f, -9}, {-3, -5, -9}, {-3, -6, -9}, {-3, -7, -9}};
  d = CtcDPAlgorithm::ctcWordSpotMultiple(falling, {1}, -kDpInf, false, 0);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], (Detection{-0.1f, 0, 1}));
  // A minimum above every value finds nothing.
  EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(falling, {1}, 0.0f, false, 0).empty());
}

TEST(CtcDPAlgorithmTest, MergesTouchingDetectionsKeepingTheBetterScoreAndItsStart) {
  // Search seeded random matrices for two detections where the first ends
  // exactly where the second starts; check the merge for both score orders.
  std::mt19937 rng(7);
  bool laterBetter = false, earlierBetter = false;
  for (int round = 0; round < 20000 && !(laterBetter && earlierBetter); ++round) {
    const Frames frames = randomDpFrames(rng, 8, 4);
    const std::vector<int> keyword = {1, 2};
    const auto plain = CtcDPAlgorithm::ctcWordSpotMultiple(frames, keyword, -kDpInf, false, 0);
    if (plain.size() != 2) continue;
    auto sorted = plain;
    std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.startFrame < b.startFrame; });
    const Detection a = sorted[0], b = sorted[1];
    if (a.endFrame != b.startFrame || a.score == b.score) continue;
    const auto merged = CtcDPAlgorithm::ctcWordSpotMultiple(frames, keyword, -kDpInf, true, 0);
    ASSERT_EQ(merged.size(), 1u);
    if (b.score > a.score) {
      laterBetter = true;
      EXPECT_EQ(merged[0], (Detection{b.score, b.startFrame, std::max(a.endFrame, b.endFrame)}));
    } else {
      earlierBetter = true;
      EXPECT_EQ(merged[0], (Detection{a.score, a.startFrame, std::max(a.endFrame, b.endFrame)}));
    }
  }
  EXPECT_TRUE(laterBetter);
  EXPECT_TRUE(earlierBetter);

  // Apart detections stay apart.
  const Frames frames = {{-9, -0.1f, -9}, {-0.1f, -9, -9}, {-0.1f, -9, -9}, {-9, -0.1f, -9}};
  const auto apart = CtcDPAlgorithm::ctcWordSpotMultiple(frames, {1}, -kDpInf, true, 0);
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_EQ(apart[0].startFrame, 0);
  EXPECT_EQ(apart[1].startFrame, 3);
}
