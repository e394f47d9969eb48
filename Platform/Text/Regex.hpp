#pragma once

// Regular expressions over UTF-8 text (ICU syntax: look-behind, look-ahead,
// \b, \p{...} classes, inline flags such as "(?i)").
//
// A pattern is compiled once, when the Regex is made; a Regex is immutable
// and may be used from several threads at once (each search makes its own
// matcher). Ranges are byte ranges into the searched text; replacement keeps
// the bytes of the text between matches as they are.

#include "Platform/Text/Text.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

struct RegexOptions {
  bool caseInsensitive = false;
  /// "^" and "$" match at the start and end of every line.
  bool multiline = false;
  /// "." also matches line breaks.
  bool dotMatchesLineSeparators = false;
};

/// A captured group: its byte range in the searched text and its text.
struct Capture {
  TextRange range;
  std::string text;
  bool operator==(const Capture&) const = default;
};

/// One match: capture 0 is the whole match; a group that took no part in the
/// match is absent (std::nullopt), which differs from a group that matched
/// empty text.
struct RegexMatch {
  std::vector<std::optional<Capture>> captures;

  const TextRange& range() const { return captures.front()->range; }
  const std::string& text() const { return captures.front()->text; }
  /// Number of capture groups of the pattern (group 0 not counted).
  std::size_t groupCount() const { return captures.size() - 1; }
  /// The text of group `index`, or nothing when it took no part (or does not exist).
  std::optional<std::string> group(std::size_t index) const;
  std::optional<TextRange> groupRange(std::size_t index) const;
  /// The text of group `index`, or "" when it took no part.
  std::string groupOrEmpty(std::size_t index) const;
};

class Regex {
 public:
  /// Compiles `pattern`; throws platform::Error ("invalidPattern") with the
  /// reason and the position of the fault when it is not a valid expression.
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  ~Regex();
  Regex(const Regex&);
  Regex& operator=(const Regex&);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  const std::string& pattern() const;
  const RegexOptions& options() const;
  /// Number of capture groups.
  std::size_t groupCount() const;
  /// The number of the named group `name`, if the pattern has one.
  std::optional<std::size_t> groupNumber(std::string_view name) const;

  /// The first match starting at or after byte offset `from` (look-behind
  /// still sees the text before `from`; an offset inside a code point counts
  /// from the start of that code point). Nothing when `from` is past the end.
  std::optional<RegexMatch> firstMatch(std::string_view text, std::size_t from = 0) const;
  /// Every non-overlapping match, left to right.
  std::vector<RegexMatch> matches(std::string_view text) const;
  bool isMatch(std::string_view text) const;  ///< some match anywhere in `text`
  /// True when the whole of `text` matches.
  bool fullMatch(std::string_view text) const;
  std::size_t matchCount(std::string_view text) const;

  /// Replaces every match by `replacementTemplate`, in which "$n" is group n
  /// ("$0" the whole match; the longest number not above the group count),
  /// "${name}" a named group, "\x" the character x. A group that took no part
  /// or does not exist gives "".
  std::string replaceAll(std::string_view text, std::string_view replacementTemplate) const;
  /// Replaces every match by what `replacement` returns for it; nothing keeps
  /// the matched text.
  using Replacer = std::function<std::optional<std::string>(const RegexMatch&)>;
  std::string replaceAll(std::string_view text, const Replacer& replacement) const;
  /// Replaces only the first match.
  std::string replaceFirst(std::string_view text, std::string_view replacementTemplate) const;

  /// The pieces of `text` between matches, empty pieces included (a text
  /// without match gives one piece).
  std::vector<std::string> split(std::string_view text) const;

  /// `literal` with every metacharacter escaped, so the result matches the
  /// literal text.
  static std::string escapedPattern(std::string_view literal);
  /// `literal` with "$" and "\" escaped, so as a replacement template it
  /// inserts the literal text.
  static std::string escapedTemplate(std::string_view literal);
  /// Expands a replacement template for a match (as replaceAll does).
  std::string expandTemplate(const RegexMatch& match, std::string_view replacementTemplate) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace platform::text
