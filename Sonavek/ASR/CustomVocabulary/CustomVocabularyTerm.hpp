#pragma once

#include "Platform/Core/Json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace sonavek {

/// One term of a custom vocabulary: the written form recognition is biased
/// towards, with optional aliases, weight, token ids and similarity.
///
/// Immutable once built: the constructor and the JSON decoder both derive
/// `textLowercased` from `text` and clamp `minSimilarity` to 0...1.
class CustomVocabularyTerm {
 public:
  explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                std::optional<std::vector<std::string>> aliases = std::nullopt,
                                std::optional<std::vector<int>> tokenIds = std::nullopt,
                                std::optional<std::vector<int>> ctcTokenIds = std::nullopt,
                                std::optional<float> minSimilarity = std::nullopt);

  /// The canonical written form.
  const std::string& text() const { return text_; }
  /// Boosting weight; unclamped.
  const std::optional<float>& weight() const { return weight_; }
  /// Other written or spoken forms of the term; absent or non-empty after loading.
  const std::optional<std::vector<std::string>>& aliases() const { return aliases_; }
  /// Token ids as a file supplied them.
  const std::optional<std::vector<int>>& tokenIds() const { return tokenIds_; }
  /// Ids in the CTC model's vocabulary, with the leading word-boundary piece.
  const std::optional<std::vector<int>>& ctcTokenIds() const { return ctcTokenIds_; }
  /// Per-term similarity threshold (0...1) that overrides the context's.
  const std::optional<float>& minSimilarity() const { return minSimilarity_; }
  /// `text` in lower case (full Unicode mapping); never read from or written to a file.
  const std::string& textLowercased() const { return textLowercased_; }

  /// Decodes a term object ("text" required; "weight", "aliases",
  /// "tokenIds", "ctcTokenIds", "minSimilarity" optional). Throws
  /// `platform::json::DecodingError`.
  static CustomVocabularyTerm fromJson(const platform::Json& object);
  /// The file's keys in their order, optional ones only when present.
  platform::Json toJson() const;

  bool operator==(const CustomVocabularyTerm&) const = default;

 private:
  std::string text_;
  std::optional<float> weight_;
  std::optional<std::vector<std::string>> aliases_;
  std::optional<std::vector<int>> tokenIds_;
  std::optional<std::vector<int>> ctcTokenIds_;
  std::optional<float> minSimilarity_;
  std::string textLowercased_;
};

/// The root object of a JSON vocabulary file.
struct CustomVocabularyConfig {
  std::optional<float> alpha;
  std::vector<CustomVocabularyTerm> terms;
  std::optional<float> minCtcScore;
  std::optional<float> minSimilarity;
  std::optional<float> minCombinedConfidence;
  std::optional<int> minTermLength;

  /// Throws `platform::json::DecodingError` on a missing "terms" or a value of the wrong type.
  static CustomVocabularyConfig fromJson(const platform::Json& object);
  platform::Json toJson() const;

  bool operator==(const CustomVocabularyConfig&) const = default;
};

}  // namespace sonavek
