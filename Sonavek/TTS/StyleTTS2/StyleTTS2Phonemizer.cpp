/*
 * Turns English text into one phoneme string and then into symbol ids. `phonemize` trims and
 * normalizes the text, splits it with `splitWords`, and resolves each word in a fixed order.
 * Punctuation passes unchanged, then letter-name overrides are spelled, then the lexicon is tried,
 * then short all-capital words are spelled, then the shared G2P model is asked. A word nothing
 * resolves passes as written. The pieces are joined by single spaces, and `encode` hands that
 * string to the text cleaner with a leading pad. Both lexicons are only read after construction.
 */
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Phonemizer.hpp"

#include "Platform/Text/Text.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/G2P/G2PModel.hpp"
#include "Sonavek/TTS/Shared/EnglishInitialisms.hpp"
#include "Sonavek/TTS/Shared/EnglishTextNormalizer.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"

#include <algorithm>

namespace sonavek {

namespace {

namespace st2text = platform::text;

// Returns NUL for an empty cluster. `splitWords` classifies a whole grapheme by this first code
// point alone, so a letter carrying combining marks still counts as a letter.
char32_t st2FirstCodePoint(std::string_view cluster) {
  const auto cps = st2text::decode(cluster);
  return cps.empty() ? U'\0' : cps.front();
}

// Joins with no separator, so a word's token list becomes one phoneme string.
std::string st2Concatenated(const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& t : tokens) out += t;
  return out;
}

// Puts one space between parts and none at the ends, so an empty vector gives "".
std::string st2Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts[i];
  }
  return out;
}

// Each grapheme is searched for as a substring of the cleaner's punctuation string. An empty word
// would pass, but `phonemize` skips empty words before calling this.
bool st2IsPunctuationWord(const std::string& word) {
  const auto& punctuation = StyleTTS2TextCleaner::punctuation();
  for (const auto& c : st2text::graphemes(word))
    if (punctuation.find(c) == std::string::npos) return false;
  return true;
}

// Counts bytes and accepts only ASCII A–Z, so byte length equals letter count. "NASA" qualifies,
// but "A", "Nasa" and six-letter words do not.
bool st2IsAcronym(const std::string& word) {
  if (word.size() < 2 || word.size() > 5) return false;
  return std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

StyleTTS2Phonemizer::StyleTTS2Phonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes)
    : wordToPhonemes_(std::move(wordToPhonemes)), caseSensitiveWordToPhonemes_(std::move(caseSensitiveWordToPhonemes)) {}

// For example, "don't stop!" gives "don't", "stop", "!". Whitespace ends a word without adding an
// entry, and any other character ends the word and becomes an entry of its own.
std::vector<std::string> StyleTTS2Phonemizer::splitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  const auto flush = [&] {
    if (!current.empty()) words.push_back(std::move(current));
    current.clear();
  };
  for (auto& c : st2text::graphemes(text)) {
    const char32_t first = st2FirstCodePoint(c);
    if (st2text::isWhitespace(first)) {
      flush();
    } else if (st2text::isLetter(first) || st2text::isNumber(first) || c == "'" || c == "-") {
      current += c;
    } else {
      flush();
      words.push_back(std::move(c));
    }
  }
  flush();
  return words;
}

// Lower-cases first and then filters, so "Rock-'n'-Roll" becomes "rock'n'roll"; hyphens and other
// punctuation are dropped.
std::string StyleTTS2Phonemizer::normalizeKey(std::string_view word) {
  std::u32string kept;
  for (char32_t c : st2text::decode(st2text::lowercased(word))) {
    if (st2text::isLetter(c) || st2text::isMark(c) || st2text::isDigit(c) || c == U'\'') kept.push_back(c);
  }
  return st2text::encode(kept);
}

// Works byte by byte. Bytes of multi-byte UTF-8 never equal these ASCII letters, so existing IPA
// passes through. Each replaced byte grows to three or four bytes, so the reserve is only a
// starting size.
std::string StyleTTS2Phonemizer::expandMisakiShorthand(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    switch (c) {
      case 'A': out += "eɪ"; break;
      case 'O': out += "oʊ"; break;
      case 'I': out += "aɪ"; break;
      case 'Y': out += "ɔɪ"; break;
      case 'W': out += "aʊ"; break;
      default: out += c;
    }
  }
  return out;
}

// Tries the exact word in the case-sensitive lexicon, then the normalized key there, then the key
// in the main lexicon. A key that normalizes to empty, such as "--", matches nothing. A found
// entry may be empty, and callers check for that.
std::optional<std::vector<std::string>> StyleTTS2Phonemizer::lookupLexicon(const std::string& word) const {
  if (!caseSensitiveWordToPhonemes_.empty()) {
    if (auto it = caseSensitiveWordToPhonemes_.find(word); it != caseSensitiveWordToPhonemes_.end()) return it->second;
  }
  const std::string key = normalizeKey(word);
  if (key.empty()) return std::nullopt;
  if (!caseSensitiveWordToPhonemes_.empty()) {
    if (auto it = caseSensitiveWordToPhonemes_.find(key); it != caseSensitiveWordToPhonemes_.end()) return it->second;
  }
  if (!wordToPhonemes_.empty()) {
    if (auto it = wordToPhonemes_.find(key); it != wordToPhonemes_.end()) return it->second;
  }
  return std::nullopt;
}

// For example, "FBI" needs non-empty case-sensitive entries for "F", "B" and "I". One missing
// letter fails the whole spelling so the caller can fall back. Letter names are separated by
// spaces.
std::optional<std::string> StyleTTS2Phonemizer::spellAsLetterNames(const std::string& word) const {
  std::vector<std::string> parts;
  for (const auto& c : st2text::graphemes(word)) {
    if (caseSensitiveWordToPhonemes_.empty()) return std::nullopt;
    const auto it = caseSensitiveWordToPhonemes_.find(c);
    if (it == caseSensitiveWordToPhonemes_.end() || it->second.empty()) return std::nullopt;
    parts.push_back(expandMisakiShorthand(st2Concatenated(it->second)));
  }
  if (parts.empty()) return std::nullopt;
  return st2Joined(parts);
}

std::string StyleTTS2Phonemizer::phonemize(std::string_view text) const {
  static const AppLogger logger("StyleTTS2Phonemizer");
  const std::string trimmed = st2text::trimmed(text);
  // Blank or whitespace-only text returns "" without throwing.
  if (trimmed.empty()) return {};
  const auto words = splitWords(EnglishTextNormalizer::normalize(trimmed));
  std::vector<std::string> pieces;
  pieces.reserve(words.size());
  int lexiconHits = 0;
  int g2pFallbacks = 0;
  // Set by punctuation, lexicon, spelling or G2P results. Words passed through as graphemes do not
  // set it.
  bool resolved = false;

  for (const auto& word : words) {
    if (word.empty()) continue;
    if (st2IsPunctuationWord(word)) {
      pieces.push_back(word);
      resolved = true;
      continue;
    }
    // Override words are spelled even when the lexicon has them. If spelling fails, a notice is
    // logged and the word continues to the lexicon.
    if (EnglishInitialisms::letterNameOverrides().count(word)) {
      if (auto spelled = spellAsLetterNames(word)) {
        pieces.push_back(std::move(*spelled));
        ++lexiconHits;
        resolved = true;
        continue;
      }
      logger.notice("Letter-name override '" + word +
                    "' unspellable (missing per-letter lexicon entries); "
                    "falling back to the bundled pronunciation");
    }
    // An entry that exists but is empty falls through to spelling and G2P.
    if (auto entry = lookupLexicon(word); entry && !entry->empty()) {
      pieces.push_back(expandMisakiShorthand(st2Concatenated(*entry)));
      ++lexiconHits;
      resolved = true;
      continue;
    }
    // Reached only after a lexicon miss, so lexicon pronunciations of short capitalized words win.
    if (st2IsAcronym(word)) {
      if (auto spelled = spellAsLetterNames(word)) {
        pieces.push_back(std::move(*spelled));
        ++lexiconHits;
        resolved = true;
        continue;
      }
    }
    // Any exception from the model is logged and the word passes as written, so one bad word does
    // not abort the sentence; such words leave `resolved` unchanged.
    try {
      const auto tokens = G2PModel::shared().phonemize(word);
      if (tokens && !tokens->empty()) {
        pieces.push_back(expandMisakiShorthand(st2Concatenated(*tokens)));
        ++g2pFallbacks;
        resolved = true;
      } else {
        logger.notice("G2P returned nil for '" + word + "'; passing graphemes");
        pieces.push_back(word);
      }
    } catch (const platform::Error& e) {
      logger.warning("G2P failed for '" + word + "': " + e.description() + "; passing graphemes");
      pieces.push_back(word);
    } catch (const std::exception& e) {
      logger.warning("G2P failed for '" + word + "': " + platform::messageOf(e) + "; passing graphemes");
      pieces.push_back(word);
    }
  }

  if (!wordToPhonemes_.empty()) {
    logger.debug("Phonemized " + std::to_string(words.size()) + " tokens \u2014 lexicon hits: " +
                 std::to_string(lexiconHits) + ", G2P fallback: " + std::to_string(g2pFallbacks));
  }
  // Input made only of punctuation does not throw, because punctuation counts as resolved. Input
  // whose every word fell through to graphemes does throw, quoting at most the first 40 graphemes
  // of the original text.
  if (!resolved) {
    throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input='" +
                                              st2text::graphemePrefix(text, 40) + "')");
  }
  return st2Joined(pieces);
}

// A blank text yields the cleaner's encoding of "", and text with no resolved word throws from
// `phonemize`.
std::vector<int32_t> StyleTTS2Phonemizer::encode(std::string_view text) const {
  return StyleTTS2TextCleaner::encode(phonemize(text), true);
}

}  // namespace sonavek
