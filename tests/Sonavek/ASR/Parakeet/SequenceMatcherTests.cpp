#include "Sonavek/ASR/Parakeet/SequenceMatcher.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace sonavek;

namespace {
const auto eq = [](auto a, auto b) { return a == b; };
std::vector<char> seq(const std::string& s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(SequenceMatcherTest, SuffixPrefixOverlap) {
  struct Case {
    std::string previous, current;
    int64_t maxOverlap;
    std::optional<SequenceMatch> expected;
  } cases[] = {
      {"xyabc", "abcde", 5, SequenceMatch{2, 0, 3}},
      {"xyabc", "abcde", 3, SequenceMatch{2, 0, 3}},
      {"xyabc", "abcde", 2, std::nullopt},  // "bc" is not a prefix of current
      {"xyzc", "cde", 5, std::nullopt},     // one shared element is never an overlap
      {"abab", "abab", 1, std::nullopt},
      {"a", "aa", 5, std::nullopt},
      {"abab", "abab", 8, SequenceMatch{0, 0, 4}},  // longest first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(seq(c.previous), seq(c.current), c.maxOverlap, eq), c.expected)
        << c.previous << " / " << c.current;
  }
}

TEST(SequenceMatcherTest, BoundedRunSearch) {
  // Two equally long runs of previous occur in current: the smaller left start wins.
  EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(seq("abxcd"), seq("cdab"), 15, 5, eq),
            (SequenceMatch{0, 2, 2}));
  // Longer runs beat shorter ones wherever they lie.
  EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(seq("abqxyz"), seq("abxyz"), 15, 5, eq),
            (SequenceMatch{3, 2, 3}));
  // A run found in current only at position B or later is not found.
  EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(seq("qqab"), seq("zzzab"), 15, 3, eq), std::nullopt);
  EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(seq("qqab"), seq("zzzab"), 15, 4, eq),
            (SequenceMatch{2, 3, 2}));
  // A run that starts before the last S elements of previous is not found.
  EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(seq("abqrs"), seq("ab"), 3, 5, eq), std::nullopt);
  // Degenerate limits.
  EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(seq("ab"), seq("ab"), 1, 5, eq), std::nullopt);
  EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(seq("ab"), seq("ab"), 2, 0, eq), std::nullopt);
  EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(seq("a"), seq("ab"), 2, 5, eq), std::nullopt);
}

TEST(SequenceMatcherTest, LongestCommonSubsequence) {
  EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(seq("abcd"), seq("acd"), eq),
            (std::vector<SequenceMatch>{{0, 0, 1}, {2, 1, 1}, {3, 2, 1}}));
  // A tie on the walk back steps along `right`: the two b's are paired.
  EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(seq("ab"), seq("ba"), eq),
            (std::vector<SequenceMatch>{{1, 0, 1}}));
  EXPECT_TRUE(SequenceMatcher::findLongestCommonSubsequence(seq(""), seq("ab"), eq).empty());
  EXPECT_TRUE(SequenceMatcher::findLongestCommonSubsequence(seq("xy"), seq("ab"), eq).empty());
  // The matcher is called with (left, right) elements of different types.
  const std::vector<int> ids{1, 2, 3};
  const std::vector<std::string> words{"2", "3"};
  EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(
                ids, words, [](int a, const std::string& b) { return std::to_string(a) == b; }),
            (std::vector<SequenceMatch>{{1, 0, 1}, {2, 1, 1}}));
}
