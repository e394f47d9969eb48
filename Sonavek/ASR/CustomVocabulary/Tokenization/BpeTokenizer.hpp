#pragma once

#include "Platform/Core/Error.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonavek {

/// Text to token ids of a byte-pair-encoding vocabulary read from a
/// "tokenizer.json" (the BPE model type only: "model"."vocab",
/// "model"."merges" and "added_tokens"; every other key is ignored).
///
/// Encoding lower-cases the text, normalises it to NFKC, marks word starts
/// with U+2581 in place of blanks and merges its user-perceived characters
/// by the merge list, lowest rank first. There is no pre-tokeniser, no
/// special-token handling and no byte fallback. Pieces compare under
/// canonical equivalence. Immutable after loading; `encode` may run on any
/// number of threads at once.
class BpeTokenizer {
 public:
  class Error : public platform::Error {
   public:
    /// "tokenizer.json not found at <path>"
    static Error fileNotFound(const std::filesystem::path& path);
    /// "Invalid JSON: <detail>"
    static Error invalidJSON(const std::string& detail);
    /// "Missing required field: <name>"
    static Error missingField(const std::string& name);
    /// "Unsupported tokenizer type: <type>. Only 'BPE' is supported."
    static Error unsupportedTokenizerType(const std::string& type);

   private:
    using platform::Error::Error;
  };

  /// Reads "tokenizer.json" in `folder`. Throws `BpeTokenizer::Error`, the
  /// read error, or the JSON parser's error.
  static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& folder);

  /// Token ids of `text`. `addSpecialTokens` has no effect; with
  /// `prependWordBoundary` the text starts a word. A piece in neither
  /// dictionary becomes the id of "<unk>" (added tokens first), else 0.
  std::vector<int> encode(const std::string& text, bool addSpecialTokens, bool prependWordBoundary) const;

  /// Piece → id, from "model"."vocab".
  const std::unordered_map<std::string, int>& vocab() const { return vocab_; }
  /// The merge rules in file order; the index is the rank.
  const std::vector<std::pair<std::string, std::string>>& merges() const { return merges_; }
  /// Content → id, from "added_tokens".
  const std::unordered_map<std::string, int>& addedTokens() const { return addedTokens_; }

  BpeTokenizer(std::unordered_map<std::string, int> vocab, std::vector<std::pair<std::string, std::string>> merges,
               std::unordered_map<std::string, int> addedTokens);

 private:
  std::optional<int> rankOf(const std::string& left, const std::string& right) const;
  std::optional<int> idOf(const std::string& piece) const;

  // Keys of the dictionaries are kept in NFC, so that canonically
  // equivalent pieces find each other.
  std::unordered_map<std::string, int> vocab_;
  std::vector<std::pair<std::string, std::string>> merges_;
  std::unordered_map<std::string, int> addedTokens_;
  /// A pair's rank: that of its first listing.
  std::unordered_map<std::string, int> rankByPair_;
};

}  // namespace sonavek
