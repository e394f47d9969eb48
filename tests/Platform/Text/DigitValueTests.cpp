// Digit values of decimal digits of any script.
#include "Platform/Text/DigitValue.hpp"

#include <gtest/gtest.h>

TEST(DigitValueTest, DecimalDigitsOfAnyScriptOnly) {
  const std::vector<std::pair<char32_t, std::optional<int>>> cases = {
      {U'0', 0},      {U'7', 7},       {U'9', 9},       {U'\u096D', 7} /* Devanagari */,
      {U'\uFF13', 3} /* full width */,  {U'\u0669', 9} /* Arabic-Indic */,
      {U'\U0001D7D8', 0} /* mathematical double-struck */,
      {U'a', std::nullopt},  {U'\u00BD', std::nullopt} /* ½ */, {U'\u216B', std::nullopt} /* Ⅻ */,
      {U'\u2460', std::nullopt} /* ① */, {U'\u4E09', std::nullopt} /* 三 */, {U'-', std::nullopt},
  };
  for (const auto& [c, value] : cases) EXPECT_EQ(platform::text::digitValue(c), value) << static_cast<uint32_t>(c);
}
