/*
 * Checks ApprovedPhraseFixPolicy::apply, which rewrites text with a list of source-to-replacement
 * fixes and reports whether the result differs from the input. The table covers case-insensitive
 * whole-word matching, longer sources first, trimming and skipping of blank entries, literal regex
 * characters in sources, $0 and \$ in replacements, and exact whitespace.
 */
#include "ParlowenHotkeyCore/ApprovedPhraseFixPolicy.hpp"

#include <gtest/gtest.h>

using namespace parlowen;

TEST(ApprovedPhraseFixPolicyTest, Apply) {
  // Word edges fall at underscores and at é, so cat_x and écat change while concatenate and cats
  // do not. The abc/xyz pair shows that changed is false when the chain returns to the input.
  struct Case {
    std::string text;
    std::vector<ApprovedPhraseFixEntry> fixes;
    ApprovedPhraseFixResult expected;
  } cases[] = {
      {"anything", {}, {"anything", false}},
      {"Teh cat ate teh food", {{"teh", "the"}}, {"the cat ate the food", true}},
      {"concatenate cat cats cat_x écat", {{"cat", "dog"}}, {"concatenate dog cats dog_x édog", true}},
      {"my db and db", {{"db", "DB"}, {"my db", "MyDb"}}, {"MyDb and DB", true}},
      {"abc", {{"abc", "xyz"}, {"xyz", "abc"}}, {"abc", false}},
      {"1+1 is not 11", {{"1+1", "two"}}, {"two is not 11", true}},
      {"teh end", {{"  teh  ", " the "}}, {"the end", true}},
      {"teh end", {{"   ", "x"}, {"teh", "  "}}, {"teh end", false}},
      {"say hello", {{"hello", "[$0]"}}, {"say [hello]", true}},
      {"price", {{"price", "\\$5"}}, {"$5", true}},
      {"my  db", {{"my db", "MyDb"}}, {"my  db", false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ApprovedPhraseFixPolicy::apply(c.text, c.fixes), c.expected) << c.text;
  }
}

TEST(ApprovedPhraseFixPolicyTest, SortUsesTheUntrimmedSource) {
  // "  ab  " (6 characters) sorts before "abc" (3) although its trimmed text is shorter.
  const std::vector<ApprovedPhraseFixEntry> fixes{{"abc", "X"}, {"  ab  ", "Y"}};
  EXPECT_EQ(ApprovedPhraseFixPolicy::apply("ab abc", fixes).text, "Y X");
  const std::vector<ApprovedPhraseFixEntry> chain{{"ab", "abc"}, {"   abc", "Z"}};
  // The longer (untrimmed) source runs first, so the "abc" made by the second entry stays.
  EXPECT_EQ(ApprovedPhraseFixPolicy::apply("ab", chain).text, "abc");
}

TEST(ApprovedPhraseFixPolicyTest, CallersListIsNotModified) {
  const std::vector<ApprovedPhraseFixEntry> fixes{{"a", "b"}, {"long one", "c"}};
  const auto copy = fixes;
  // Sorting by source length must not reorder the caller's vector.
  ApprovedPhraseFixPolicy::apply("a long one", fixes);
  EXPECT_EQ(fixes, copy);
}
