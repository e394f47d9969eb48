/*
 * Reads a user word list that maps Chinese words to pinyin-with-tone tokens or raw bopomofo
 * tokens, checks every token, and finds the longest listed word at a position in a character list.
 * Text goes through parse, which splits it into lines and checks duplicates and format.
 * fromOrderedTexts then parses and checks each token, and the constructor records the longest key
 * length, which bounds longestMatch. Every failure throws inputProcessingFailed with a
 * "MandarinCustomLexicon: " prefix. merged combines two lexicons, with the argument's entries
 * winning.
 */
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneError.hpp"

#include <algorithm>

namespace sonavek {

namespace {

namespace text = platform::text;

[[noreturn]] void lexiconFailure(const std::string& message) {
  throw KokoroAneError::inputProcessingFailed("MandarinCustomLexicon: " + message);
}

// Only tabs and space separators count as blanks for trimming, so other white space, such as a
// form feed, is not trimmed but still splits fields.
bool lexiconBlank(char32_t c) { return c == U'\t' || text::generalCategory(c) == text::GeneralCategory::spaceSeparator; }

std::string trimmedLexiconLine(std::string_view line) {
  const auto cps = text::decode(line);
  size_t b = 0, e = cps.size();
  while (b < e && lexiconBlank(cps[b])) ++b;
  while (e > b && lexiconBlank(cps[e - 1])) --e;
  return text::encode(std::u32string_view(cps).substr(b, e - b));
}

/// Fields split at every run of white space (line breaks included).
std::vector<std::string> lexiconFields(std::string_view line) {
  std::vector<std::string> fields;
  std::u32string current;
  for (char32_t c : text::decode(line)) {
    if (text::isWhitespace(c)) {
      if (!current.empty()) fields.push_back(text::encode(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) fields.push_back(text::encode(current));
  return fields;
}

// Measured in grapheme clusters, the same unit that longestMatch steps through; no entries give 0.
int keyCharCount(const MandarinCustomLexicon::Entries& entries) {
  int most = 0;
  for (const auto& [word, tokens] : entries) most = std::max(most, static_cast<int>(text::graphemeCount(word)));
  return most;
}

}  // namespace

MandarinCustomLexicon::MandarinCustomLexicon(Entries entries)
    : entries_(std::move(entries)), maxKeyCharCount_(keyCharCount(entries_)) {}

const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
  static const MandarinCustomLexicon lexicon;
  return lexicon;
}

const std::set<std::string>& MandarinCustomLexicon::allowedBopomofoCharSet() {
  // Built once from every grapheme of every initial and final symbol, the tone digits 1 to 5 and
  // the allowed punctuation: the characters a raw "@" token may use.
  static const std::set<std::string> set = [] {
    std::set<std::string> s;
    for (const auto& [k, v] : MandarinBopomofoMap::initialMap())
      for (const auto& c : text::graphemes(v)) s.insert(c);
    for (const auto& [k, v] : MandarinBopomofoMap::finalMap())
      for (const auto& c : text::graphemes(v)) s.insert(c);
    for (char d : std::string("12345")) s.insert(std::string(1, d));
    for (const auto& p : MandarinBopomofoMap::allowedPunctuation()) s.insert(p);
    return s;
  }();
  return set;
}

void MandarinCustomLexicon::validateBopomofo(const std::string& symbols, const std::string& word) {
  // The error names the first character outside the set, in written order.
  for (const auto& c : text::graphemes(symbols))
    if (!allowedBopomofoCharSet().count(c))
      lexiconFailure("'" + word + "' bopomofo token contains char '" + c + "' that is not in the v1.1-zh vocab");
}

MandarinCustomLexicon::Token MandarinCustomLexicon::parseToken(const std::string& token, const std::string& word) {
  if (token.empty()) lexiconFailure("'" + word + "' has an empty token");
  // "@" marks a raw symbol token: "@ㄓ中1" is checked character by character and kept as written,
  // with no syllable rules applied.
  if (token[0] == '@') {
    const std::string rest = token.substr(1);
    if (rest.empty()) lexiconFailure("'" + word + "' has a bare '@' token");
    validateBopomofo(rest, word);
    return Token::bopomofo(rest);
  }
  // Any other token must be a pinyin base with a tone digit, such as "zi4", and must also encode
  // through MandarinBopomofoMap without erhua, so a well-formed but unknown syllable still fails
  // here.
  const auto syllable = MandarinPinyinNormalizer::parseDigitForm(token);
  if (!syllable)
    lexiconFailure("'" + word + "' has invalid pinyin token '" + token + "' (expected base+tone-digit, e.g. 'zi4')");
  if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false))
    lexiconFailure("'" + word + "' token '" + token + "' parsed but MandarinBopomofoMap can't encode it");
  return Token::syllable(*syllable);
}

MandarinCustomLexicon MandarinCustomLexicon::fromOrderedTexts(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& entries) {
  Entries parsed;
  for (const auto& [word, tokens] : entries) {
    if (word.empty()) lexiconFailure("empty word");
    if (tokens.empty()) lexiconFailure("'" + word + "' has no tokens");
    std::vector<Token> list;
    for (const auto& t : tokens) list.push_back(parseToken(t, word));
    // A word repeated in the input replaces its earlier entry; parse rejects repeats before they
    // reach this point.
    parsed[word] = std::move(list);
  }
  return MandarinCustomLexicon(std::move(parsed));
}

MandarinCustomLexicon MandarinCustomLexicon::fromTexts(const std::map<std::string, std::vector<std::string>>& entries) {
  // Map order is key order, so the first invalid entry reported is the one with the smallest key,
  // not the first one given.
  return fromOrderedTexts({entries.begin(), entries.end()});
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view input) {
  std::vector<std::pair<std::string, std::vector<std::string>>> ordered;
  std::map<std::string, size_t> seen;
  size_t lineNumber = 0;
  size_t at = 0;
  // Using <= makes the text after the last line feed a line too, so a final line without a line
  // feed is read. After a trailing line feed, that last line is empty and skipped, and empty input
  // gives an empty lexicon.
  while (at <= input.size()) {
    const size_t end = input.find('\n', at);
    std::string_view raw = input.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? input.size() + 1 : end + 1;
    ++lineNumber;
    // A carriage return before the line feed ends the line with it.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string line = trimmedLexiconLine(raw);
    // Lines are trimmed before the "#" test, so an indented comment is still skipped, while a "#"
    // later in a line becomes part of the fields.
    if (line.empty() || line[0] == '#') continue;
    auto fields = lexiconFields(line);
    // Example: "重庆\tchong2 qing4" gives the word "重庆" and two tokens, while a line holding only a
    // word fails with its 1-based line number.
    if (fields.size() < 2)
      lexiconFailure("line " + std::to_string(lineNumber) + " has no tokens: '" + line + "'");
    const std::string word = fields.front();
    // Duplicates are caught here with the later line's number, so fromOrderedTexts never sees two
    // entries for one word.
    if (seen.count(word))
      lexiconFailure("duplicate word '" + word + "' on line " + std::to_string(lineNumber));
    seen[word] = lineNumber;
    fields.erase(fields.begin());
    ordered.emplace_back(word, std::move(fields));
  }
  // Validated in file order: the first invalid word of the file is reported.
  return fromOrderedTexts(ordered);
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& from) {
  // Reads at most 64 MiB and checks for valid UTF-8 before parsing.
  const auto bytes = platform::files::readRegularText(from, 64u << 20);
  if (!text::isValidUtf8(bytes)) lexiconFailure("file is not valid UTF-8 at " + from.string());
  return parse(bytes);
}

std::optional<std::pair<int, std::vector<MandarinCustomLexicon::Token>>> MandarinCustomLexicon::longestMatch(
    const std::vector<std::string>& characters, size_t from) const {
  if (entries_.empty() || from >= characters.size()) return std::nullopt;
  // Lengths beyond the longest key are never tried, which keeps each search short.
  const int longest = std::min(static_cast<int>(characters.size() - from), maxKeyCharCount_);
  // The longest length is tried first, so the first hit is the longest match: with "重庆" and "重"
  // listed, searching "重庆市" from 0 gives length 2.
  for (int length = longest; length >= 1; --length) {
    std::string candidate;
    for (size_t i = from; i < from + static_cast<size_t>(length); ++i) candidate += characters[i];
    // The returned length counts entries of the character list, so the caller can advance by it.
    if (const auto it = entries_.find(candidate); it != entries_.end()) return std::make_pair(length, it->second);
  }
  return std::nullopt;
}

MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
  Entries all = entries_;
  // For a word in both lexicons the other lexicon's tokens win, and the constructor recomputes the
  // longest key length.
  for (const auto& [word, tokens] : other.entries_) all[word] = tokens;
  return MandarinCustomLexicon(std::move(all));
}

}  // namespace sonavek
