/*
 * Checks when term polishing runs and when its result replaces the draft, through trigger and
 * acceptance tables.
 */
#include "ParlowenHotkeyCore/TermPolishPolicy.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace parlowen;
using T = TermPolishPolicy;

namespace {

TEST(TermPolishPolicyTests, TriggerTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {" \n ", false},
      {"send it to A P I docs", true},
      {"the code is X, Y, Z", true},
      {"the API docs", false},
      {"was I a fool", true},
      {"a b c d e f g h i", true},
      {"a cat", false},
      {"open par lowen now", true},
      {"open Paul Lowen now", true},
      {"parlowen is open", false},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(T::shouldRun(input), expected) << input;
  EXPECT_TRUE(T::hasSpelledLetterSequence("a, p, i"));
  EXPECT_FALSE(T::hasSpelledLetterSequence("API"));
  // This pins the pattern string's length, so any edit to the pattern fails here until the count
  // is updated.
  EXPECT_EQ(T::spelledLetterPattern.size(), 63u);
}

TEST(TermPolishPolicyTests, AcceptanceTable) {
  const auto words = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " w" : "w") + std::to_string(i);
    return s;
  };
  const std::string spelled = "the A P I docs";
  // padTo appends a space and then 'x' until the string is n characters long. "X Y" padded to 95
  // is 95 characters in all.
  const auto padTo = [](std::string s, std::size_t n) {
    s += ' ';
    while (s.size() < n) s += 'x';
    return s;
  };
  struct Case {
    std::string name, draft, final;
    bool expected;
  };
  // An unchanged or empty result is refused. So is a draft of eleven words (words(9) plus "A B")
  // shrinking to four, or growth from 3 words to 7, while 3 to 6 passes. At 95 and 96 characters,
  // growth of 32 characters passes and 33 fails, and a third of 96 is exactly 32. Merging "X Y"
  // into "XY" lifts the length limit, so 200 passes. A draft that triggers nothing is refused
  // unless the result holds the name.
  const std::vector<Case> cases = {
      {"equal after trimming", " the A P I docs ", "the A P I docs", false},
      {"empty", spelled, "", false},
      {"fixed term", spelled, "the API docs", true},
      {"ten words to four", words(9) + " A B", "the A P I", false},
      {"word growth", "A B c", "A B c d e f g", false},
      {"word growth at limit", "A B c", "A B c d e f", true},
      // Length rule when the runs were not reduced.
      {"95 to 128", padTo("X Y", 95), padTo("X Y", 128), false},
      {"95 to 127", padTo("X Y", 95), padTo("X Y", 127), true},
      {"fewer runs", padTo("X Y", 95), padTo("XY", 200), true},
      {"96 uses a third", padTo("X Y", 96), padTo("X Y", 128), true},
      {"96 beyond a third", padTo("X Y", 96), padTo("X Y", 129), false},
      {"no longer triggers", "hello there", "hello there friend", false},
      {"candidate holds the name", "hello there", "hello par lowen", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(T::shouldUse(c.draft, c.final), c.expected);
  }
}

TEST(TermPolishPolicyTests, WordLossStartsAtEightWords) {
  // Seven words to three: not refused by the word-loss rule.
  EXPECT_TRUE(T::shouldUse("A B one two three four five", "AB one two"));
  // Eight words to three: refused.
  EXPECT_FALSE(T::shouldUse("A B one two three four five six", "AB one two"));
}

TEST(TermPolishPolicyTests, ShippedFixesMarker) {
  const std::string& ids = ShippedFixes::ids();
  EXPECT_EQ(ids.rfind("PARLOWEN_SHIPPED_FIXES:R-073 R-076", 0), 0u);
  // The marker must start with its prefix and end and contain the listed ids. Its 33 spaces give
  // 34 space-separated tokens.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), ' '), 33);
  EXPECT_TRUE(ids.ends_with(" R-124 R-126"));
  EXPECT_NE(ids.find(" R-102 R-102b R-104 "), std::string::npos);
}

}  // namespace
