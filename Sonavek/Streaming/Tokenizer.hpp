#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sonavek {

/// The id-to-piece vocabulary of the streaming recognisers ("vocab.json",
/// "tokenizer.json"): a JSON object whose member names are token ids in
/// decimal and whose values are SentencePiece-style pieces ("▁" at the start
/// of a piece is a word boundary). Immutable after construction, so any
/// number of threads may use one instance without a lock.
class Tokenizer {
 public:
  /// Reads the whole file and builds the table. Throws the read error of a
  /// missing or unreadable file and the JSON reader's error for malformed
  /// text; a top level that is not an object (array, number, string) or a
  /// member value that is not a string is thrown as well. Member names that
  /// are not strict decimal integers are skipped.
  explicit Tokenizer(const std::filesystem::path& vocabPath);

  /// The pieces of the known ids concatenated (unknown ids skipped), every
  /// "▁" replaced by a blank, and blanks (Unicode Zs and the tab) trimmed
  /// from both ends; line breaks and inner blanks stay.
  std::string decode(const std::vector<int64_t>& ids) const;
  /// The piece of one id exactly as stored, boundary mark included.
  std::optional<std::string> rawToken(int64_t id) const { return piece(id); }
  std::optional<std::string> piece(int64_t id) const;
  /// The whole id → piece table.
  const std::unordered_map<int64_t, std::string>& vocabulary() const { return idToToken_; }

 private:
  std::map<std::string, std::string> vocab_;
  std::unordered_map<int64_t, std::string> idToToken_;
};

}  // namespace sonavek
