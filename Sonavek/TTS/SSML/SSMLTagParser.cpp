#include "Sonavek/TTS/SSML/SSMLTagParser.hpp"

#include "Platform/Text/Regex.hpp"

#include <algorithm>
#include <array>
#include <functional>

namespace sonavek::SSMLTagParser {

namespace {
namespace ssmlparse {

namespace text = platform::text;

// An element is found as the case-insensitive expression
//   <NAME\s+([^>]+)>([^<]*)</NAME>
// would find it, matches enumerated left to right without overlap. It is
// matched by the scan below rather than by a regular expression: backtracking
// over "\s+([^>]+)" and over every "<NAME" that never closes makes the
// expression quadratic (and worse) on hostile text, while the scan looks at
// each start once, with the next "<" and ">" of every position known.

/// ICU's "\s": tab, line feed, form feed, carriage return and the Z* separators.
bool isPatternSpace(char32_t c) {
  return c == U'\t' || c == U'\n' || c == U'\f' || c == U'\r' || text::isSeparator(c);
}

/// The white-space code point at byte `at`, as its byte length, or 0.
std::size_t spaceLengthAt(std::string_view s, std::size_t at) {
  const std::string_view window = s.substr(at, 4);
  const std::u32string points = text::decode(window);
  if (points.empty() || !isPatternSpace(points.front())) return 0;
  return text::encode(points.front()).size();
}

bool equalsAsciiCaseless(std::string_view s, std::size_t at, std::string_view lowerName) {
  if (s.size() - at < lowerName.size()) return false;
  for (std::size_t i = 0; i < lowerName.size(); ++i) {
    char c = s[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerName[i]) return false;
  }
  return true;
}

/// For every byte offset, the offset of the next `mark` at or after it
/// (text size when there is none).
std::vector<std::size_t> nextPositions(std::string_view s, char mark) {
  std::vector<std::size_t> next(s.size() + 1, s.size());
  for (std::size_t i = s.size(); i-- > 0;) next[i] = s[i] == mark ? i : next[i + 1];
  return next;
}

struct Scan {
  std::string_view text;
  std::vector<std::size_t> nextLt;
  std::vector<std::size_t> nextGt;
};

struct ElementMatch {
  text::TextRange range;
  std::string attributes;
  std::string content;
};

/// The element NAME starting at `start` (a "<"), if one does.
std::optional<ElementMatch> matchElementAt(const Scan& scan, std::size_t start, std::string_view name) {
  const std::string_view s = scan.text;
  std::size_t at = start + 1;
  if (!equalsAsciiCaseless(s, at, name)) return std::nullopt;
  at += name.size();
  std::size_t lastSpace = at;
  std::size_t spaces = 0;
  while (at < s.size()) {
    const std::size_t length = spaceLengthAt(s, at);
    if (length == 0) break;
    lastSpace = at;
    at += length;
    ++spaces;
  }
  if (spaces == 0 || at >= s.size()) return std::nullopt;
  // The attribute text is never empty: when the spaces run up to the ">",
  // the last of them is the attribute text.
  if (s[at] == '>') {
    if (spaces < 2) return std::nullopt;
    at = lastSpace;
  }
  const std::size_t openEnd = scan.nextGt[at];
  if (openEnd == s.size() || openEnd == at) return std::nullopt;
  const std::size_t contentEnd = scan.nextLt[openEnd + 1];
  if (contentEnd == s.size()) return std::nullopt;
  if (s.size() - contentEnd < name.size() + 3 || s.substr(contentEnd, 2) != "</" ||
      !equalsAsciiCaseless(s, contentEnd + 2, name) || s[contentEnd + 2 + name.size()] != '>') {
    return std::nullopt;
  }
  return ElementMatch{{start, contentEnd + name.size() + 3},
                      std::string(s.substr(at, openEnd - at)),
                      std::string(s.substr(openEnd + 1, contentEnd - openEnd - 1))};
}

using Builder = std::function<std::optional<SSMLParsedTag::TagType>(const std::string& attributes,
                                                                     const std::string& content)>;

/// Every element NAME of the text, left to right without overlap, turned
/// into tags by `build` (which refuses elements lacking a required attribute).
void enumerateMatches(const Scan& scan, std::string_view name, const Builder& build, std::vector<SSMLParsedTag>& out) {
  std::size_t at = scan.nextLt[0];
  while (at < scan.text.size()) {
    if (const auto match = matchElementAt(scan, at, name)) {
      if (auto type = build(match->attributes, match->content)) out.push_back({std::move(*type), match->range});
      at = scan.nextLt[match->range.end];
    } else {
      at = scan.nextLt[at + 1];
    }
  }
}

/// The attribute patterns; the value is the text between the first quote of
/// either kind and the next one of either kind.
struct AttributePatterns {
  static text::Regex make(std::string_view name) {
    return text::Regex(R"(\b)" + std::string(name) + R"(\s*=\s*["']([^"']*+)["'])", {.caseInsensitive = true});
  }
  text::Regex ph = make("ph");
  text::Regex alphabet = make("alphabet");
  text::Regex alias = make("alias");
  text::Regex interpretAs = make("interpret-as");
  text::Regex format = make("format");
};

const AttributePatterns& attributePatterns() {
  static const AttributePatterns patterns;
  return patterns;
}

std::optional<std::string> attribute(const text::Regex& pattern, const std::string& attributes) {
  const auto match = pattern.firstMatch(attributes);
  if (!match) return std::nullopt;
  return match->groupOrEmpty(1);
}

}  // namespace ssmlparse
}  // namespace

std::vector<SSMLParsedTag> parse(std::string_view input) {
  using namespace ssmlparse;
  std::vector<SSMLParsedTag> tags;
  if (input.find('<') == std::string_view::npos) return tags;
  const Scan scan{input, nextPositions(input, '<'), nextPositions(input, '>')};
  const AttributePatterns& a = attributePatterns();
  enumerateMatches(scan, "phoneme", [&](const std::string& attributes, const std::string& content)
                       -> std::optional<SSMLParsedTag::TagType> {
    const auto ph = attribute(a.ph, attributes);
    if (!ph) return std::nullopt;
    return SSMLParsedTag::Phoneme{attribute(a.alphabet, attributes).value_or("ipa"), *ph, content};
  }, tags);
  enumerateMatches(scan, "sub", [&](const std::string& attributes, const std::string& content)
                       -> std::optional<SSMLParsedTag::TagType> {
    const auto alias = attribute(a.alias, attributes);
    if (!alias) return std::nullopt;
    return SSMLParsedTag::Sub{*alias, content};
  }, tags);
  enumerateMatches(scan, "say-as", [&](const std::string& attributes, const std::string& content)
                       -> std::optional<SSMLParsedTag::TagType> {
    const auto interpretAs = attribute(a.interpretAs, attributes);
    if (!interpretAs) return std::nullopt;
    return SSMLParsedTag::SayAs{*interpretAs, attribute(a.format, attributes), content};
  }, tags);
  std::stable_sort(tags.begin(), tags.end(),
                   [](const SSMLParsedTag& l, const SSMLParsedTag& r) { return l.range.begin > r.range.begin; });
  return tags;
}

}  // namespace sonavek::SSMLTagParser
