/*
 * Converts numbers to text and back. shortestImpl takes the shortest round-trip digits from
 * std::to_chars in scientific form and re-lays them as a plain decimal or as scientific with at
 * least two exponent digits. format measures the text with one vsnprintf pass and writes it with a
 * second. parseFloat reads through strtof_l with a C locale made once, and parseInteger
 * accumulates digits by hand, checking for overflow at each step.
 */
#include "Platform/Core/NumberText.hpp"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <locale.h>

namespace platform::numtext {

namespace {

template <typename T>
std::string shortestImpl(T v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Zero is handled here so that negative zero keeps its sign as "-0.0".
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form: "d.ddde±XX".
  char buf[64];
  // Scientific form without a precision yields the fewest digits that read back exactly.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  const auto ePos = sci.find('e');
  std::string mantissa = sci.substr(0, ePos);
  // atoi reads the exponent's sign and digits after the 'e'.
  const int exponent = std::atoi(sci.c_str() + ePos + 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);

  std::string out;
  // For 1e16 (exponent 16) this gives "1e+16", and for 0.00001 (exponent -5) it gives "1e-05".
  if (exponent < -4 || exponent >= 16) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += e;
  } else if (exponent < 0) {
    // For 0.00123, digits "123" and exponent -3 give "0." + "00" + "123".
    out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else {
    const size_t intDigits = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= intDigits) {
      // For 1500, digits "15" and exponent 3 make intDigits 4, giving "1500.0"; for 12.5, digits
      // "125" split after two digits as "12.5".
      out = digits + std::string(intDigits - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, intDigits) + "." + digits.substr(intDigits);
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace

std::string shortest(double v) { return shortestImpl(v); }
std::string shortest(float v) { return shortestImpl(v); }

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  // A null buffer of size 0 only measures the text; that call consumes its va_list, hence the
  // copy.
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  // A negative result (an encoding error) or an empty text leaves the string empty.
  if (n > 0) {
    // One extra byte takes the terminator vsnprintf writes, and it is trimmed off after.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

std::string fixed(double v, int decimals) { return format("%.*f", decimals, v); }

namespace {
locale_t cLocale() {
  // This is created once on first use and shared by every later call.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}
bool isCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

std::optional<float> parseFloat(std::string_view text) {
  // Leading white space is refused here because strtof would otherwise skip it silently.
  if (text.empty() || isCSpace(text.front())) return std::nullopt;
  // A copy gives strtof its terminator; an embedded NUL then stops the
  // conversion short of the end, which fails the whole-text rule.
  const std::string copy(text);
  char* end = nullptr;
  const float value = strtof_l(copy.c_str(), &end, cLocale());
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> parseInteger(std::string_view text) {
  std::size_t at = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    at = 1;
  }
  // Empty text, or a sign with no digits, is rejected.
  if (at == text.size()) return std::nullopt;
  // Accumulate towards the negative side, whose range is one larger.
  int64_t value = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Truncating division makes this the exact test for value * 10 - digit >= INT64_MIN. For
    // "-9223372036854775808" the last step has value -922337203685477580 and digit 8, which passes
    // and reaches INT64_MIN.
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so the unsigned form of that magnitude is refused;
    // the negation below is then always in range.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace platform::numtext
