// The Mandarin number normaliser: the rewrites in their order, cardinals,
// decimals and digit strings.
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace sonavek;

TEST(MandarinNumberNormalizerTest, RewritesInOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // dates
      {"2024年3月5日", "二零二四年三月五日"},
      {"2024年3月5号", "二零二四年三月五日"},
      {"2024年12月", "二零二四年十二月"},
      {"2024-01-15", "二零二四年一月十五日"},
      {"2024/1/15 见", "二零二四年一月十五日 见"},
      {"2024-01-15日", "二千零二十四-一-十五日"},  // no word boundary before 日
      {"2024年", "二零二四年"},
      {"１９９９年", "一九九九年"},  // full-width digits in a year, digit by digit
      // times
      {"10:30", "十点三十分"},
      {"8:05:09", "八点五分九秒"},
      {"23:59:60开始", "二十三点五十九分六十秒开始"},
      // money, percentages, fractions
      {"¥12.50", "十二点五元"},
      {"￥12.50", "十二点五元"},
      {"$3", "三美元"},
      {"€9.99", "九点九九欧元"},
      {"£100", "一百英镑"},
      {"50%", "百分之五十"},
      {"12.5%", "百分之十二点五"},
      {"3/4", "四分之三"},
      // decimals and integers
      {"3.14", "三点一四"},
      {"3.50", "三点五"},
      {"3.05", "三点零五"},
      {"1.000", "一"},
      {"１.５", "一点五"},  // full-width digits in a decimal
      {"100", "一百"},
      {"0", "零"},
      {"05", "五"},
      {"10,000", "一万"},
      {"1,234,567人", "一百二十三万四千五百六十七人"},
      {"12,3456", "十二,三千四百五十六"},  // not grouped in threes: two numbers
      {"9999999999999999", "九千九百九十九兆九千九百九十九亿九千九百九十九万九千九百九十九"},
      {"10000000000000000", "一零零零零零零零零零零零零零零零零"},
      {"9223372036854775807", "九二二三三七二零三六八五四七七五八零七"},
      {"9223372036854775808", "9223372036854775808"},  // beyond 64 bits: left as digits
      {"１２３", "１２３"},                              // full-width integer: left as is
      {"没有数字", "没有数字"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(MandarinNumberNormalizer::normalize(input), expected) << input;
}

TEST(MandarinNumberNormalizerTest, CardinalsDecimalsAndDigitStrings) {
  const std::vector<std::pair<int64_t, std::string>> cardinals = {
      {0, "零"},           {10, "十"},           {15, "十五"},          {20, "二十"},
      {101, "一百零一"},   {110, "一百一十"},    {1005, "一千零五"},    {1010, "一千零一十"},
      {2000, "二千"},      {10001, "一万零一"},  {10015, "一万零一十五"}, {100000, "十万"},
      {100010000, "一亿零一万"}, {10001000, "一千万一千"}, {-42, "负四十二"},
      {std::numeric_limits<int64_t>::min(), "负九二二三三七二零三六八五四七七五八零八"},
  };
  for (const auto& [n, expected] : cardinals) EXPECT_EQ(MandarinNumberNormalizer::cardinal(n), expected) << n;
  const std::vector<std::pair<std::string, std::string>> decimals = {
      {"12", "十二"}, {"1.0", "一"}, {"1.00", "一"}, {"0.50", "零点五"}, {"2.", "二"}, {"7.010", "七点零一"},
  };
  for (const auto& [s, expected] : decimals) EXPECT_EQ(MandarinNumberNormalizer::decimal(s), expected) << s;
  EXPECT_EQ(MandarinNumberNormalizer::digitString("-3.5x७"), "负三点五七");
  EXPECT_EQ(MandarinNumberNormalizer::digitString("½Ⅻ①"), "");
}
