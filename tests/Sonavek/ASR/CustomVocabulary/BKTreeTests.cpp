/*
 * Tests grapheme-based edit distance in StringUtils and the BKTree built over vocabulary terms.
 * Distances count user-perceived characters, so composed and decomposed accents, emoji sequences
 * and Indic conjuncts are each one unit. Tree searches lowercase the query and compare it with
 * each term's lowercased text. A randomised test checks that the tree returns exactly what a
 * brute-force scan over every term returns. Another test builds a 2000-term chain on a 128 KiB
 * stack to show that build, search and destruction do not recurse deeply.
 */
#include "Sonavek/ASR/CustomVocabulary/BKTree.hpp"
#include "Sonavek/ASR/CustomVocabulary/StringUtils.hpp"

#include "Platform/Text/Text.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <utility>
#include <vector>

using sonavek::BKTree;
using sonavek::CustomVocabularyTerm;
namespace StringUtils = sonavek::StringUtils;

namespace {

// Precomposed é and e plus a combining acute form one character, so the distance between them is
// 0.
const std::string eAcute = "\u00E9";
const std::string eAcuteDecomposed = "e\u0301";

// Each text becomes a term with every optional field left at its default.
std::vector<CustomVocabularyTerm> termsOf(const std::vector<std::string>& texts) {
  std::vector<CustomVocabularyTerm> terms;
  for (const auto& t : texts) terms.emplace_back(t);
  return terms;
}

/// (text, distance) pairs, sorted, for comparing result sets.
std::vector<std::pair<std::string, int>> sortedPairs(const std::vector<BKTree::SearchResult>& results) {
  // Also checks that each result's normalizedText is its term's lowercased text. Sorting removes
  // any dependence on the order in which the tree visits nodes.
  std::vector<std::pair<std::string, int>> out;
  for (const auto& r : results) {
    EXPECT_EQ(r.normalizedText, r.term.textLowercased());
    out.emplace_back(r.term.text(), r.distance);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(StringUtilsTest, EditDistanceOverUserPerceivedCharacters) {
  struct Case {
    std::string a, b;
    int distance;
  } cases[] = {
      {"", "abc", 3},
      {"abc", "", 3},
      {"", "", 0},
      {"flaw", "lawn", 2},
      {"Hello", "hello", 1},
      {"ab", "ba", 2},  // a transposition is two steps
      {"caf" + eAcute, "caf" + eAcuteDecomposed, 0},
      {"a\u0301\u0323", "a\u0323\u0301", 0},  // marks in another order, same character
      {"caf" + eAcute, "cafe", 1},
      {eAcuteDecomposed, "e", 1},  // a letter with its mark is one character, not the letter
      {"\U0001F44D\U0001F3FF", "\U0001F44D", 1},  // thumbs up with and without skin tone
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "x", 1},  // a family is one character
      {"\U0001F1EE\U0001F1F3\U0001F1EF\U0001F1F5", "\U0001F1EE\U0001F1F3", 1},  // two flags, one flag
      {"\u0928\u092E\u0938\u094D\u0924\u0947", "\u0928\u092E\u0938\u094D\u0924", 1},  // नमस्ते / नमस्त
      {"\u0915\u094D\u0937", "\u0915", 1},  // the conjunct क्ष is one character
  };
  // Runs every case in both argument orders, so the distance must be symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(StringUtils::levenshteinDistance(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
  // The integer overload: {1,2,3} to {1,3} is one deletion, and {1,2,3,4} to {2,3,4,5} is one
  // deletion plus one insertion, giving 2.
  EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
  EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{}, std::vector<int>{4, 4}), 2);
  EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3, 4}, std::vector<int>{2, 3, 4, 5}), 2);
}

TEST(BKTreeTest, EmptyTreeFindsNothing) {
  const BKTree tree({});
  EXPECT_TRUE(tree.isEmpty());
  EXPECT_EQ(tree.count(), 0u);
  // A search on an empty tree returns nothing, even with a generous radius.
  EXPECT_TRUE(tree.search("anything", 10).empty());
}

// Texts equal after lowercasing are not merged: all four are counted. "aPPle" at radius 0 finds
// the three case variants, and radius 1 adds "apples".
TEST(BKTreeTest, TermsDifferingOnlyInCaseAreAllKept) {
  const BKTree tree(termsOf({"Apple", "apple", "APPLE", "apples"}));
  EXPECT_FALSE(tree.isEmpty());
  EXPECT_EQ(tree.count(), 4u);
  using P = std::pair<std::string, int>;
  EXPECT_EQ(sortedPairs(tree.search("aPPle", 0)), (std::vector<P>{{"APPLE", 0}, {"Apple", 0}, {"apple", 0}}));
  EXPECT_EQ(sortedPairs(tree.search("apple", 1)), (std::vector<P>{{"APPLE", 0}, {"Apple", 0}, {"apple", 0}, {"apples", 1}}));
  // A negative radius matches nothing, while INT_MAX matches every term.
  EXPECT_TRUE(tree.search("apple", -1).empty());
  EXPECT_EQ(tree.search("apple", INT_MAX).size(), 4u);
}

TEST(BKTreeTest, SearchesFindExactlyWhatAComparisonWithEveryTermFinds) {
  // Words over a small alphabet, so that many are close to each other;
  // the accented letter comes both composed and decomposed.
  const std::vector<std::string> alphabet = {"a", "b", "c", "A", eAcute, eAcuteDecomposed, "\u0915\u094D\u0937"};
  std::mt19937 rng(99);
  // Word lengths run from 0 to 6, so the empty string appears both as a term and as a query.
  auto randomWord = [&] {
    std::string w;
    const int length = std::uniform_int_distribution<int>(0, 6)(rng);
    for (int i = 0; i < length; ++i) w += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    return w;
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> texts;
    const int size = std::uniform_int_distribution<int>(1, 60)(rng);
    for (int i = 0; i < size; ++i) texts.push_back(randomWord());
    const auto terms = termsOf(texts);
    const BKTree tree(terms);
    EXPECT_EQ(tree.count(), terms.size());
    for (int q = 0; q < 20; ++q) {
      const std::string query = randomWord();
      // Radii from -1 to 3 include the empty-result case.
      for (int k = -1; k <= 3; ++k) {
        std::vector<BKTree::SearchResult> linear;
        for (const auto& term : terms) {
          // The reference scan lowercases the query and compares it with each lowercased term,
          // which is the contract the tree must match.
          const int d = StringUtils::levenshteinDistance(platform::text::lowercased(query), term.textLowercased());
          if (d <= k) linear.push_back({term, term.textLowercased(), d});
        }
        ASSERT_EQ(sortedPairs(tree.search(query, k)), sortedPairs(linear)) << "query " << query << " k " << k;
      }
    }
  }
}

TEST(BKTreeTest, ALongRunOfDuplicatesNeedsNoDeepStack) {
  // Build, search and destroy a chain of 2000 equal texts on a thread with a
  // small stack: a recursive build or teardown would overflow it.
  struct Work {
    size_t found = 0;
    size_t count = 0;
  } work;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A 128 KiB stack is small enough that 2000 levels of recursion would overflow it.
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t thread;
  // A captureless lambda converts to the plain function pointer that pthread_create needs; results
  // come back through the Work struct.
  auto run = [](void* arg) -> void* {
    auto* w = static_cast<Work*>(arg);
    const BKTree tree(std::vector<CustomVocabularyTerm>(2000, CustomVocabularyTerm("Same")));
    w->count = tree.count();
    w->found = tree.search("same", 0).size();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &work), 0);
  // Joining before reading work ensures the thread's writes are visible here.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(work.count, 2000u);
  EXPECT_EQ(work.found, 2000u);
}
