#pragma once

// The bound every voice of `speak` puts on its input text.

#include "Platform/Text/Text.hpp"

#include <optional>
#include <string>

namespace speak {

/// The longest text (or phoneme or IPA string) the tool speaks, in
/// user-perceived characters: about 1,500 words, some ten minutes of speech.
/// Longer texts are refused rather than run for tens of minutes.
inline constexpr std::size_t maxTextCharacters = 10000;

/// Why `text`, given with the option `what`, may not be spoken; absent when
/// it may.
inline std::optional<std::string> textProblem(const std::string& text, const std::string& what) {
  if (platform::text::trimmed(text).empty()) return what + " is empty; there is nothing to speak";
  // Bytes bound characters from above: short texts need no counting.
  const std::size_t characters = text.size() <= maxTextCharacters ? text.size() : platform::text::graphemeCount(text);
  if (characters <= maxTextCharacters) return std::nullopt;
  return what + " is too long: " + std::to_string(characters) + " characters, the limit is " +
         std::to_string(maxTextCharacters) + "; split it into shorter texts";
}

}  // namespace speak
