/*
 * Converts English text to a phoneme string. phonemize trims the input, splitWords cuts it into
 * word tokens and single-character tokens, and each word goes through resolveWord. resolveWord
 * tries, in order, the custom lexicon, the initialism overrides, the case-sensitive and lower-case
 * lexicons, letter-by-letter spelling and finally the caller's fallback. Allowed punctuation
 * tokens are glued to the previous output piece; other punctuation is dropped. The helpers in the
 * anonymous namespace classify grapheme clusters by their first code point.
 */
#include "Sonavek/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"

#include "Platform/Text/Text.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonavek/TTS/Shared/EnglishInitialisms.hpp"

#include <algorithm>

namespace sonavek {

namespace {

namespace text = platform::text;

const AppLogger& phonemizerLogger() {
  static const AppLogger logger("KokoroAneEnglishPhonemizer");
  return logger;
}

char32_t firstCodePoint(std::string_view cluster) {
  const auto cps = text::decode(cluster);
  return cps.empty() ? U'\0' : cps.front();
}

// Only the first code point decides, so a letter followed by combining marks still counts as a
// letter.
bool isLetterChar(std::string_view cluster) { return text::isLetter(firstCodePoint(cluster)); }
bool isLetterOrNumber(std::string_view cluster) {
  const char32_t c = firstCodePoint(cluster);
  return text::isLetter(c) || text::isNumber(c);
}
bool isWhitespaceChar(std::string_view cluster) {
  const auto cps = text::decode(cluster);
  return !cps.empty() && text::isWhitespace(cps.front());
}
bool isUppercaseLetter(std::string_view cluster) {
  return text::generalCategory(firstCodePoint(cluster)) == text::GeneralCategory::uppercaseLetter;
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

const std::set<std::string>& knownLeadingApostropheWords() {
  static const std::set<std::string> words = {"'cause", "'em", "'til", "'tis", "'twas", "'twere"};
  return words;
}

// Gathers the run of letters after the apostrophe and checks it, lower-cased, against the list:
// "'Twas" matches as "'twas", while "'hello" does not.
bool startsKnownLeadingApostropheWord(const std::vector<std::string>& chars, size_t index) {
  if (index + 1 >= chars.size() || !isLetterChar(chars[index + 1])) return false;
  std::string run;
  for (size_t k = index + 1; k < chars.size() && isLetterChar(chars[k]); ++k) run += chars[k];
  return knownLeadingApostropheWords().count("'" + text::lowercased(run)) > 0;
}

// Trims whole grapheme clusters whose first code point is white space and leaves inner spacing
// untouched.
std::string trimmed(std::string_view s) {
  const auto chars = text::graphemes(s);
  size_t b = 0, e = chars.size();
  while (b < e && isWhitespaceChar(chars[b])) ++b;
  while (e > b && isWhitespaceChar(chars[e - 1])) --e;
  std::string out;
  for (size_t i = b; i < e; ++i) out += chars[i];
  return out;
}

}  // namespace

// Tokens are built grapheme by grapheme. Letters, numbers and "-" accumulate into the current
// word, white space ends it, and any other character ends it and becomes its own token. Example:
// "well-known, dogs' toys" gives "well-known", ",", "dogs", "'", "toys".
std::vector<std::string> KokoroAneEnglishPhonemizer::splitWords(std::string_view input) {
  const auto chars = text::graphemes(input);
  std::vector<std::string> tokens;
  std::string current;
  const auto flush = [&] {
    if (!current.empty()) tokens.push_back(std::move(current));
    current.clear();
  };
  for (size_t i = 0; i < chars.size(); ++i) {
    const std::string& c = chars[i];
    if (isWhitespaceChar(c)) {
      flush();
    } else if (c == "'") {
      // Inside a word an apostrophe stays only when a letter or number follows it, so "don't"
      // stays whole while a trailing apostrophe is split off.
      if (!current.empty()) {
        if (i + 1 < chars.size() && isLetterOrNumber(chars[i + 1])) {
          current += c;
        } else {
          flush();
          tokens.push_back("'");
        }
      } else if (startsKnownLeadingApostropheWord(chars, i)) {
        current = c;
      } else {
        tokens.push_back("'");
      }
    } else if (isLetterOrNumber(c) || c == "-") {
      current += c;
    } else {
      flush();
      tokens.push_back(c);
    }
  }
  flush();
  return tokens;
}

std::string KokoroAneEnglishPhonemizer::normalizeKey(std::string_view word) {
  std::u32string kept;
  // Lower-casing happens before filtering, so "Don't!" becomes "don't" and "well-known" becomes
  // "wellknown".
  for (char32_t c : text::decode(text::lowercased(word))) {
    if (text::isLetter(c) || text::isMark(c) || text::isDigit(c) || c == U'\'') kept.push_back(c);
  }
  return text::encode(kept);
}

std::optional<std::string> KokoroAneEnglishPhonemizer::spellAsLetterNames(const std::string& word) const {
  // Letter names come from the case-sensitive lexicon's single-character entries. If any letter is
  // missing or empty, the whole spelling is absent; "FBI" gives three letter pronunciations
  // separated by blanks.
  if (caseSensitiveWordToPhonemes.empty()) return std::nullopt;
  const auto chars = text::graphemes(word);
  if (chars.empty()) return std::nullopt;
  std::vector<std::string> letters;
  for (const auto& c : chars) {
    const auto it = caseSensitiveWordToPhonemes.find(c);
    if (it == caseSensitiveWordToPhonemes.end() || it->second.empty()) return std::nullopt;
    letters.push_back(joined(it->second, ""));
  }
  return joined(letters, " ");
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolveWord(const std::string& word,
                                                                   const Fallback& fallback) const {
  const std::string key = normalizeKey(word);
  // The exact spelling is tried before the normalised key, so an entry for "US" beats one for
  // "us".
  if (auto it = customLexicon.find(word); it != customLexicon.end()) return it->second;
  if (auto it = customLexicon.find(key); it != customLexicon.end()) return it->second;

  // A listed initialism that cannot be spelled is not an error; it falls through to the lexicons
  // below.
  if (EnglishInitialisms::letterNameOverrides().count(word)) {
    if (auto spelled = spellAsLetterNames(word)) return spelled;
    phonemizerLogger().warning("Letter-name override '" + word +
                               "' unspellable (missing per-letter lexicon entries); "
                               "falling back to the bundled pronunciation");
  }

  bool skipLower = false;
  auto cs = caseSensitiveWordToPhonemes.find(word);
  if (cs == caseSensitiveWordToPhonemes.end()) cs = caseSensitiveWordToPhonemes.find(key);
  // An empty case-sensitive entry blocks the lower-case lexicon for this word but still allows
  // spelling and the fallback.
  if (cs != caseSensitiveWordToPhonemes.end()) {
    if (!cs->second.empty()) return joined(cs->second, "");
    skipLower = true;
  }
  if (!skipLower) {
    if (auto it = wordToPhonemes.find(key); it != wordToPhonemes.end() && !it->second.empty())
      return joined(it->second, "");
  }

  const auto chars = text::graphemes(word);
  // Words of two to five graphemes that are all upper-case letters, such as "NASA", are spelled
  // when no lexicon held them; "A" and "ABCDEF" are not.
  if (chars.size() >= 2 && chars.size() <= 5 &&
      std::all_of(chars.begin(), chars.end(), [](const std::string& c) { return isUppercaseLetter(c); })) {
    if (auto spelled = spellAsLetterNames(word)) return spelled;
  }
  // A word with nothing left after normalisation, such as "--", is never passed to the fallback.
  if (key.empty()) return std::nullopt;

  std::optional<std::vector<std::string>> symbols;
  try {
    symbols = fallback(key);
  } catch (const std::exception& e) {
    phonemizerLogger().warning("G2P failed on word '" + key + "': " + platform::messageOf(e));
    // The error is logged and rethrown unchanged, so phonemize ends with the fallback's own error.
    throw;
  }
  // An absent or empty result drops only this word; the rest of the input is still produced.
  if (!symbols || symbols->empty()) {
    phonemizerLogger().warning("G2P returned nil for word '" + key + "' \u2014 skipping");
    return std::nullopt;
  }
  return joined(*symbols, "");
}

std::string KokoroAneEnglishPhonemizer::phonemize(std::string_view input, const Fallback& fallback) const {
  const std::string text = trimmed(input);
  if (text.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
  std::vector<std::string> output;
  for (const auto& token : splitWords(text)) {
    if (token.empty()) continue;
    // Single-grapheme tokens that are neither letter nor number are punctuation, and a lone "-"
    // also lands here. Example: "Hi, there!" gives the phonemes of hi with "," attached, a blank,
    // then the phonemes of there with "!" attached.
    if (text::graphemeCount(token) == 1 && !isLetterOrNumber(token)) {
      if (!allowedPunctuation.count(token)) continue;
      // Punctuation before any word becomes a piece of its own, and the next word follows it after
      // a blank.
      if (output.empty()) output.push_back(token);
      else output.back() += token;
      continue;
    }
    if (auto resolved = resolveWord(token, fallback)) output.push_back(*resolved);
  }
  const std::string result = joined(output, " ");
  // Input made only of dropped punctuation or unresolvable words ends here.
  if (result.empty())
    throw KokoroAneError::inputProcessingFailed("produced no phonemes for input '" + text + "'");
  return result;
}

}  // namespace sonavek
