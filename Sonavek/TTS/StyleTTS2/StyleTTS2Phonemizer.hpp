#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavek {

/// English text to the StyleTTS2 voice's IPA string: numbers written as
/// words, then each word through (in order) punctuation, the always-spelled
/// initialisms, the lexicon, the spelling of short all-capital words and the
/// shared neural grapheme-to-phoneme model; Misaki's one-letter diphthong
/// shorthand expanded. An immutable value.
class StyleTTS2Phonemizer {
 public:
  using Lexicon = std::map<std::string, std::vector<std::string>>;

  StyleTTS2Phonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes);

  /// The words' pronunciations joined by single blanks; "" for blank text.
  /// Words the neural model cannot spell pass on as written. Throws
  /// `StyleTTS2Error::phonemizationFailed` when no word was resolved.
  std::string phonemize(std::string_view text) const;
  /// `StyleTTS2TextCleaner::encode(phonemize(text), prependPad: true)`.
  std::vector<int32_t> encode(std::string_view text) const;

  const Lexicon& wordToPhonemes() const { return wordToPhonemes_; }
  const Lexicon& caseSensitiveWordToPhonemes() const { return caseSensitiveWordToPhonemes_; }

  /// Words (letters, numbers, "'" and "-") and single other characters.
  static std::vector<std::string> splitWords(std::string_view text);
  /// Lower-cased, keeping letters, marks, decimal digits and "'".
  static std::string normalizeKey(std::string_view word);
  /// "A", "O", "I", "Y" and "W" replaced by the diphthongs they stand for.
  static std::string expandMisakiShorthand(std::string_view s);

 private:
  std::optional<std::vector<std::string>> lookupLexicon(const std::string& word) const;
  std::optional<std::string> spellAsLetterNames(const std::string& word) const;

  Lexicon wordToPhonemes_;
  Lexicon caseSensitiveWordToPhonemes_;
};

}  // namespace sonavek
