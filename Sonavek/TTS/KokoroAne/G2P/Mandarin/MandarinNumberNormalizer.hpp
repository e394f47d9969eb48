#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sonavek {

/// Dates, times, amounts of money, percentages, fractions, decimals and
/// integers written with digits, rewritten as Chinese numerals so that the
/// pronunciation dictionary sees words it knows. A fixed list of regular
/// expression rewrites, applied in order.
struct MandarinNumberNormalizer {
  /// "2024年3月5日" → "二零二四年三月五日"; "10:30" → "十点三十分"; "50%" →
  /// "百分之五十". Text without digits comes back unchanged.
  static std::string normalize(std::string_view text);
  /// 101 → "一百零一"; from 10^16 up, digit by digit.
  static std::string cardinal(int64_t n);
  /// "3.50" → "三点五" (digits, optionally a point and digits).
  static std::string decimal(std::string_view text);
  /// Digit by digit: decimal digits of any script, "-" as 负, "." as 点;
  /// every other character dropped.
  static std::string digitString(std::string_view text);
};

}  // namespace sonavek
