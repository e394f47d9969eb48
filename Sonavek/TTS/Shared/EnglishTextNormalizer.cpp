#include "Sonavek/TTS/Shared/EnglishTextNormalizer.hpp"

#include "Platform/Text/Regex.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/TTS/SSML/SayAsInterpreter.hpp"

#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace sonavek::EnglishTextNormalizer {

namespace {
namespace normalizer {

namespace text = platform::text;

/// The five passes, compiled once and shared read-only.
struct Expressions {
  text::Regex meridiemTime{R"((?<![A-Za-z0-9.,:])(1[0-2]|[1-9]):([0-5][0-9])\s*([AaPp])(?:\.[Mm]\.?|[Mm])(?![A-Za-z]))"};
  text::Regex decimal{R"((?<![A-Za-z0-9.,:])([0-9]+)\.([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))"};
  text::Regex ordinal{R"((?<![A-Za-z0-9.,:])([0-9]+)(st|nd|rd|th)(?![A-Za-z]))"};
  text::Regex leadingZero{R"((?<![A-Za-z0-9.,:])(0[0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))"};
  text::Regex cardinal{R"((?<![A-Za-z0-9.,:])([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))"};
};

const Expressions& expressions() {
  static const Expressions compiled;
  return compiled;
}

using Captures = std::vector<std::string>;
using Transform = std::function<std::optional<std::string>(const Captures&)>;

/// Every match of `expression` replaced by what `transform` makes of its
/// captures (0 the whole match; "" for a group that took no part), from the
/// last match to the first so that earlier ranges stay valid; captures are
/// read from the text as it was before the pass. Nothing keeps the match.
std::string apply(const text::Regex& expression, const std::string& input, const Transform& transform) {
  const auto matches = expression.matches(input);
  if (matches.empty()) return input;
  std::string buffer = input;
  for (auto match = matches.rbegin(); match != matches.rend(); ++match) {
    Captures captures;
    captures.reserve(match->captures.size());
    for (std::size_t g = 0; g < match->captures.size(); ++g) captures.push_back(match->groupOrEmpty(g));
    if (const auto replacement = transform(captures)) {
      const text::TextRange range = match->range();
      buffer.replace(range.begin, range.length(), *replacement);
    }
  }
  return buffer;
}

/// Any character with a numeric value, in any script: words that still hold
/// one were not spelled out.
bool containsDigit(std::string_view words) {
  for (const char32_t c : text::decode(words)) {
    if (text::hasNumericValue(c)) return true;
  }
  return false;
}

std::string hyphensToBlanks(std::string words) {
  for (char& c : words) {
    if (c == '-') c = ' ';
  }
  return words;
}

/// Say-as words for `content`, or nothing when they still hold a digit.
std::optional<std::string> guardedWords(const std::string& content, std::string_view kind, bool splitHyphens) {
  std::string words = SayAsInterpreter::interpret(content, kind);
  if (splitHyphens) words = hyphensToBlanks(std::move(words));
  if (containsDigit(words)) return std::nullopt;
  return words;
}

std::optional<std::string> spellMeridiemTime(const Captures& c) {
  const auto words = guardedWords(c[1] + ":" + c[2], "time", true);
  if (!words) return std::nullopt;
  return *words + (text::lowercased(c[3]) == "p" ? " p m" : " a m");
}

std::optional<std::string> spellDecimal(const Captures& c) {
  const auto whole = guardedWords(c[1], "cardinal", true);
  if (!whole) return std::nullopt;
  const auto fraction = guardedWords(c[2], "digits", false);
  if (!fraction) return std::nullopt;
  return *whole + " point " + *fraction;
}

std::optional<std::string> spellOrdinal(const Captures& c) {
  const std::string& digits = c[1];
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  const std::int64_t lastTwo = value % 100;
  const std::int64_t last = value % 10;
  std::string_view expected = "th";
  if (lastTwo < 11 || lastTwo > 13) {
    if (last == 1) expected = "st";
    if (last == 2) expected = "nd";
    if (last == 3) expected = "rd";
  }
  if (text::lowercased(c[2]) != expected) return std::nullopt;
  return guardedWords(digits, "ordinal", true);
}

std::optional<std::string> spellLeadingZero(const Captures& c) { return guardedWords(c[1], "digits", false); }

std::optional<std::string> spellCardinal(const Captures& c) { return guardedWords(c[1], "cardinal", true); }

}  // namespace normalizer
}  // namespace

std::string normalize(std::string_view input) {
  using namespace normalizer;
  const Expressions& e = expressions();
  std::string out(input);
  out = apply(e.meridiemTime, out, spellMeridiemTime);
  out = apply(e.decimal, out, spellDecimal);
  out = apply(e.ordinal, out, spellOrdinal);
  out = apply(e.leadingZero, out, spellLeadingZero);
  out = apply(e.cardinal, out, spellCardinal);
  return out;
}

}  // namespace sonavek::EnglishTextNormalizer
