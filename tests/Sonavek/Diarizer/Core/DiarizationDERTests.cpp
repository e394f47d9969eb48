#include "Sonavek/Diarizer/Core/DiarizationDER.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace sonavek {
// Reaches the private steps of the score.
struct DiarizationDERTestAccess {
  static std::vector<int64_t> solve(const std::vector<int64_t>& cost, int64_t n) {
    return DiarizationDER::Hungarian::solve(cost, n);
  }
  static std::vector<uint8_t> collarMask(const std::vector<DERSpeakerSegment>& ref, int64_t numFrames,
                                         double frameStep, double collar) {
    return DiarizationDER::collarMask(ref, numFrames, frameStep, collar);
  }
};
}  // namespace sonavek

using namespace sonavek;

namespace {

void expectAllZero(const DERResult& r) {
  EXPECT_EQ(r.der, 0);
  EXPECT_EQ(r.confusion, 0);
  EXPECT_EQ(r.falseAlarm, 0);
  EXPECT_EQ(r.miss, 0);
  EXPECT_EQ(r.totalRefSpeech, 0);
  EXPECT_TRUE(r.mapping.empty());
}

int64_t assignmentCost(const std::vector<int64_t>& cost, int64_t n, const std::vector<int64_t>& columns) {
  int64_t total = 0;
  for (int64_t i = 0; i < n; ++i) total += cost[size_t(i * n + columns[size_t(i)])];
  return total;
}

}  // namespace

TEST(DiarizationDER, OverlapCaseAndTieBreak) {
  const auto r = DiarizationDER::compute({{"A", 0, 4}, {"B", 2, 6}}, {{"X", 0, 6}}, 1.0, 0.0);
  EXPECT_DOUBLE_EQ(r.miss, 2);
  EXPECT_DOUBLE_EQ(r.confusion, 2);
  EXPECT_DOUBLE_EQ(r.falseAlarm, 0);
  EXPECT_DOUBLE_EQ(r.totalRefSpeech, 8);
  EXPECT_DOUBLE_EQ(r.der, 0.5);
  EXPECT_EQ(r.mapping, (std::map<std::string, std::string>{{"X", "A"}}));
  // With the reference order swapped the tie goes to B.
  const auto swapped = DiarizationDER::compute({{"B", 2, 6}, {"A", 0, 4}}, {{"X", 0, 6}}, 1.0, 0.0);
  EXPECT_EQ(swapped.mapping.at("X"), "B");
  EXPECT_DOUBLE_EQ(swapped.der, 0.5);
}

TEST(DiarizationDER, BasicCases) {
  expectAllZero(DiarizationDER::compute({}, {}, 0.01, 0));

  const auto missAll = DiarizationDER::compute({{"A", 0, 10}}, {}, 0.5, 0);
  EXPECT_DOUBLE_EQ(missAll.miss, 10);
  EXPECT_DOUBLE_EQ(missAll.totalRefSpeech, 10);
  EXPECT_DOUBLE_EQ(missAll.der, 1);

  const auto noRef = DiarizationDER::compute({}, {{"X", 0, 3}}, 0.5, 0);
  EXPECT_DOUBLE_EQ(noRef.falseAlarm, 3);
  EXPECT_EQ(noRef.der, 0);
  EXPECT_TRUE(noRef.mapping.empty());

  const auto relabelled =
      DiarizationDER::compute({{"A", 0, 2}, {"B", 2, 5}, {"A", 5, 6}}, {{"p", 0, 2}, {"q", 2, 5}, {"p", 5, 6}}, 0.1, 0);
  EXPECT_NEAR(relabelled.der, 0, 1e-12);
  EXPECT_EQ(relabelled.mapping, (std::map<std::string, std::string>{{"p", "A"}, {"q", "B"}}));

  // Not clipped: two hypothesis speakers over a one-speaker reference.
  const auto doubled = DiarizationDER::compute({{"A", 0, 4}}, {{"X", 0, 4}, {"Y", 0, 4}}, 1.0, 0);
  EXPECT_DOUBLE_EQ(doubled.falseAlarm, doubled.totalRefSpeech);
  EXPECT_DOUBLE_EQ(doubled.der, 1);
  EXPECT_EQ(doubled.mapping.size(), 1u);
  const auto tripled = DiarizationDER::compute({{"A", 0, 4}}, {{"X", 0, 4}, {"Y", 0, 4}, {"Z", 0, 4}}, 1.0, 0);
  EXPECT_DOUBLE_EQ(tripled.der, 2);
}

TEST(DiarizationDER, HalfFramesAndEmptySegments) {
  // 0.25 s and 1.25 s fall halfway: to the lower frame, so frames 0 and 1.
  const auto half = DiarizationDER::compute({{"A", 0.25, 1.25}}, {}, 0.5, 0);
  EXPECT_DOUBLE_EQ(half.miss, 1.0);
  const auto later = DiarizationDER::compute({{"A", 0.26, 1.25}}, {}, 0.5, 0);
  EXPECT_DOUBLE_EQ(later.miss, 0.5);

  // An empty segment registers its label and stretches the grid, no more.
  const auto r = DiarizationDER::compute({{"A", 0, 1}, {"B", 5, 5}}, {{"X", 0, 1}, {"Y", 9, 3}}, 0.5, 0);
  EXPECT_DOUBLE_EQ(r.totalRefSpeech, 1);
  EXPECT_DOUBLE_EQ(r.der, 0);
  EXPECT_EQ(r.mapping, (std::map<std::string, std::string>{{"X", "A"}}));
  EXPECT_EQ(DiarizationDERTestAccess::collarMask({{"B", 5, 5}}, 12, 0.5, 1.0), std::vector<uint8_t>(12, 1));
}

TEST(DiarizationDER, CollarMask) {
  const auto mask = DiarizationDERTestAccess::collarMask({{"A", 1.0, 2.0}}, 10, 0.25, 0.5);
  // Boundary 1.0: frames 3 and 4; boundary 2.0: frames 7 and 8.
  EXPECT_EQ(mask, (std::vector<uint8_t>{1, 1, 1, 0, 0, 1, 1, 0, 0, 1}));
  EXPECT_EQ(DiarizationDERTestAccess::collarMask({{"A", 1.0, 2.0}}, 10, 0.25, 0), std::vector<uint8_t>(10, 1));
  // Clipped at both ends of the grid.
  EXPECT_EQ(DiarizationDERTestAccess::collarMask({{"A", 0.0, 0.5}}, 3, 0.25, 1.0), std::vector<uint8_t>(3, 0));

  // Collared frames are not scored: the hypothesis that starts late by a
  // frame loses nothing with a collar covering the boundary.
  const auto strict = DiarizationDER::compute({{"A", 1.0, 3.0}}, {{"X", 1.25, 3.0}}, 0.25, 0);
  EXPECT_DOUBLE_EQ(strict.miss, 0.25);
  const auto lenient = DiarizationDER::compute({{"A", 1.0, 3.0}}, {{"X", 1.25, 3.0}}, 0.25, 0.5);
  EXPECT_DOUBLE_EQ(lenient.miss, 0);
  EXPECT_DOUBLE_EQ(lenient.totalRefSpeech, 1.5);
}

TEST(DiarizationDER, SurplusAndUnmatchedSpeakers) {
  // X matches A; Y, with no reference left, takes a filler column.
  const auto r = DiarizationDER::compute({{"A", 0, 4}}, {{"X", 0, 4}, {"Y", 4, 6}}, 1.0, 0);
  EXPECT_EQ(r.mapping, (std::map<std::string, std::string>{{"X", "A"}}));
  EXPECT_DOUBLE_EQ(r.falseAlarm, 2);
  EXPECT_DOUBLE_EQ(r.confusion, 0);

  // Y's column is B, with which it shares nothing: left unassigned.
  const auto apart = DiarizationDER::compute({{"A", 0, 4}, {"B", 6, 8}}, {{"X", 0, 4}, {"Y", 4, 6}}, 1.0, 0);
  EXPECT_EQ(apart.mapping, (std::map<std::string, std::string>{{"X", "A"}}));
  EXPECT_DOUBLE_EQ(apart.miss, 2);
  EXPECT_DOUBLE_EQ(apart.falseAlarm, 2);

  // More reference speakers than hypothesis ones.
  const auto fewer = DiarizationDER::compute({{"A", 0, 2}, {"B", 2, 4}, {"C", 4, 8}}, {{"X", 0, 8}}, 1.0, 0);
  EXPECT_EQ(fewer.mapping, (std::map<std::string, std::string>{{"X", "C"}}));
  EXPECT_DOUBLE_EQ(fewer.confusion, 4);
}

TEST(DiarizationDER, OutsideItsContractGivesZero) {
  const std::vector<DERSpeakerSegment> ref = {{"A", 0, 4}};
  const std::vector<DERSpeakerSegment> hyp = {{"X", 0, 3}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double step : {0.0, -1.0, nan}) expectAllZero(DiarizationDER::compute(ref, hyp, step, 0));
  for (double collar : {-0.5, nan}) expectAllZero(DiarizationDER::compute(ref, hyp, 1.0, collar));
  // A grid too large to hold, or without end.
  expectAllZero(DiarizationDER::compute({{"A", 0, 1e12}}, hyp, 0.01, 0));
  expectAllZero(DiarizationDER::compute({{"A", 0, inf}}, hyp, 0.01, 0));
  expectAllZero(DiarizationDER::compute(ref, hyp, 1e-300, 0));
  // NaN times are passed over.
  const auto r = DiarizationDER::compute({{"A", 0, 4}, {"B", nan, nan}}, {{"X", nan, 2}}, 1.0, 0);
  EXPECT_DOUBLE_EQ(r.miss, 4);
  EXPECT_TRUE(r.mapping.empty());
}

TEST(DiarizationDER, AssignmentMatchesBruteForce) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 400; ++trial) {
    const int64_t n = 1 + trial % 6;
    const int64_t range = trial % 3 == 0 ? 3 : 50;  // small ranges give many ties
    std::vector<int64_t> cost(size_t(n * n));
    for (auto& c : cost) c = int64_t(rng() % uint32_t(range));
    const auto columns = DiarizationDERTestAccess::solve(cost, n);
    ASSERT_EQ(columns.size(), size_t(n));
    std::vector<int64_t> sorted = columns;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int64_t> identity(static_cast<size_t>(n));
    std::iota(identity.begin(), identity.end(), 0);
    ASSERT_EQ(sorted, identity) << "not a permutation";

    std::vector<int64_t> perm = identity;
    int64_t best = std::numeric_limits<int64_t>::max();
    do best = std::min(best, assignmentCost(cost, n, perm));
    while (std::next_permutation(perm.begin(), perm.end()));
    EXPECT_EQ(assignmentCost(cost, n, columns), best) << "trial " << trial;
    EXPECT_EQ(DiarizationDERTestAccess::solve(cost, n), columns);  // deterministic
  }
  EXPECT_TRUE(DiarizationDERTestAccess::solve({}, 0).empty());
}

TEST(DiarizationDER, AssignmentTieBreaks) {
  // A unique cheapest column wins whatever its place.
  EXPECT_EQ(DiarizationDERTestAccess::solve({3, 1, 3, 3, 3, 1, 1, 3, 3}, 3), (std::vector<int64_t>{1, 2, 0}));
  // Rows in order, lowest column first: the first row takes column 0 when
  // both rows tie on both columns and the second row is indifferent.
  EXPECT_EQ(DiarizationDERTestAccess::solve({0, 0, 1, 0}, 2), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(DiarizationDERTestAccess::solve({0, 0, 0, 1}, 2), (std::vector<int64_t>{1, 0}));
  // Through the score: a hypothesis speaker tied between references takes
  // the one that appeared first.
  const auto r = DiarizationDER::compute({{"B", 0, 2}, {"A", 2, 4}}, {{"X", 0, 4}}, 1.0, 0);
  EXPECT_EQ(r.mapping.at("X"), "B");
}
