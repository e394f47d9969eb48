#pragma once

#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sonavek {

/// A user's own Mandarin pronunciations: a word and the tokens spoken for it,
/// each a pinyin syllable with a tone digit ("yin2") or, after "@", a run of
/// the voice's phoneme symbols copied as is ("@ㄑ应4").
///
/// File: one word a line, then its tokens, separated by blanks; "#" lines
/// and blank lines skipped; a word on one line only. Every failure is
/// `KokoroAneError::inputProcessingFailed` with a message naming the word or
/// the line.
class MandarinCustomLexicon {
 public:
  /// A pinyin syllable, or a ready run of phoneme symbols.
  struct Token {
    std::variant<MandarinPinyinNormalizer::Syllable, std::string> value;
    static Token syllable(MandarinPinyinNormalizer::Syllable s) { return Token{std::move(s)}; }
    static Token bopomofo(std::string symbols) { return Token{std::move(symbols)}; }
    bool isSyllable() const { return value.index() == 0; }
    bool operator==(const Token&) const = default;
  };
  using Entries = std::map<std::string, std::vector<Token>>;

  MandarinCustomLexicon() = default;
  explicit MandarinCustomLexicon(Entries entries);
  /// Parses every token text; throws at the first invalid word or token.
  static MandarinCustomLexicon fromTexts(const std::map<std::string, std::vector<std::string>>& entries);
  static MandarinCustomLexicon parse(std::string_view text);
  /// Reads the file (read errors pass through) and parses it.
  static MandarinCustomLexicon load(const std::filesystem::path& from);
  static const MandarinCustomLexicon& empty();

  const Entries& entries() const { return entries_; }
  int maxKeyCharCount() const { return maxKeyCharCount_; }
  size_t count() const { return entries_.size(); }
  bool isEmpty() const { return entries_.empty(); }

  /// The longest word starting at `from` in `characters`: its length in
  /// characters and its tokens.
  std::optional<std::pair<int, std::vector<Token>>> longestMatch(const std::vector<std::string>& characters,
                                                                 size_t from) const;
  /// This lexicon's entries and `other`'s, `other` winning on a shared word.
  MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;

  /// The symbols an "@" token may hold: the voice's initials, finals and
  /// tone digits, and the punctuation the Mandarin front end lets through.
  static const std::set<std::string>& allowedBopomofoCharSet();

  bool operator==(const MandarinCustomLexicon&) const = default;

 private:
  static MandarinCustomLexicon fromOrderedTexts(
      const std::vector<std::pair<std::string, std::vector<std::string>>>& entries);
  static Token parseToken(const std::string& text, const std::string& word);
  static void validateBopomofo(const std::string& symbols, const std::string& word);

  Entries entries_;
  int maxKeyCharCount_ = 0;
};

}  // namespace sonavek
