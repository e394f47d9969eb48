/*
 * Checks the UUID text form. random produces 36 upper-case hex characters with hyphens at 8, 13,
 * 18 and 23, and parse reads that text back to an equal value. parse accepts either case but
 * rejects a wrong length, missing hyphens and non-hex digits.
 */
#include "Platform/Core/UUID.hpp"

#include <gtest/gtest.h>

using platform::UUID;

TEST(UUID, RandomTextIsCanonicalUpperCaseAndParsesBack) {
  const UUID a = UUID::random();
  const std::string text = a.uuidString();
  ASSERT_EQ(text.size(), 36u);
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(text[i], '-');
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i])) || (text[i] >= 'A' && text[i] <= 'F')) << text;
    }
  }
  EXPECT_EQ(UUID::parse(text), a);
  EXPECT_NE(UUID::random(), a);
}

TEST(UUID, ParseCases) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", true},
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", true},
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5", false},
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F0", false},
      {"E621E1F8C36C495A93FC0C247A3E6E5F", false},
      {"G621E1F8-C36C-495A-93FC-0C247A3E6E5F", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(UUID::parse(c.text).has_value(), c.ok) << c.text;
  // Lower-case input parses, but printing it again gives upper case.
  EXPECT_EQ(UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")->uuidString(),
            "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}
