#pragma once

#include "Platform/Core/Error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sonavek {

/// The error of loading an ARPA file.
class ARPAError : public platform::Error {
 public:
  /// "Cannot open ARPA file: <path>"
  static ARPAError cannotOpen(const std::string& path);

 private:
  using platform::Error::Error;
};

/// A word bigram language model read from an ARPA back-off file. Only the
/// "\1-grams:" and "\2-grams:" sections are kept; their base-10 logarithms
/// become natural ones. A value type: scoring only reads it.
///
/// The file is read in chunks and split into lines as it goes. Each line is
/// trimmed; "\data\", "ngram " count lines and empty lines are skipped,
/// "\end\" stops reading (a file without it is read to its end), a line
/// starting with a backslash names the current section, and any other line
/// is TAB-separated fields whose first is a number. A line whose first field
/// is not a number, or that is not UTF-8, is skipped as malformed; a bigram
/// line of two fields whose words are joined by a space is skipped too.
/// Skipped lines are counted and reported in one warning each kind when the
/// load ends, never one log line per line.
struct ARPALanguageModel {
  struct Entry {
    /// Natural-log probability.
    float logProb = 0;
    /// Natural-log back-off weight.
    float backoff = 0;
    bool operator==(const Entry&) const = default;
  };

  /// ln 10: turns the file's base-10 logarithms into natural ones.
  static constexpr float log10ToNat = 2.3025851f;
  /// The score of a word the model does not know (about 10^-10).
  static constexpr float unkLogProb = -23.026f;

  std::unordered_map<std::string, Entry> unigrams;
  /// History word → word → entry.
  std::unordered_map<std::string, std::unordered_map<std::string, Entry>> bigrams;

  /// Throws `ARPAError::cannotOpen` when the file cannot be opened or is not
  /// a regular file, and the
  /// platform's read error when reading it fails part way.
  static ARPALanguageModel load(const std::filesystem::path& path);

  /// ln P(word | prev): the bigram's value when the model has it, else the
  /// unigram's (or `unkLogProb`) plus the back-off of `prev` (0 when `prev`
  /// is absent or unknown). Words compare under canonical equivalence.
  float score(std::string_view word, std::optional<std::string_view> prev) const;

  bool operator==(const ARPALanguageModel&) const = default;
};

}  // namespace sonavek
