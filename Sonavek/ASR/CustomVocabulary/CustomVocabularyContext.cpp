#include "Sonavek/ASR/CustomVocabulary/CustomVocabularyContext.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Core/Json.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/ASR/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace sonavek {

namespace text = platform::text;

namespace {

const AppLogger& vocabularyLogger() {
  static const AppLogger instance("CustomVocabulary");
  return instance;
}

constexpr float lineFormatWeight = 10.0f;
/// Vocabulary files come from the user: read only regular files of sane size.
constexpr std::size_t maxFileBytes = platform::json::Limits{}.maxBytes;

struct Sanitized {
  std::string text;
  std::vector<std::string> warnings;
};

bool isControl(char32_t c) {
  const auto category = text::generalCategory(c);
  return category == text::GeneralCategory::control || category == text::GeneralCategory::format;
}

/// What a term may be made of without a warning: letters and marks, blanks,
/// and the hyphen and apostrophe of names.
bool isPlainTermCharacter(char32_t c) {
  return text::isLetter(c) || text::isMark(c) || text::isBlank(c) || c == U'-' || c == U'\'';
}

Sanitized sanitizeVocabularyTerm(std::string_view input) {
  Sanitized out{std::string(input), {}};
  const std::u32string codePoints = text::decode(input);
  bool hasControl = false;
  for (const char32_t c : codePoints) hasControl = hasControl || isControl(c);
  if (hasControl) {
    out.warnings.push_back("contains control characters");
    // Drop white space and line breaks other than the blank; other control
    // and format characters (a joiner inside an emoji) stay.
    std::string rebuilt;
    for (const std::string& cluster : text::graphemes(input)) {
      const char32_t first = text::decode(cluster).front();
      if (cluster == " " || !(text::isNewline(first) || text::isWhitespace(first))) rebuilt += cluster;
    }
    out.text = std::move(rebuilt);
  }
  const std::u32string kept = hasControl ? text::decode(out.text) : codePoints;
  if (!text::canonicallyEqual(out.text, text::foldingDiacritics(out.text))) {
    out.warnings.push_back("contains diacritics - consider adding ASCII alias");
  }
  bool hasDigit = false;
  bool hasUnusual = false;
  for (const char32_t c : kept) {
    hasDigit = hasDigit || text::isDigit(c);
    hasUnusual = hasUnusual || !isPlainTermCharacter(c);
  }
  if (hasDigit) out.warnings.push_back("contains numbers");
  if (hasUnusual) out.warnings.push_back("contains unusual characters");
  return out;
}

std::optional<std::vector<std::string>> sanitizedAliases(const std::vector<std::string>& aliases) {
  std::vector<std::string> kept;
  for (const auto& alias : aliases) {
    std::string clean = sanitizeVocabularyTerm(alias).text;
    if (!clean.empty()) kept.push_back(std::move(clean));
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::string joinedWith(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

/// The lines of `text`, cut at every line break (CR LF counts as one);
/// empty lines are left out.
std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  const std::u32string codePoints = text::decode(text);
  std::u32string current;
  for (std::size_t i = 0; i < codePoints.size(); ++i) {
    const char32_t c = codePoints[i];
    if (!text::isNewline(c)) {
      current.push_back(c);
      continue;
    }
    if (c == U'\r' && i + 1 < codePoints.size() && codePoints[i + 1] == U'\n') ++i;
    if (!current.empty()) lines.push_back(text::encode(current));
    current.clear();
  }
  if (!current.empty()) lines.push_back(text::encode(current));
  return lines;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at == text.size() || text[at] == separator) {
      pieces.emplace_back(text.substr(start, at - start));
      start = at + 1;
    }
  }
  return pieces;
}

/// One line of the line format as a term; absent for comments and for a
/// text that sanitises to nothing.
std::optional<CustomVocabularyTerm> termFromLine(const std::string& rawLine) {
  const std::string line = text::trimmed(rawLine);
  if (line.empty() || line.front() == '#') return std::nullopt;
  std::string canonical = line;
  std::vector<std::string> aliases;
  if (const auto colon = line.find(':'); colon != std::string::npos) {
    canonical = text::trimmedBlanks(std::string_view(line).substr(0, colon));
    for (const std::string& piece : split(std::string_view(line).substr(colon + 1), ',')) {
      std::string alias = text::trimmedBlanks(piece);
      if (!alias.empty()) aliases.push_back(std::move(alias));
    }
  }
  std::string clean = sanitizeVocabularyTerm(canonical).text;
  if (clean.empty()) return std::nullopt;
  return CustomVocabularyTerm(std::move(clean), lineFormatWeight, sanitizedAliases(aliases));
}

CustomVocabularyContext withDefaults(std::vector<CustomVocabularyTerm> terms, const CustomVocabularyConfig& config) {
  return CustomVocabularyContext(std::move(terms), config.alpha.value_or(ContextBiasingConstants::defaultAlpha),
                                 config.minCtcScore.value_or(ContextBiasingConstants::defaultMinVocabCtcScore),
                                 config.minSimilarity.value_or(ContextBiasingConstants::defaultMinSimilarity),
                                 config.minCombinedConfidence.value_or(
                                     ContextBiasingConstants::defaultMinCombinedConfidence),
                                 config.minTermLength.value_or(3));
}

}  // namespace

CustomVocabularyContext::CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms, float alpha,
                                                 float minCtcScore, float minSimilarity, float minCombinedConfidence,
                                                 int minTermLength)
    : terms(std::move(terms)),
      alpha(alpha),
      minCtcScore(minCtcScore),
      minSimilarity(minSimilarity),
      minCombinedConfidence(minCombinedConfidence),
      minTermLength(minTermLength) {}

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& path) {
  const CustomVocabularyConfig config = CustomVocabularyConfig::fromJson(platform::json::parseFile(path.string()));
  std::vector<CustomVocabularyTerm> terms;
  for (const CustomVocabularyTerm& term : config.terms) {
    const Sanitized sanitized = sanitizeVocabularyTerm(term.text());
    if (!sanitized.warnings.empty()) {
      vocabularyLogger().warning("Term '" + term.text() + "': " + joinedWith(sanitized.warnings, ", "));
    }
    if (sanitized.text.empty()) {
      vocabularyLogger().warning("Term '" + term.text() + "' is empty after sanitization, skipping");
      continue;
    }
    terms.emplace_back(sanitized.text, term.weight(), term.aliases() ? sanitizedAliases(*term.aliases()) : std::nullopt,
                       term.tokenIds(), term.ctcTokenIds(), term.minSimilarity());
  }
  return withDefaults(std::move(terms), config);
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& path) {
  const std::string contents = platform::files::readRegularText(path, maxFileBytes);
  if (!text::isValidUtf8(contents)) {
    throw platform::SystemError(std::string(platform::domain::file), platform::filecode::readInapplicableStringEncoding,
                                "The file “" + path.filename().string() +
                                    "” couldn’t be opened because the text encoding of its contents can’t be "
                                    "determined.",
                                path.string());
  }
  std::vector<CustomVocabularyTerm> terms;
  for (const std::string& line : nonEmptyLines(contents)) {
    if (auto term = termFromLine(line)) terms.push_back(std::move(*term));
  }
  return withDefaults(std::move(terms), CustomVocabularyConfig{});
}

CustomVocabularyContext CustomVocabularyContext::loadVocabularyFile(const std::filesystem::path& path) {
  const std::vector<uint8_t> bytes = platform::files::readRegularBytes(path, maxFileBytes);
  for (const uint8_t byte : bytes) {
    if (byte == 0x20 || byte == 0x09 || byte == 0x0A || byte == 0x0D) continue;
    return byte == '{' ? load(path) : loadFromSimpleFormat(path);
  }
  return loadFromSimpleFormat(path);
}

}  // namespace sonavek
