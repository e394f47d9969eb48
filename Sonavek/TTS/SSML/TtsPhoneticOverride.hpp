#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sonavek {

/// The pronunciation an SSML phoneme element forces on one word.
struct TtsPhoneticOverride {
  /// Index of the element's word among the words of the result text, from 0.
  std::int64_t wordIndex = 0;
  /// The ph value trimmed of spaces and tabs, cut at spaces (empty pieces
  /// dropped); a value without spaces is one token.
  std::vector<std::string> tokens;
  /// The untrimmed ph value, one text per Unicode scalar value.
  std::vector<std::string> scalarTokens;
  /// The ph value as written.
  std::string raw;
  /// The element's content without spaces and tabs at either end.
  std::string word;

  bool operator==(const TtsPhoneticOverride&) const = default;
};

}  // namespace sonavek
