/*
 * Reads settings from a caller-supplied environment map and parses their texts strictly, so a
 * number must fill the whole text. Trimming is a separate step, either of all white space or of
 * blanks only. Floating-point parsing uses a cached C locale, so the decimal point is always '.'
 * whatever locale the process has set.
 */
#include "ParlowenHotkeyCore/Settings.hpp"

#include "Platform/Text/Text.hpp"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace parlowen {

namespace {

// Blanks and tabs: Unicode space separators (general category Zs) and U+0009.
bool isBlank(char32_t c) {
  return c == U'\t' || platform::text::generalCategory(c) == platform::text::GeneralCategory::spaceSeparator;
}

locale_t posixLocale() {
  // Created once and never freed. Passing it to strtod_l keeps the process locale from changing
  // the decimal separator.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

// The map's keys are std::string with the default comparator, so the view is copied into a string
// for the look-up.
std::optional<std::string> Settings::value(const Environment& environment, std::string_view key) {
  const auto it = environment.find(std::string(key));
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

std::optional<double> Settings::parseDouble(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // strtod would skip leading white space by itself, so a leading space-class character or NUL is
  // rejected here to keep the rule that nothing is trimmed.
  switch (text.front()) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case '\0':
      return std::nullopt;
    default:
      break;
  }
  // A NUL inside the text stops the parse early and so counts as leftover.
  const std::string copy(text);
  char* end = nullptr;
  const double value = strtod_l(copy.c_str(), &end, posixLocale());
  // An end at the start means no number was read. An end before the copy's end means text was left
  // over: for "60 ", parsing stops at the blank.
  if (end == copy.c_str() || end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> Settings::parseInteger(std::string_view text) {
  std::size_t digitsAt = 0;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) digitsAt = 1;
  // With one sign skipped, an empty text or a lone sign has no digits and fails: "+" gives
  // digitsAt 1, which equals its size. This also ensures that text.front() below is called only on
  // a non-empty text.
  if (digitsAt == text.size()) return std::nullopt;
  // Checking every character first rejects a second sign, inner blanks and non-ASCII digits before
  // from_chars runs.
  for (std::size_t i = digitsAt; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  // from_chars takes a leading minus but not a plus.
  const char* first = text.data() + (text.front() == '+' ? 1 : 0);
  const char* last = text.data() + text.size();
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  // ec reports result_out_of_range for values beyond the int64 range, for example
  // "9223372036854775808".
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

std::string Settings::trimmed(std::string_view text) { return platform::text::trimmed(text); }

std::string Settings::trimmedBlanks(std::string_view text) {
  // A blank is a well-formed code point, so its bytes are its UTF-8 encoding.
  const std::u32string codePoints = platform::text::decode(text);
  std::size_t begin = 0;
  std::size_t end = text.size();
  for (auto it = codePoints.begin(); it != codePoints.end() && isBlank(*it); ++it) {
    begin += platform::text::encode(*it).size();
  }
  // begin and end are byte offsets moved by each blank's encoded length. The end > begin test
  // keeps the backward pass from crossing the forward pass, so an all-blank text yields an empty
  // string.
  for (auto it = codePoints.rbegin(); it != codePoints.rend() && end > begin && isBlank(*it); ++it) {
    end -= platform::text::encode(*it).size();
  }
  return std::string(text.substr(begin, end - begin));
}

std::string Settings::asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only the bytes A to Z change. The bytes of UTF-8 multibyte sequences are all 0x80 or above,
    // so they are left untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace parlowen
