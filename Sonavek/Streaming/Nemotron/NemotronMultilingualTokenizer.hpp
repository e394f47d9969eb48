#pragma once

#include "Sonavek/Streaming/Tokenizer.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sonavek {

/// Decoded multilingual text and the language its first tag announced.
struct NemotronMultilingualDecoded {
  std::string text;
  std::optional<std::string> detectedLanguage;
  bool operator==(const NemotronMultilingualDecoded&) const = default;
};

/// The multilingual model's vocabulary with its language-tag tokens (a code
/// between angle brackets). Immutable: any number of threads may share one.
class NemotronMultilingualTokenizer {
 public:
  /// Reads `tokenizer.json` as `Tokenizer` does; its errors pass through.
  NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath, std::set<int64_t> langTagTokenIds);

  /// Tags are dropped from the text; the first tag with a piece sets the
  /// language (brackets removed). The text is `Tokenizer::decode` of the
  /// rest with every run of two or more blanks made one.
  NemotronMultilingualDecoded decode(const std::vector<int64_t>& ids) const;
  /// The stored piece of an id, tags included.
  std::optional<std::string> rawToken(int64_t id) const { return base_.rawToken(id); }
  /// The tag id whose piece is exactly "<" + code + ">" (case-sensitive).
  std::optional<int64_t> langTagTokenId(const std::string& language) const;

  const Tokenizer& base() const { return base_; }
  const std::set<int64_t>& langTagTokenIds() const { return langTagTokenIds_; }

 private:
  Tokenizer base_;
  std::set<int64_t> langTagTokenIds_;
};

}  // namespace sonavek
