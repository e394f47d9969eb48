#pragma once

#include "Platform/Core/Error.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace sonavek {

/// The character-level BERT input of the polyphone model: "[CLS]", one id per
/// character, "[SEP]", then "[PAD]" up to a fixed length. Characters are looked
/// up whole, as written (no case change, no normalisation).
struct MandarinBertTokenizer {
  class LoadError : public platform::Error {
   public:
    /// "BERT vocab is missing required special token '<token>'"
    static LoadError missingSpecialToken(const std::string& token);
    /// "BERT vocab at <path> is empty"
    static LoadError emptyVocab(const std::filesystem::path& file);

   private:
    using platform::Error::Error;
  };

  struct Encoded {
    std::vector<int32_t> inputIds;
    std::vector<int32_t> attentionMask;
    std::vector<int32_t> tokenTypeIds;
    std::vector<int> tokenPositionForChar;  ///< character i sits at i + 1
    bool operator==(const Encoded&) const = default;
  };

  static constexpr int defaultMaxLength = 512;

  std::map<std::string, int32_t> vocab;
  int32_t clsId = 0, sepId = 0, padId = 0, unkId = 0;

  /// Throws `missingSpecialToken` for the first of "[CLS]", "[SEP]", "[PAD]",
  /// "[UNK]" the map lacks.
  explicit MandarinBertTokenizer(std::map<std::string, int32_t> vocab);
  /// "vocab.txt": the token on line n has id n (a later line of the same
  /// token wins); line feeds split, a carriage return ending a line is dropped.
  static MandarinBertTokenizer load(const std::filesystem::path& vocabURL);

  /// The first `maxLength` - 2 characters, framed and padded to `maxLength`
  /// (taken as at least 2).
  Encoded encode(const std::vector<std::string>& chars, int maxLength = defaultMaxLength) const;
};

}  // namespace sonavek
