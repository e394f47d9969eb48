#include "ParlowenHotkeyCore/Settings.hpp"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace parlowen {

namespace {

// Decodes the scalar that starts at `i`; returns its length in bytes, 0 for
// a malformed sequence.
std::size_t decodeAt(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  out = cp;
  return len;
}

// Start of the scalar that ends just before `end`.
std::size_t previousStart(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// Unicode space separators (general category Zs).
bool isSpaceSeparator(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// White space and line breaks: Zs, Zl, Zp, U+0009...U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t c) {
  return isSpaceSeparator(c) || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

bool isBlank(char32_t c) { return isSpaceSeparator(c) || c == 0x09; }

template <typename Pred>
std::string trimmedBy(std::string_view text, Pred isTrimmed) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t len = decodeAt(text, begin, c);
    if (len == 0 || !isTrimmed(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previousStart(text, end);
    char32_t c = 0;
    const std::size_t len = decodeAt(text, start, c);
    if (len == 0 || start + len != end || !isTrimmed(c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

locale_t posixLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

std::optional<std::string> Settings::value(const Environment& environment, std::string_view key) {
  const auto it = environment.find(std::string(key));
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

std::optional<double> Settings::parseDouble(std::string_view text) {
  if (text.empty()) return std::nullopt;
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
  if (end == copy.c_str() || end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> Settings::parseInteger(std::string_view text) {
  std::size_t digitsAt = 0;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) digitsAt = 1;
  if (digitsAt == text.size()) return std::nullopt;
  for (std::size_t i = digitsAt; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  // from_chars takes a leading minus but not a plus.
  const char* first = text.data() + (text.front() == '+' ? 1 : 0);
  const char* last = text.data() + text.size();
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

std::string Settings::trimmed(std::string_view text) {
  return trimmedBy(text, isWhitespaceOrNewline);
}

std::string Settings::trimmedBlanks(std::string_view text) { return trimmedBy(text, isBlank); }

std::string Settings::asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace parlowen
