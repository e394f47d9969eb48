/*
 * Turns the content of an SSML say-as element into English words. interpret lowercases and trims
 * the interpret-as value, trims the content and hands it to one interpreter per kind. Cardinals
 * and ordinals go through the platform's number spell-out, and dates, times and fractions are
 * assembled from those two. The cardinal, ordinal, date, time and fraction interpreters return the
 * content as given when they cannot read it.
 */
#include "Sonavek/TTS/SSML/SayAsInterpreter.hpp"

#include "Platform/Text/NumberSpellOut.hpp"
#include "Platform/Text/Regex.hpp"
#include "Platform/Text/Text.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

namespace sonavek::SayAsInterpreter {

namespace {
namespace sayas {

namespace text = platform::text;

// Indexed by digit value.
constexpr std::array<std::string_view, 10> digitWords = {"zero", "one", "two",   "three", "four",
                                                         "five", "six", "seven", "eight", "nine"};

// Index 0 is empty so a month number indexes directly; formatDate rejects 0 before indexing.
constexpr std::array<std::string_view, 13> monthNames = {"",      "January", "February", "March",    "April",
                                                         "May",   "June",    "July",     "August",   "September",
                                                         "October", "November", "December"};

// Only 1 to 19 are read from here; larger ordinals are derived from the spelled cardinal by
// addOrdinalSuffix.
constexpr std::array<std::string_view, 20> ordinalWords = {
    "",           "first",      "second",    "third",      "fourth",     "fifth",     "sixth",
    "seventh",    "eighth",     "ninth",     "tenth",      "eleventh",   "twelfth",   "thirteenth",
    "fourteenth", "fifteenth",  "sixteenth", "seventeenth", "eighteenth", "nineteenth"};

const text::Regex& digitPattern() {
  static const text::Regex pattern(R"(\d+)");
  return pattern;
}

// Digits followed by an apostrophe, as in "5'", group 1 holding "5".
const text::Regex& minutePattern() {
  static const text::Regex pattern(R"((\d+)')");
  return pattern;
}

const text::Regex& secondPattern() {
  // Digits followed by a double quote, as in "30\"".
  static const text::Regex pattern(R"((\d+)\")");
  return pattern;
}

/// An optional "+" or "-" and one or more digits 0-9, nothing else, within
/// the signed 64-bit range.
std::optional<std::int64_t> decimalInteger(std::string_view s) {
  // For example "+007" gives 7, "12a" and "-" give nothing, and a value past the 64-bit range
  // fails in from_chars and gives nothing.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with the sign so that the most negative value still fits.
  std::string signedDigits = negative ? "-" : "";
  signedDigits.append(s);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
  return value;
}

/// Pieces of `s` between the separator, empty pieces dropped.
std::vector<std::string_view> splitDroppingEmpty(std::string_view s, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= s.size()) {
    const std::size_t at = s.find(separator, start);
    const std::size_t end = at == std::string_view::npos ? s.size() : at;
    if (end > start) pieces.push_back(s.substr(start, end - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return pieces;
}

// Judged by the first code point of the cluster only.
bool isNumberCharacter(std::string_view cluster) {
  return !cluster.empty() && text::isNumber(text::decode(cluster).front());
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

/// True when a full stop stands between two digits ("3.5"): such a number is
/// not an integer, and reading its digits as one would say another number.
bool hasDecimalPoint(std::string_view content) {
  // Works on code points, so ".5" and "5." do not count: a digit is needed on both sides.
  const std::u32string points = text::decode(content);
  for (std::size_t i = 1; i + 1 < points.size(); ++i) {
    if (points[i] == U'.' && text::isDigit(points[i - 1]) && text::isDigit(points[i + 1])) return true;
  }
  return false;
}

std::string interpretCardinal(const std::string& content) {
  // Checked before filtering, since dropping the point would turn "3.5" into 35.
  if (hasDecimalPoint(content)) return content;
  std::string kept;
  for (const std::string& cluster : text::graphemes(content)) {
    // Hyphens and number characters are kept, so "1,234" becomes "1234"; "1-2" keeps its hyphen
    // and then fails decimalInteger, returning the content.
    if (cluster == "-" || isNumberCharacter(cluster)) kept += cluster;
  }
  if (kept.empty()) return content;
  const auto value = decimalInteger(kept);
  if (!value) return content;
  return text::spellOutCardinal(*value).value_or(content);
}

// Through to_string, so a negative value keeps its "-" and is spelled with its sign.
std::string cardinal(std::int64_t value) { return interpretCardinal(std::to_string(value)); }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string addOrdinalSuffix(std::string words, std::int64_t number) {
  struct Ending {
    std::string_view ending;
    std::string_view replacement;
  };
  // Replaces the given ending of the words only when they end with it, reporting whether it did.
  const auto replaceEnding = [&](const Ending& e) {
    if (!endsWith(words, e.ending)) return false;
    words.replace(words.size() - e.ending.size(), e.ending.size(), e.replacement);
    return true;
  };
  // For 11 to 13 the last two digits decide; otherwise the last digit selects an ending, with
  // index 0 turning a final "y" into "ieth".
  const std::int64_t lastTwo = number % 100;
  if (lastTwo >= 11 && lastTwo <= 13) {
    static constexpr std::array<Ending, 3> teens = {
        Ending{"eleven", "eleventh"}, Ending{"twelve", "twelfth"}, Ending{"thirteen", "thirteenth"}};
    if (replaceEnding(teens[static_cast<std::size_t>(lastTwo - 11)])) return words;
  } else {
    static constexpr std::array<Ending, 10> units = {
        Ending{"y", "ieth"},     Ending{"one", "first"}, Ending{"two", "second"}, Ending{"three", "third"},
        Ending{"", ""},          Ending{"five", "fifth"}, Ending{"", ""},         Ending{"", ""},
        Ending{"eight", "eighth"}, Ending{"nine", "ninth"}};
    const std::int64_t last = number % 10;
    // A negative number has a negative remainder, so it skips the table and just gets "th".
    if (last >= 0) {
      const Ending& e = units[static_cast<std::size_t>(last)];
      if (!e.ending.empty() && replaceEnding(e)) return words;
    }
  }
  return words + "th";
}

std::string ordinalWord(std::int64_t n) {
  // Zero, negatives and 20 upward go through the spell-out; if that fails the digits get "th", for
  // example "25th".
  if (n >= 1 && n <= 19) return std::string(ordinalWords[static_cast<std::size_t>(n)]);
  const auto words = text::spellOutCardinal(n);
  if (!words) return std::to_string(n) + "th";
  return addOrdinalSuffix(*words, n);
}

// Each grapheme becomes a word: "AB" gives "A B".
std::string interpretCharacters(const std::string& content) { return joined(text::graphemes(content), " "); }

std::string interpretOrdinal(const std::string& content) {
  std::string kept;
  for (const std::string& cluster : text::graphemes(content)) {
    // Signs and letters are dropped, so "21st" reads as 21 and "-3" as 3.
    if (isNumberCharacter(cluster)) kept += cluster;
  }
  if (kept.empty()) return content;
  const auto value = decimalInteger(kept);
  if (!value) return content;
  return ordinalWord(*value);
}

std::string interpretDigits(std::string_view content) {
  std::vector<std::string> words;
  for (const char c : content) {
    // Only ASCII digits are spoken; content without them gives "".
    if (c >= '0' && c <= '9') words.emplace_back(digitWords[static_cast<std::size_t>(c - '0')]);
  }
  return joined(words, " ");
}

std::string interpretTelephone(const std::string& content) {
  std::string kept;
  for (const std::string& cluster : text::graphemes(content)) {
    // Number characters are kept first, then interpretDigits speaks only the ASCII digits: "+1
    // (555)" gives "one five five five".
    if (isNumberCharacter(cluster)) kept += cluster;
  }
  return interpretDigits(kept);
}

std::string interpretYear(std::int64_t year) {
  // Outside four digits the year is a plain cardinal. Otherwise, for example, 1905 gives
  // cardinal(19) + " oh " + cardinal(5), 1900 gives cardinal(19) + " hundred", and 2005 gives "two
  // thousand " + cardinal(5).
  if (year < 1000 || year > 9999) return cardinal(year);
  if (year == 2000) return "two thousand";
  const std::int64_t hi = year / 100;
  const std::int64_t lo = year % 100;
  if (lo == 0) return cardinal(hi) + " hundred";
  if (year >= 2001 && year <= 2009) return "two thousand " + cardinal(lo);
  if (lo >= 10) return cardinal(hi) + " " + cardinal(lo);
  return cardinal(hi) + " oh " + cardinal(lo);
}

std::vector<std::int64_t> extractDateComponents(const std::string& content) {
  std::vector<std::int64_t> components;
  // Each run of digits is one component, whatever separates them: "12/25/2024" gives 12, 25, 2024.
  for (const auto& match : digitPattern().matches(content)) {
    // Runs of other scripts' digits or too long for 64 bits are left out.
    if (const auto value = decimalInteger(match.text()); value) components.push_back(*value);
  }
  return components;
}

std::string formatDate(const std::vector<std::int64_t>& c, std::string_view format) {
  const auto month = [](std::int64_t k) -> std::optional<std::string> {
    if (k < 1 || k > 12) return std::nullopt;
    return std::string(monthNames[static_cast<std::size_t>(k)]);
  };
  // The parts of the format, in order: 'm' month, 'd' ordinal day, 'y' year.
  std::string_view order = "mdy";
  // The format must equal one of these exactly; anything else reads as "mdy".
  for (const std::string_view known : {"mdy", "dmy", "ymd", "md", "dm", "y", "m", "d"}) {
    if (format == known) order = known;
  }
  // Too few components gives "", which interpretDate turns back into the content; surplus
  // components are ignored.
  if (c.size() < order.size()) return "";
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < order.size(); ++i) {
    switch (order[i]) {
      case 'm': {
        const auto name = month(c[i]);
        // A month outside 1 to 12 rejects the whole date.
        if (!name) return "";
        parts.push_back(*name);
        break;
      }
      case 'd': parts.push_back(ordinalWord(c[i])); break;
      default: parts.push_back(interpretYear(c[i])); break;
    }
  }
  return joined(parts, " ");
}

std::string interpretDate(const std::string& content, std::optional<std::string_view> format) {
  const auto components = extractDateComponents(content);
  if (components.empty()) return content;
  // Lowercased but not trimmed, so a format with surrounding blanks falls back to "mdy".
  const std::string order = format ? text::lowercased(*format) : std::string("mdy");
  std::string words = formatDate(components, order);
  return words.empty() ? content : words;
}

std::string interpretClockTime(const std::string& content) {
  std::vector<std::int64_t> numbers;
  // Blank or unparsable pieces are skipped, so "14:05:30" gives 14, 5, 30 and only the first two
  // are used.
  for (const std::string_view piece : splitDroppingEmpty(content, ':')) {
    if (const auto value = decimalInteger(text::trimmedBlanks(piece)); value) numbers.push_back(*value);
  }
  if (numbers.size() < 2) return content;
  const std::int64_t hour = numbers[0];
  const std::int64_t minute = numbers[1];
  if (minute == 0) return cardinal(hour) + " o'clock";
  // For example "14:05" gives cardinal(14) + " oh " + cardinal(5); no 12-hour conversion is made.
  if (minute >= 1 && minute <= 9) return cardinal(hour) + " oh " + cardinal(minute);
  return cardinal(hour) + " " + cardinal(minute);
}

std::int64_t firstRun(const text::Regex& pattern, const std::string& content) {
  const auto match = pattern.firstMatch(content);
  // 0 stands for a missing or unreadable run, which interpretDuration treats as absent.
  if (!match) return 0;
  return decimalInteger(match->groupOrEmpty(1)).value_or(0);
}

// For example "2'30\"" gives cardinal(2) + " minutes " + cardinal(30) + " seconds".
std::string interpretDuration(const std::string& content) {
  const std::int64_t minutes = firstRun(minutePattern(), content);
  const std::int64_t seconds = firstRun(secondPattern(), content);
  std::vector<std::string> parts;
  if (minutes >= 1) parts.push_back(cardinal(minutes) + (minutes == 1 ? " minute" : " minutes"));
  if (seconds >= 1) parts.push_back(cardinal(seconds) + (seconds == 1 ? " second" : " seconds"));
  if (parts.empty()) return content;
  return joined(parts, " ");
}

std::string interpretTime(const std::string& content) {
  // A quote mark takes precedence, so "1:30'" is read as a duration.
  if (content.find_first_of("'\"") != std::string::npos) return interpretDuration(content);
  if (content.find(':') != std::string::npos) return interpretClockTime(content);
  return content;
}

std::string spellFraction(std::int64_t numerator, std::int64_t denominator) {
  // Halves and quarters have their own words; 3/4 gives cardinal(3) + " quarters".
  if (denominator == 2) return numerator == 1 ? "one half" : cardinal(numerator) + " halves";
  if (denominator == 4) return numerator == 1 ? "one quarter" : cardinal(numerator) + " quarters";
  // Other denominators use the ordinal: 2/3 gives cardinal(2) + " third" + "s".
  return cardinal(numerator) + " " + ordinalWord(denominator) + (numerator == 1 ? "" : "s");
}

std::optional<std::string> parseFractionPart(std::string_view part) {
  // Empty pieces are dropped, so "1//2" is accepted as 1/2.
  const auto pieces = splitDroppingEmpty(part, '/');
  if (pieces.size() != 2) return std::nullopt;
  const auto numerator = decimalInteger(text::trimmedBlanks(pieces[0]));
  const auto denominator = decimalInteger(text::trimmedBlanks(pieces[1]));
  // A denominator below 1 is refused, which keeps zero out of spellFraction.
  if (!numerator || !denominator || *denominator < 1) return std::nullopt;
  return spellFraction(*numerator, *denominator);
}

std::string interpretFraction(const std::string& content) {
  std::string spaced = content;
  for (char& c : spaced) {
    // A "+" joins a whole number to a fraction: "1+1/2" becomes "1 1/2", giving cardinal(1) + "
    // and one half".
    if (c == '+') c = ' ';
  }
  const auto pieces = splitDroppingEmpty(spaced, ' ');
  if (pieces.size() == 2) {
    const auto whole = decimalInteger(pieces[0]);
    const auto fraction = parseFractionPart(pieces[1]);
    if (whole && fraction) return cardinal(*whole) + " and " + *fraction;
  }
  // With no whole part, the unsplit content is tried as a plain fraction.
  if (auto fraction = parseFractionPart(content)) return *fraction;
  return content;
}

}  // namespace sayas
}  // namespace

std::string interpret(std::string_view content, std::string_view interpretAs, std::optional<std::string_view> format) {
  using namespace sayas;
  // Lowercased before trimming; the content is trimmed separately for every known kind.
  const std::string kind = text::trimmedBlanks(text::lowercased(interpretAs));
  const std::string trimmed = text::trimmedBlanks(content);
  if (kind == "characters" || kind == "spell-out") return interpretCharacters(trimmed);
  if (kind == "cardinal" || kind == "number") return interpretCardinal(trimmed);
  if (kind == "ordinal") return interpretOrdinal(trimmed);
  if (kind == "digits") return interpretDigits(trimmed);
  if (kind == "date") return interpretDate(trimmed, format);
  if (kind == "time") return interpretTime(trimmed);
  if (kind == "telephone") return interpretTelephone(trimmed);
  if (kind == "fraction") return interpretFraction(trimmed);
  // An unknown kind returns the content untrimmed, exactly as written.
  return std::string(content);
}

}  // namespace sonavek::SayAsInterpreter
