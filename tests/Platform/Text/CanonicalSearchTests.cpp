#include "Platform/Text/CanonicalSearch.hpp"

#include <gtest/gtest.h>

using platform::text::findCanonically;
using platform::text::TextRange;

TEST(CanonicalSearchTest, FindsTheFirstOccurrenceFromAnOffset) {
  struct Case {
    const char* haystack;
    const char* needle;
    std::size_t from;
    std::optional<TextRange> expected;
  } cases[] = {
      {"world and world", "world", 0, TextRange{0, 5}},
      {"world and world", "world", 1, TextRange{10, 15}},
      {"world and world", "world", 11, std::nullopt},
      {"aaa", "aa", 2, std::nullopt},
      {"abc", "", 0, std::nullopt},
      {"abc", "abcd", 0, std::nullopt},
      // Composed needle, decomposed text: the match covers the text's bytes.
      {"caf" "e\xCC\x81" "!", "caf\xC3\xA9", 0, TextRange{0, 6}},
      // A bare letter does not match the start of a cluster with an accent.
      {"e\xCC\x81", "e", 0, std::nullopt},
      {"x\xF0\x9F\x98\x80y", "y", 0, TextRange{5, 6}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findCanonically(c.haystack, c.needle, c.from), c.expected) << c.haystack << " / " << c.needle;
  }
}
