/*
 * Loads a custom vocabulary from a user's file, either a JSON config or one term per line, and
 * returns it with its thresholds. `loadVocabularyFile` picks the format from the first byte that
 * is not white space. `load` decodes a `CustomVocabularyConfig` and rebuilds each term from its
 * sanitised text. `loadFromSimpleFormat` checks the UTF-8, splits the text into lines and turns
 * each line into a term with `termFromLine`. Both loaders share one `LengthReport` per load, which
 * counts terms and aliases left out for length and logs them once at the end. `withDefaults` fills
 * in every threshold the config leaves unset.
 */
#include "Sonavek/ASR/CustomVocabulary/CustomVocabularyContext.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Core/Json.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/ASR/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <utility>

namespace sonavek {

namespace text = platform::text;

namespace {

// Built on first use and shared by every load.
const AppLogger& vocabularyLogger() {
  static const AppLogger instance("CustomVocabulary");
  return instance;
}

// The weight every line-format term gets; the line format has no way to give one.
constexpr float lineFormatWeight = 10.0f;
/// Vocabulary files come from the user: read only regular files of sane size.
constexpr std::size_t maxFileBytes = platform::json::Limits{}.maxBytes;

// The sanitised text and what sanitising noticed; the warnings are logged only for the terms of a
// JSON file.
struct Sanitized {
  std::string text;
  std::vector<std::string> warnings;
};

// Format characters count too, so a zero-width joiner alone is enough to trigger the
// control-character path.
bool isControl(char32_t c) {
  const auto category = text::generalCategory(c);
  return category == text::GeneralCategory::control || category == text::GeneralCategory::format;
}

/// What a term may be made of without a warning: letters and marks, blanks,
/// and the hyphen and apostrophe of names.
bool isPlainTermCharacter(char32_t c) {
  return text::isLetter(c) || text::isMark(c) || text::isBlank(c) || c == U'-' || c == U'\'';
}

// The text comes back unchanged unless it holds a control or format character. The warnings are
// added in a fixed order: control, diacritics, numbers, unusual.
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
      // Only the first code point of each cluster is tested, so a CR LF cluster is dropped as a
      // newline. For example, "a\tb" becomes "ab", while "a b" keeps its blank.
      const char32_t first = text::decode(cluster).front();
      if (cluster == " " || !(text::isNewline(first) || text::isWhitespace(first))) rebuilt += cluster;
    }
    out.text = std::move(rebuilt);
  }
  // The text is decoded a second time only when it was rebuilt; otherwise the first decoding is
  // reused.
  const std::u32string kept = hasControl ? text::decode(out.text) : codePoints;
  // The comparison is canonical, so "café" warns because it differs from "cafe" once folded.
  // Composed and decomposed spellings of the same word do not warn.
  if (!text::canonicallyEqual(out.text, text::foldingDiacritics(out.text))) {
    out.warnings.push_back("contains diacritics - consider adding ASCII alias");
  }
  bool hasDigit = false;
  bool hasUnusual = false;
  // Digits are not plain characters, so "R2" gets both the numbers warning and the
  // unusual-characters warning. These checks run on the rebuilt text, so dropped tabs do not
  // count.
  for (const char32_t c : kept) {
    hasDigit = hasDigit || text::isDigit(c);
    hasUnusual = hasUnusual || !isPlainTermCharacter(c);
  }
  if (hasDigit) out.warnings.push_back("contains numbers");
  if (hasUnusual) out.warnings.push_back("contains unusual characters");
  return out;
}

// Every grapheme takes at least one byte, so a text of at most 128 bytes cannot be too long. For
// example, 40 three-byte characters (120 bytes) skip the count, while 50 of them (150 bytes) are
// counted, come to 50 ≤ 128, and are kept.
bool isTooLong(std::string_view text) {
  // Bytes bound characters from above: most texts need no counting.
  return text.size() > CustomVocabularyContext::maxTermCharacters &&
         text::graphemeCount(text) > CustomVocabularyContext::maxTermCharacters;
}

// Absent ids never count as too many. With the limit of 129, a term with 130 ids is skipped.
bool hasTooManyTokens(const std::optional<std::vector<int>>& ids) {
  return ids && ids->size() > CustomVocabularyContext::maxTermTokens;
}

/// Terms and aliases left out for their length, reported once per load: a
/// file of many such lines must not write a log line for each.
struct LengthReport {
  // Every skipped term is counted, but only the first one's text is kept, for the log.
  std::size_t skippedTerms = 0;
  std::string firstSkipped;
  std::size_t droppedAliases = 0;

  void skipTerm(std::string_view text) {
    // The cut is 160 bytes, four per character for 40 characters. It then steps back over
    // continuation bytes (10xxxxxx) so that no code point is split. At most 40 clusters are kept,
    // fewer when clusters span several code points.
    if (skippedTerms++ > 0) return;
    // The beginning only, cut before a UTF-8 lead byte.
    std::size_t cut = std::min<std::size_t>(text.size(), 4 * 40);
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    const auto clusters = text::graphemes(text.substr(0, cut));
    for (std::size_t i = 0; i < clusters.size() && i < 40; ++i) firstSkipped += clusters[i];
  }

  // Logs at most two warnings, and nothing when no term or alias was left out.
  void report() const {
    const std::string limits = std::to_string(CustomVocabularyContext::maxTermCharacters) + " characters";
    if (skippedTerms > 0) {
      vocabularyLogger().warning("Skipped " + std::to_string(skippedTerms) + " term(s) longer than " + limits +
                                 " or " + std::to_string(CustomVocabularyContext::maxTermTokens) +
                                 " tokens; the first begins '" + firstSkipped + "'");
    }
    if (droppedAliases > 0) {
      vocabularyLogger().warning("Dropped " + std::to_string(droppedAliases) + " alias(es) longer than " + limits);
    }
  }
};

// Aliases log no warnings. Too-long aliases are counted, and empty ones are dropped silently. When
// nothing survives the result is absent rather than an empty list, so a term whose aliases all
// vanish looks like one that never had any.
std::optional<std::vector<std::string>> sanitizedAliases(const std::vector<std::string>& aliases,
                                                         LengthReport& report) {
  std::vector<std::string> kept;
  for (const auto& alias : aliases) {
    std::string clean = sanitizeVocabularyTerm(alias).text;
    if (isTooLong(clean)) {
      ++report.droppedAliases;
      continue;
    }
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

/// The lines of valid UTF-8 `text`, cut at every line break (LF, VT, FF,
/// CR, U+0085, U+2028, U+2029; CR LF counts as one); empty lines are left
/// out. Cut on the bytes: a 16 MB file is never decoded whole.
std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  // Returns 0 past the end, so the two-byte and three-byte lookaheads never read out of range.
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = byte(i);
    std::size_t length = 0;
    if (c == '\n' || c == '\v' || c == '\f') {
      length = 1;
    } else if (c == '\r') {
      length = byte(i + 1) == '\n' ? 2 : 1;
    } else if (c == 0xC2 && byte(i + 1) == 0x85) {
      length = 2;
    } else if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
      length = 3;
    }
    if (length == 0) {
      ++i;
      continue;
    }
    // Nothing is pushed when two breaks are adjacent. For example, "a\r\n\r\nb" gives ["a", "b"].
    // Lines are not trimmed here, so a line of blanks survives until `termFromLine` trims it.
    if (i > start) lines.emplace_back(text, start, i - start);
    i += length;
    start = i;
  }
  if (text.size() > start) lines.emplace_back(text, start, text.size() - start);
  return lines;
}

// Empty pieces are kept, and the loop runs once at the end to close the last piece. For example,
// "a,,b" gives "a", "", "b", and "" gives one empty piece.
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
std::optional<CustomVocabularyTerm> termFromLine(const std::string& rawLine, LengthReport& report) {
  const std::string line = text::trimmed(rawLine);
  if (line.empty() || line.front() == '#') return std::nullopt;
  std::string canonical = line;
  std::vector<std::string> aliases;
  // Only the first colon splits the line; any later colons stay inside the aliases. For example,
  // "Kubernetes: k8s, kube" gives the term "Kubernetes" with the aliases "k8s" and "kube".
  if (const auto colon = line.find(':'); colon != std::string::npos) {
    canonical = text::trimmedBlanks(std::string_view(line).substr(0, colon));
    for (const std::string& piece : split(std::string_view(line).substr(colon + 1), ',')) {
      std::string alias = text::trimmedBlanks(piece);
      if (!alias.empty()) aliases.push_back(std::move(alias));
    }
  }
  std::string clean = sanitizeVocabularyTerm(canonical).text;
  // A line such as ": alias" has an empty term and is dropped whole, aliases and all.
  if (clean.empty()) return std::nullopt;
  // A too-long term drops the whole line before its aliases are sanitised, so those aliases are
  // not counted.
  if (isTooLong(clean)) {
    report.skipTerm(clean);
    return std::nullopt;
  }
  return CustomVocabularyTerm(std::move(clean), lineFormatWeight, sanitizedAliases(aliases, report));
}

// `minTermLength` defaults to 3; every other threshold defaults from `ContextBiasingConstants`.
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
  LengthReport lengths;
  for (const CustomVocabularyTerm& term : config.terms) {
    // Terms are rebuilt from the sanitised text rather than copied, so the stored lower-cased text
    // matches what is kept. Weight, token ids and minimum similarity carry over unchanged.
    const Sanitized sanitized = sanitizeVocabularyTerm(term.text());
    // A term too long to be a phrase is left out before its text is logged.
    if (isTooLong(sanitized.text) || hasTooManyTokens(term.tokenIds()) || hasTooManyTokens(term.ctcTokenIds())) {
      lengths.skipTerm(sanitized.text);
      continue;
    }
    // The log shows the text as written in the file. A term that sanitises to nothing can log both
    // its warnings and its skip.
    if (!sanitized.warnings.empty()) {
      vocabularyLogger().warning("Term '" + term.text() + "': " + joinedWith(sanitized.warnings, ", "));
    }
    if (sanitized.text.empty()) {
      vocabularyLogger().warning("Term '" + term.text() + "' is empty after sanitization, skipping");
      continue;
    }
    terms.emplace_back(sanitized.text, term.weight(),
                       term.aliases() ? sanitizedAliases(*term.aliases(), lengths) : std::nullopt, term.tokenIds(),
                       term.ctcTokenIds(), term.minSimilarity());
  }
  lengths.report();
  return withDefaults(std::move(terms), config);
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& path) {
  const std::string contents = platform::files::readRegularText(path, maxFileBytes);
  if (!text::isValidUtf8(contents)) {
    // An invalid file is rejected whole, before any line is read.
    throw platform::SystemError(std::string(platform::domain::file), platform::filecode::readInapplicableStringEncoding,
                                "The file “" + path.filename().string() +
                                    "” couldn’t be opened because the text encoding of its contents can’t be "
                                    "determined.",
                                path.string());
  }
  const std::vector<std::string> lines = nonEmptyLines(contents);
  std::vector<CustomVocabularyTerm> terms;
  // The count of non-empty lines is an upper bound on the terms, since comments and empty terms
  // are left out.
  terms.reserve(lines.size());
  LengthReport lengths;
  for (const std::string& line : lines) {
    if (auto term = termFromLine(line, lengths)) terms.push_back(std::move(*term));
  }
  lengths.report();
  // A default config leaves every threshold unset, so all of them take their defaults.
  return withDefaults(std::move(terms), CustomVocabularyConfig{});
}

CustomVocabularyContext CustomVocabularyContext::loadVocabularyFile(const std::filesystem::path& path) {
  // The bytes are read only to find the first significant one, and the chosen loader reads the
  // file again. Only blank, tab, LF and CR are skipped, so a byte-order mark or a form feed before
  // "{" sends a JSON file to the line format.
  const std::vector<uint8_t> bytes = platform::files::readRegularBytes(path, maxFileBytes);
  for (const uint8_t byte : bytes) {
    if (byte == 0x20 || byte == 0x09 || byte == 0x0A || byte == 0x0D) continue;
    return byte == '{' ? load(path) : loadFromSimpleFormat(path);
  }
  // An empty or all-blank file reaches here and loads as a vocabulary with no terms.
  return loadFromSimpleFormat(path);
}

}  // namespace sonavek
