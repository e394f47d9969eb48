/*
 * Checks the setting parsers and lookups: whole-text number parsing, signed 64-bit integer
 * parsing, trimming of Unicode white space and lookup in an explicit environment map.
 */
#include "ParlowenHotkeyCore/Settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using parlowen::Environment;
using parlowen::Settings;

namespace {

struct DoubleCase {
  std::string text;
  std::optional<double> expected;
};

TEST(SettingsTests, ParseDoubleFollowsTheWholeTextRules) {
  const double inf = std::numeric_limits<double>::infinity();
  // Decimal, exponent, hexadecimal and infinity forms are accepted, and an overflow such as 1e999
  // becomes infinity rather than a failure. Any white space or NUL before or after the number is
  // rejected. The NUL rows are built with an explicit length of 3 so the NUL stays in the string.
  const std::vector<DoubleCase> cases = {
      {"60", 60.0},
      {"1e3", 1000.0},
      {"+2.5", 2.5},
      {"-5", -5.0},
      {".5", 0.5},
      {"0x10", 16.0},
      {"0x1p3", 8.0},
      {"inf", inf},
      {"-Infinity", -inf},
      {"1e999", inf},
      {"", std::nullopt},
      {" 60", std::nullopt},
      {"\t60", std::nullopt},
      {"\n60", std::nullopt},
      {"\v60", std::nullopt},
      {"\f60", std::nullopt},
      {"\r60", std::nullopt},
      {std::string("\0" "60", 3), std::nullopt},
      {std::string("60\0", 3), std::nullopt},
      {"60 ", std::nullopt},
      {"60a", std::nullopt},
      {"1,5", std::nullopt},
      {"abc", std::nullopt},
      {"+", std::nullopt},
      {"e3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    EXPECT_EQ(Settings::parseDouble(c.text), c.expected);
  }
  // NaN is checked apart from the table because NaN never compares equal, so EXPECT_EQ would fail
  // on it.
  const auto nan = Settings::parseDouble("nan");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

struct IntegerCase {
  std::string text;
  std::optional<std::int64_t> expected;
};

TEST(SettingsTests, ParseIntegerTakesOneSignAndDigitsOnly) {
  // Leading zeros are fine, and the int64 limits parse exactly. One past the maximum,
  // 9223372036854775808, is rejected rather than wrapped, as are doubled signs, blanks, decimal
  // points and exponents.
  const std::vector<IntegerCase> cases = {
      {"150", 150},
      {"+7", 7},
      {"-3", -3},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"150a", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    EXPECT_EQ(Settings::parseInteger(c.text), c.expected);
  }
}

TEST(SettingsTests, TrimmingRemovesUnicodeSpaceAndLineBreaksAtTheEndsOnly) {
  // All kinds of Unicode white space are stripped at the ends, including no-break space, em space,
  // ideographic space, line separator and U+0085. Inner spaces and other non-ASCII letters such as
  // "é" are kept.
  EXPECT_EQ(Settings::trimmed(" \t\n 150 \r\n"), "150");
  EXPECT_EQ(Settings::trimmed("\u00A0\u2003a b\u3000\u2028"), "a b");
  EXPECT_EQ(Settings::trimmed("\u0085x\u0085"), "x");
  EXPECT_EQ(Settings::trimmed("   "), "");
  EXPECT_EQ(Settings::trimmed(""), "");
  EXPECT_EQ(Settings::trimmed("h\u00E9"), "h\u00E9");
  // trimmedBlanks strips spaces, tabs and no-break spaces but keeps line breaks, so " yes\n" keeps
  // its newline.
  EXPECT_EQ(Settings::trimmedBlanks(" \tyes\u00A0 "), "yes");
  EXPECT_EQ(Settings::trimmedBlanks(" yes\n"), "yes\n");
  // Ill-formed UTF-8 is no white space (an overlong blank included) and its bytes are kept.
  EXPECT_EQ(Settings::trimmed(" \xC0\xA0x\xFF "), "\xC0\xA0x\xFF");
  // The truncated sequence "\xE2\x80" is kept as bytes, while the space and tab after it are still
  // stripped.
  EXPECT_EQ(Settings::trimmedBlanks("\t\xC0\xA0yes\xE2\x80 \t"), "\xC0\xA0yes\xE2\x80");
}

TEST(SettingsTests, ValueLooksUpTheGivenMapOnly) {
  // An empty value is found, unlike an absent key, and HOME is absent because only the given map
  // is read.
  const Environment env = {{"A", "1"}, {"EMPTY", ""}};
  EXPECT_EQ(Settings::value(env, "A"), "1");
  EXPECT_EQ(Settings::value(env, "EMPTY"), "");
  EXPECT_EQ(Settings::value(env, "B"), std::nullopt);
  EXPECT_EQ(Settings::value(env, "HOME"), std::nullopt);
}

}  // namespace
