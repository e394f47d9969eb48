#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonavek {

/// Turns normalised English text into the phoneme string of the Kokoro
/// English voice: words separated by single blanks, allowed punctuation glued
/// to the word before it. Words resolve through the custom lexicon, listed
/// initialisms, the case-sensitive and lower-case lexicons, spelling of short
/// all-capital words, and last the neural fallback. An immutable value.
struct KokoroAneEnglishPhonemizer {
  using Lexicon = std::map<std::string, std::vector<std::string>>;
  /// A word (its lookup key) to its phoneme symbols, or absent; may throw.
  using Fallback = std::function<std::optional<std::vector<std::string>>(const std::string&)>;

  Lexicon wordToPhonemes;
  Lexicon caseSensitiveWordToPhonemes;
  std::map<std::string, std::string> customLexicon;
  std::set<std::string> allowedPunctuation;

  /// Throws `KokoroAneError::inputProcessingFailed` for empty input or input
  /// that yields no phonemes; a fallback error ends the call unchanged.
  std::string phonemize(std::string_view text, const Fallback& fallback) const;
  /// Words, single punctuation characters and apostrophes as tokens.
  static std::vector<std::string> splitWords(std::string_view text);
  /// Lower-cased, keeping letters, marks, decimal digits and "'".
  static std::string normalizeKey(std::string_view word);

 private:
  std::optional<std::string> resolveWord(const std::string& word, const Fallback& fallback) const;
  std::optional<std::string> spellAsLetterNames(const std::string& word) const;
};

}  // namespace sonavek
