#pragma once

// Turns a chunk of text into what the Supertonic-3 text encoder and duration
// predictor read: the language checked, the text cleaned (compatibility
// decomposition, emoji, symbols, spacing, quotes), wrapped in language tags,
// and each Unicode scalar mapped through the model's indexer into a row of
// 128 ids with its mask. Immutable and safe to share.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonavek {

class Supertonic3UnicodeProcessor {
 public:
  /// One [1][maxLen] mask per text.
  using Mask = std::vector<std::vector<float>>;
  struct Encoded {
    std::vector<std::vector<int64_t>> ids;  ///< one row of 128 per text
    std::vector<Mask> mask;
  };

  static const std::vector<std::pair<std::u32string, std::u32string>>& symbolReplacements();
  static const std::vector<std::u32string>& decorativeSymbols();
  static const std::vector<std::pair<std::u32string, std::u32string>>& expressionReplacements();

  explicit Supertonic3UnicodeProcessor(std::vector<int64_t> indexer) : indexer_(std::move(indexer)) {}

  const std::vector<int64_t>& indexer() const { return indexer_; }

  /// Throws Supertonic3Error unsupportedLanguage or emptyText; the lists
  /// must have the same length (std::invalid_argument otherwise).
  Encoded encode(const std::vector<std::string>& texts, const std::vector<std::string>& languages) const;

  /// The cleaned text in its tags ("<en>Hello world.</en>"), or "" when
  /// nothing is left after the clean-up.
  static std::string preprocess(std::string_view text, std::string_view lang);
  static std::vector<Mask> mask(const std::vector<int64_t>& lengths, int64_t maxLen);

 private:
  std::vector<int64_t> indexer_;
};

}  // namespace sonavek
