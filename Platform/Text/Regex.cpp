/*
 * Wraps ICU regular expressions behind a UTF-8 interface: patterns and texts are converted to
 * UTF-16 together with a map back to bytes, and every position a caller gives or receives is a
 * byte offset into their own text. Regex holds an Impl with the compiled pattern, which copies
 * share; each search call builds its own Impl::Search with a fresh matcher, so no match state
 * carries over between calls. Compile errors throw "invalidPattern" with a byte offset, and
 * failures while matching throw "matchFailed". Replacing, splitting and counting all run the same
 * find loop over one Search.
 */
#include "Platform/Text/Regex.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Text/Utf8Decoding.hpp"

#include <unicode/parseerr.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace platform::text {

namespace {

// Any code not listed falls back to "invalid pattern"; the caller still appends ICU's own name for
// the code.
std::string_view reasonOf(UErrorCode status) {
  switch (status) {
    case U_REGEX_RULE_SYNTAX: return "syntax error";
    case U_REGEX_BAD_ESCAPE_SEQUENCE: return "unrecognized backslash escape sequence";
    case U_REGEX_PROPERTY_SYNTAX: return "bad Unicode property";
    case U_REGEX_UNIMPLEMENTED: return "unsupported feature";
    case U_REGEX_MISMATCHED_PAREN: return "mismatched parentheses";
    case U_REGEX_NUMBER_TOO_BIG: return "number too big";
    case U_REGEX_BAD_INTERVAL: return "bad {min,max} interval";
    case U_REGEX_MAX_LT_MIN: return "{min,max} with max below min";
    case U_REGEX_INVALID_BACK_REF: return "back-reference to a group that does not exist";
    case U_REGEX_INVALID_FLAG: return "invalid flag";
    case U_REGEX_LOOK_BEHIND_LIMIT: return "look-behind without a bounded maximum length";
    case U_REGEX_SET_CONTAINS_STRING: return "set contains a string";
    case U_REGEX_MISSING_CLOSE_BRACKET: return "missing closing bracket of a set";
    case U_REGEX_INVALID_RANGE: return "invalid range in a set";
    case U_REGEX_INVALID_CAPTURE_GROUP_NAME: return "invalid capture group name";
    case U_REGEX_PATTERN_TOO_BIG: return "pattern too big";
    default: return "invalid pattern";
  }
}

// Used for failures after a successful compile: making a matcher or a find, start or end call.
[[noreturn]] void throwMatchFailure(const std::string& pattern, UErrorCode status) {
  throw Error("matchFailed",
              "Regular expression \"" + pattern + "\" could not be matched (" + u_errorName(status) + ")",
              {diag::quoted(pattern), diag::quoted(u_errorName(status))});
}

}  // namespace

struct Regex::Impl {
  std::string pattern;
  RegexOptions options;
  std::unique_ptr<icu::RegexPattern> compiled;
  std::size_t groupCount = 0;

  /// One search over one text: the text's UTF-16 form and its own matcher.
  struct Search {
    const Impl& impl;
    std::string_view text;
    detail::MappedUtf16 mapped;
    // alias is a read-only view of mapped.units, so mapped must be declared before it and outlive
    // the matcher; matcher is declared last and so destroyed first.
    icu::UnicodeString alias;
    std::unique_ptr<icu::RegexMatcher> matcher;

    Search(const Impl& owner, std::string_view t)
        : impl(owner), text(t), mapped(detail::mappedUtf16(t)),
          alias(false, mapped.units.data(), static_cast<int32_t>(mapped.units.size())) {
      UErrorCode status = U_ZERO_ERROR;
      matcher.reset(impl.compiled->matcher(alias, status));
      if (U_FAILURE(status) || !matcher) {
        throwMatchFailure(impl.pattern, status);
      }
    }

    bool find() {
      UErrorCode status = U_ZERO_ERROR;
      const bool found = matcher->find(status);
      check(status);
      return found;
    }

    // The byte offset is converted to a UTF-16 index through the same map the matcher's text was
    // built from.
    bool find(std::size_t fromByte) {
      UErrorCode status = U_ZERO_ERROR;
      const bool found = matcher->find(static_cast<int64_t>(detail::utf16IndexOfByte(mapped, fromByte)), status);
      check(status);
      return found;
    }

    void check(UErrorCode status) const {
      if (U_FAILURE(status)) {
        throwMatchFailure(impl.pattern, status);
      }
    }

    // Entries 0 through groupCount are filled; a group that took no part reports start -1 and is
    // stored as nullopt, so group() can tell it from an empty capture. Start and end share one
    // status, checked after both calls.
    RegexMatch current() const {
      RegexMatch match;
      match.captures.reserve(impl.groupCount + 1);
      for (std::size_t g = 0; g <= impl.groupCount; ++g) {
        UErrorCode status = U_ZERO_ERROR;
        const int64_t start = matcher->start64(static_cast<int32_t>(g), status);
        const int64_t end = matcher->end64(static_cast<int32_t>(g), status);
        check(status);
        if (start < 0) {
          match.captures.emplace_back(std::nullopt);
          continue;
        }
        const TextRange range{mapped.byteOffset(static_cast<std::size_t>(start)),
                              mapped.byteOffset(static_cast<std::size_t>(end))};
        match.captures.emplace_back(Capture{range, std::string(text.substr(range.begin, range.length()))});
      }
      return match;
    }
  };
};

// MARK: RegexMatch

std::optional<std::string> RegexMatch::group(std::size_t index) const {
  // An index past the captures and a group that did not take part both give nothing.
  if (index >= captures.size() || !captures[index]) {
    return std::nullopt;
  }
  return captures[index]->text;
}

std::optional<TextRange> RegexMatch::groupRange(std::size_t index) const {
  if (index >= captures.size() || !captures[index]) {
    return std::nullopt;
  }
  return captures[index]->range;
}

std::string RegexMatch::groupOrEmpty(std::size_t index) const { return group(index).value_or(std::string()); }

// MARK: Regex

Regex::Regex(std::string_view pattern, RegexOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  impl->options = options;
  // Each option adds one ICU flag; with no option set the flags stay 0.
  uint32_t flags = 0;
  if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
  if (options.multiline) flags |= UREGEX_MULTILINE;
  if (options.dotMatchesLineSeparators) flags |= UREGEX_DOTALL;
  const detail::MappedUtf16 mapped = detail::mappedUtf16(pattern);
  const icu::UnicodeString source(mapped.units.data(), static_cast<int32_t>(mapped.units.size()));
  UParseError parseError{};
  UErrorCode status = U_ZERO_ERROR;
  impl->compiled.reset(icu::RegexPattern::compile(source, flags, parseError, status));
  if (U_FAILURE(status) || !impl->compiled) {
    // ICU reports the line and the offset in it (in UTF-16 units); report the
    // byte offset in the pattern, which is what the caller wrote.
    std::size_t line = 1;
    std::size_t unit = 0;
    while (unit < mapped.units.size() && line < static_cast<std::size_t>(std::max(parseError.line, 1))) {
      if (mapped.units[unit++] == u'\n') ++line;
    }
    const std::size_t offset = mapped.byteOffset(unit + static_cast<std::size_t>(std::max(parseError.offset, 0)));
    throw Error("invalidPattern",
                "Invalid regular expression \"" + impl->pattern + "\": " + std::string(reasonOf(status)) +
                    " at offset " + std::to_string(offset) + " (" + u_errorName(status) + ")",
                {diag::quoted(impl->pattern), diag::value(offset), diag::quoted(u_errorName(status))});
  }
  // A matcher over an empty string is made once only to read the group count, so searches never
  // need to ask again.
  const icu::UnicodeString empty;
  std::unique_ptr<icu::RegexMatcher> probe(impl->compiled->matcher(empty, status));
  if (U_FAILURE(status) || !probe) {
    throwMatchFailure(impl->pattern, status);
  }
  impl->groupCount = static_cast<std::size_t>(probe->groupCount());
  impl_ = std::move(impl);
}

Regex::~Regex() = default;
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

const std::string& Regex::pattern() const { return impl_->pattern; }
const RegexOptions& Regex::options() const { return impl_->options; }
std::size_t Regex::groupCount() const { return impl_->groupCount; }

std::optional<std::size_t> Regex::groupNumber(std::string_view name) const {
  const std::u16string units = toUtf16(name);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = impl_->compiled->groupNumberFromName(
      icu::UnicodeString(units.data(), static_cast<int32_t>(units.size())), status);
  // An unknown name leaves a failure status or a non-positive number; both give nothing.
  if (U_FAILURE(status) || n <= 0) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(n);
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view text, std::size_t from) const {
  // from equal to the text's length is still searched, so an empty match at the end can be found.
  if (from > text.size()) {
    return std::nullopt;
  }
  Impl::Search search(*impl_, text);
  if (!search.find(from)) {
    return std::nullopt;
  }
  return search.current();
}

std::vector<RegexMatch> Regex::matches(std::string_view text) const {
  std::vector<RegexMatch> result;
  Impl::Search search(*impl_, text);
  // Each find continues after the previous match, so matches come back in order and do not
  // overlap.
  while (search.find()) {
    result.push_back(search.current());
  }
  return result;
}

bool Regex::isMatch(std::string_view text) const {
  Impl::Search search(*impl_, text);
  return search.find();
}

// matches() needs the whole text to match, unlike isMatch, which accepts a match anywhere.
bool Regex::fullMatch(std::string_view text) const {
  Impl::Search search(*impl_, text);
  UErrorCode status = U_ZERO_ERROR;
  const bool matched = search.matcher->matches(status);
  search.check(status);
  return matched;
}

std::size_t Regex::matchCount(std::string_view text) const {
  Impl::Search search(*impl_, text);
  std::size_t n = 0;
  while (search.find()) {
    ++n;
  }
  return n;
}

std::string Regex::expandTemplate(const RegexMatch& match, std::string_view tmpl) const {
  std::string out;
  const std::size_t groups = match.groupCount();
  for (std::size_t i = 0; i < tmpl.size();) {
    const char c = tmpl[i];
    // The backslash itself is dropped and the next code point copied; a backslash at the very end
    // falls to the last branch and is kept.
    if (c == '\\' && i + 1 < tmpl.size()) {
      // The escaped character is taken whole, even when it is not ASCII.
      const auto cp = detail::decodeAt(tmpl, i + 1);
      out.append(tmpl.substr(cp.begin, cp.end - cp.begin));
      i = cp.end;
    } else if (c == '$' && i + 1 < tmpl.size() && tmpl[i + 1] >= '0' && tmpl[i + 1] <= '9') {
      // The first digit always counts; further digits while the number
      // still names a group of the pattern.
      std::size_t number = static_cast<std::size_t>(tmpl[i + 1] - '0');
      std::size_t j = i + 2;
      while (j < tmpl.size() && tmpl[j] >= '0' && tmpl[j] <= '9') {
        const std::size_t next = number * 10 + static_cast<std::size_t>(tmpl[j] - '0');
        // The number stops growing once it would exceed the match's group count: with 12 groups
        // "$123" gives group 12 then "3", with 5 groups "$12" gives group 1 then "2".
        if (next > groups) break;
        number = next;
        ++j;
      }
      out += match.groupOrEmpty(number);
      i = j;
    } else if (c == '$' && i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
      const std::size_t close = tmpl.find('}', i + 2);
      // "${" with no closing brace is copied literally along with the rest of the template.
      if (close == std::string_view::npos) {
        out.append(tmpl.substr(i));
        break;
      }
      const std::string_view groupName = tmpl.substr(i + 2, close - i - 2);
      bool allDigits = !groupName.empty();
      for (const char d : groupName) allDigits = allDigits && d >= '0' && d <= '9';
      std::optional<std::size_t> number =
          allDigits ? std::optional<std::size_t>(std::stoul(std::string(groupName))) : groupNumber(groupName);
      // An unknown name expands to nothing, and any group that did not take part expands to an
      // empty string.
      if (number) {
        out += match.groupOrEmpty(*number);
      }
      i = close + 1;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacementTemplate) const {
  return replaceAll(text, [&](const RegexMatch& m) -> std::optional<std::string> {
    return expandTemplate(m, replacementTemplate);
  });
}

std::string Regex::replaceAll(std::string_view text, const Replacer& replacement) const {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  Impl::Search search(*impl_, text);
  while (search.find()) {
    const RegexMatch match = search.current();
    // The text between the previous match's end and this match's start is copied unchanged; a
    // replacer that returns nothing keeps the matched text.
    out.append(text.substr(copied, match.range().begin - copied));
    const std::optional<std::string> replaced = replacement(match);
    out += replaced ? *replaced : match.text();
    copied = match.range().end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string Regex::replaceFirst(std::string_view text, std::string_view replacementTemplate) const {
  // Only the first match from the start of the text is replaced; without a match the text comes
  // back as it was.
  const auto match = firstMatch(text);
  if (!match) {
    return std::string(text);
  }
  return std::string(text.substr(0, match->range().begin)) + expandTemplate(*match, replacementTemplate) +
         std::string(text.substr(match->range().end));
}

std::vector<std::string> Regex::split(std::string_view text) const {
  std::vector<std::string> pieces;
  std::size_t pieceStart = 0;
  Impl::Search search(*impl_, text);
  while (search.find()) {
    const RegexMatch match = search.current();
    // n matches give n + 1 pieces: "a,b," split on "," gives {"a", "b", ""}, a match at the start
    // gives a leading empty piece, and no match gives the whole text.
    pieces.emplace_back(text.substr(pieceStart, match.range().begin - pieceStart));
    pieceStart = match.range().end;
  }
  pieces.emplace_back(text.substr(pieceStart));
  return pieces;
}

std::string Regex::escapedPattern(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  // Bytes are handled one at a time; the bytes of a multibyte UTF-8 sequence match no case and
  // pass through unchanged.
  for (const char c : literal) {
    switch (c) {
      case '\\': case '^': case '$': case '.': case '|': case '?': case '*': case '+':
      case '(': case ')': case '[': case ']': case '{': case '}': case '-': case '#': case '&':
        out.push_back('\\');
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string Regex::escapedTemplate(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  for (const char c : literal) {
    // Only '\' and '$' are special to expandTemplate: "$1" becomes "\$1", which expands back to
    // "$1".
    if (c == '\\' || c == '$') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace platform::text
