/*
 * Pins down parseFloat and parseInteger: the whole string must be the number, or the result is
 * nullopt. Surrounding whitespace, trailing text, an embedded NUL, a comma separator and non-ASCII
 * characters are all refused. parseFloat takes a leading plus, hex floats, inf and nan, and turns
 * overflow into infinity. parseInteger takes only an optional sign followed by ASCII decimal
 * digits within int64_t.
 */
#include "Platform/Core/NumberText.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using platform::numtext::parseFloat;
using platform::numtext::parseInteger;

TEST(NumberTextTest, ParsesWholeFloatsInTheCLocale) {
  struct Case {
    // std::string keeps the embedded-NUL case at length 3 instead of ending the text at the NUL.
    std::string text;
    std::optional<float> value;
  } cases[] = {
      {"1.5", 1.5f},
      {"-2", -2.0f},
      {"+.25", 0.25f},
      {"1e-3", 1e-3f},
      {"0x1p3", 8.0f},
      {"-0.6020600", -0.6020600f},
      {"", std::nullopt},
      {" 1.5", std::nullopt},
      {"\t1.5", std::nullopt},
      {"\n1", std::nullopt},
      {"1.5 ", std::nullopt},
      {"1.5x", std::nullopt},
      {"1,5", std::nullopt},
      {"word", std::nullopt},
      {std::string("1\0" "5", 3), std::nullopt},
      {"\xC2\xA0" "1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFloat(c.text), c.value) << c.text;
  EXPECT_EQ(parseFloat("inf"), std::numeric_limits<float>::infinity());
  // 1e50 is beyond float's range and becomes infinity rather than a refusal.
  EXPECT_EQ(parseFloat("1e50"), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(*parseFloat("nan")));
}

TEST(NumberTextTest, ParsesSignedDecimalIntegersOnly) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  } cases[] = {
      {"5", 5},
      {"+5", 5},
      {"-12", -12},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"5.0", std::nullopt},
      {"5x", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"+-5", std::nullopt},
      {"\xD9\xA5", std::nullopt},  // an Arabic-Indic digit is not ASCII
  };
  // Leading zeros, as in "007", are accepted, while values one past either end of int64_t are
  // refused.
  for (const auto& c : cases) EXPECT_EQ(parseInteger(c.text), c.value) << c.text;
}
