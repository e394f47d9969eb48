/*
 * Rewrites digits in text as Chinese numerals through an ordered list of regular-expression rules,
 * each applied across the whole text before the next one runs. Each rule's transform builds its
 * words from three readers: `cardinal` for whole numbers grouped in fours under 万, 亿 and 兆,
 * `decimal` for a point and a fraction, and `digitString` for digit-by-digit years and overlong
 * numbers. The rule list is built once, on first use, and every call shares it.
 */
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"

#include "Platform/Text/DigitValue.hpp"
#include "Platform/Text/Regex.hpp"

#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace sonavek {

namespace {

namespace text = platform::text;

// Indexed by digit value 0-9.
const std::array<const char*, 10> hanDigits = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};

/// An optional sign and ASCII digits, within 64 bits.
std::optional<int64_t> parseInt64(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // A lone sign, or an empty string, is not a number.
  if (i == s.size()) return std::nullopt;
  // Accumulate towards the negative side, which holds one more value.
  int64_t v = 0;
  constexpr int64_t lowest = INT64_MIN;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const int d = s[i] - '0';
    // Because v ≤ 0, v * 10 - d stays at or above INT64_MIN exactly when v ≥ (INT64_MIN + d) / 10.
    // Integer division rounds toward zero, which for this negative quotient is the ceiling that
    // the integer v must reach.
    if (v < (lowest + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (negative) return v;
  // "9223372036854775808" reaches INT64_MIN, which has no positive twin. It therefore fails
  // without a sign, but is returned when it has a '-'.
  if (v == lowest) return std::nullopt;
  return -v;
}

/// 1...9999 within its group; `isHighest` for the first group written.
std::string fourDigitChunk(int64_t n, bool isHighest) {
  // The thousands, hundreds, tens and units digits. 1010 gives q=1, h=0, t=1, u=0 and is written
  // 一千零一十. 1005 is written 一千零五.
  const int64_t q = n / 1000, h = n / 100 % 10, t = n / 10 % 10, u = n % 10;
  std::string out;
  if (q > 0) out += std::string(hanDigits[q]) + "千";
  if (h > 0) out += std::string(hanDigits[h]) + "百";
  else if (q > 0 && t > 0) out += "零";
  if (t > 0) {
    // Only a leading group under 100 drops the 一 before 十. 15 written first is 十五, but as the low
    // group of 10015 it is 一十五, giving 一万零一十五.
    if (n < 100 && t == 1 && isHighest) out += "十";
    else out += std::string(hanDigits[t]) + "十";
    if (u > 0) out += hanDigits[u];
  } else if (u > 0) {
    // A zero tens digit after hundreds is read as 零, as in 105 → 一百零五. A chunk under 100 adds no
    // 零.
    if (n >= 100) out += "零";
    out += hanDigits[u];
  }
  return out;
}

// Returns the text unchanged when it is not an ASCII integer within 64 bits, such as a run of 20
// digits. "05" parses as 5 and gives 五.
std::string intToHanzi(const std::string& s) {
  if (s.empty()) return s;
  const auto v = parseInt64(s);
  return v ? MandarinNumberNormalizer::cardinal(*v) : s;
}

using NumberTransform = std::function<std::string(const text::RegexMatch&)>;

std::string applyRewrite(const text::Regex& pattern, const NumberTransform& transform, const std::string& input) {
  // The transform's string replaces each match.
  return pattern.replaceAll(input, [&](const text::RegexMatch& m) -> std::optional<std::string> { return transform(m); });
}

struct NumberRewrite {
  text::Regex pattern;
  NumberTransform transform;
};

// Order matters because each rule sees the previous rule's output, and the numerals it writes
// contain no ASCII digits. Full dates come before year-month and bare years. h:m:s comes before
// h:m, so "10:30:15" is not cut at "10:30". Currency and percent come before bare decimals, and
// the catch-all integer rule comes last.
const std::vector<NumberRewrite>& numberPipeline() {
  using M = text::RegexMatch;
  using N = MandarinNumberNormalizer;
  // Built on the first call only; C++ makes this function-local static initialisation thread-safe.
  static const std::vector<NumberRewrite> rules = [] {
    const auto g = [](const M& m, size_t i) { return m.groupOrEmpty(i); };
    std::vector<NumberRewrite> r;
    const auto add = [&](const char* pattern, NumberTransform t) {
      r.push_back({text::Regex(pattern), std::move(t)});
    };
    add(R"((\d{4})年(\d{1,2})月(\d{1,2})[日号])", [g](const M& m) {
      return N::digitString(g(m, 1)) + "年" + intToHanzi(g(m, 2)) + "月" + intToHanzi(g(m, 3)) + "日";
    });
    add(R"((\d{4})年(\d{1,2})月)",
        [g](const M& m) { return N::digitString(g(m, 1)) + "年" + intToHanzi(g(m, 2)) + "月"; });
    // "2024-03-05" → 二零二四年三月五日. The \b rejects a day that is followed by more digits or letters.
    add(R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)", [g](const M& m) {
      return N::digitString(g(m, 1)) + "年" + intToHanzi(g(m, 2)) + "月" + intToHanzi(g(m, 3)) + "日";
    });
    add(R"((\d{4})年)", [g](const M& m) { return N::digitString(g(m, 1)) + "年"; });
    add(R"((\d{1,2}):(\d{2}):(\d{2}))", [g](const M& m) {
      return intToHanzi(g(m, 1)) + "点" + intToHanzi(g(m, 2)) + "分" + intToHanzi(g(m, 3)) + "秒";
    });
    // "10:05" → 十点五分, since "05" parses as 5.
    add(R"((\d{1,2}):(\d{2}))", [g](const M& m) { return intToHanzi(g(m, 1)) + "点" + intToHanzi(g(m, 2)) + "分"; });
    add(R"([¥￥](\d+(?:\.\d+)?))", [g](const M& m) { return N::decimal(g(m, 1)) + "元"; });
    add(R"(\$(\d+(?:\.\d+)?))", [g](const M& m) { return N::decimal(g(m, 1)) + "美元"; });
    add(R"(€(\d+(?:\.\d+)?))", [g](const M& m) { return N::decimal(g(m, 1)) + "欧元"; });
    add(R"(£(\d+(?:\.\d+)?))", [g](const M& m) { return N::decimal(g(m, 1)) + "英镑"; });
    add(R"((\d+(?:\.\d+)?)%)", [g](const M& m) { return "百分之" + N::decimal(g(m, 1)); });
    // The denominator is read first: "3/4" → 四分之三.
    add(R"((\d+)/(\d+))", [g](const M& m) { return intToHanzi(g(m, 2)) + "分之" + intToHanzi(g(m, 1)); });
    add(R"(\d+\.\d+)", [](const M& m) { return N::decimal(m.text()); });
    // Thousands grouped by commas ("10,000") are one number, not two around
    // a comma.
    add(R"((?<!\d)\d{1,3}(?:,\d{3})+(?!\d))", [](const M& m) {
      std::string digits;
      for (char c : m.text())
        if (c != ',') digits += c;
      // "10,000" → 一万. A value past 64 bits keeps its commas, so the next rule reads each
      // comma-separated run on its own.
      return parseInt64(digits) ? intToHanzi(digits) : m.text();
    });
    add(R"(\d+)", [](const M& m) { return intToHanzi(m.text()); });
    return r;
  }();
  return rules;
}

}  // namespace

std::string MandarinNumberNormalizer::normalize(std::string_view input) {
  std::string out(input);
  // Each rule rewrites the whole string before the next rule runs.
  for (const auto& rule : numberPipeline()) out = applyRewrite(rule.pattern, rule.transform, out);
  return out;
}

std::string MandarinNumberNormalizer::cardinal(int64_t n) {
  if (n == 0) return "零";
  // The most negative value has no positive twin: read digit by digit.
  if (n == INT64_MIN) return digitString(std::to_string(n));
  if (n < 0) return "负" + cardinal(-n);
  std::vector<int64_t> groups;
  // Groups of four digits, lowest first. 100000001 gives [1, 0, 1] and is read 一亿零一: the zero
  // group is skipped, and the 1 below 1000 takes a 零.
  for (int64_t rest = n; rest > 0; rest /= 10000) groups.push_back(rest % 10000);
  // Five groups means n ≥ 10^16, beyond 兆.
  if (groups.size() >= 5) return digitString(std::to_string(n));
  static const std::array<const char*, 4> units = {"", "万", "亿", "兆"};
  std::string out;
  bool written = false;
  for (size_t i = groups.size(); i-- > 0;) {
    const int64_t group = groups[i];
    if (group == 0) continue;
    // A group under 1000 after a written group has a leading zero: 10001 → 一万零一.
    if (written && group < 1000) out += "零";
    out += fourDigitChunk(group, !written);
    out += units[i];
    written = true;
  }
  return out;
}

std::string MandarinNumberNormalizer::decimal(std::string_view s) {
  const auto point = s.find('.');
  const std::string integerPart(s.substr(0, point));
  const auto value = parseInt64(integerPart);
  // An integer part that is empty or overflows 64 bits is read digit by digit. ".5" has an empty
  // integer part and so gives just 点五.
  const std::string integerWords = value ? cardinal(*value) : digitString(integerPart);
  if (point == std::string_view::npos) return integerWords;
  std::string fraction(s.substr(point + 1));
  while (fraction.size() >= 2 && fraction.back() == '0') fraction.pop_back();
  if (fraction.empty() || fraction == "0") return integerWords;
  return integerWords + "点" + digitString(fraction);
}

std::string MandarinNumberNormalizer::digitString(std::string_view s) {
  std::string out;
  for (char32_t c : text::decode(s)) {
    if (const auto d = text::digitValue(c)) out += hanDigits[static_cast<size_t>(*d)];
    else if (c == U'-') out += "负";
    else if (c == U'.') out += "点";
  }
  return out;
}

}  // namespace sonavek
