#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace parlowen {

struct TranscriptSanitizerResult {
  std::string text;
  bool changed = false;
  /// The sign-off that was removed (white space normalised, without the
  /// marks after it); absent when none was.
  std::optional<std::string> strippedTrailingSignoff;
  bool operator==(const TranscriptSanitizerResult&) const = default;
};

/// Tidies a transcript: white space collapsed to single blanks, ends trimmed,
/// and one trailing stand-alone sign-off ("thank you", "thanks for
/// watching", ...) removed after a complete sentence of at least 8 words.
namespace TranscriptSanitizerPolicy {

struct SignoffSplit {
  std::string body;
  std::string signoff;
};

TranscriptSanitizerResult sanitize(std::string_view text);

std::string normalizedWhitespace(std::string_view text);
std::optional<SignoffSplit> stripTrailingStandaloneSignoff(std::string_view text);
/// Maximal runs of letter or number characters.
std::size_t wordCount(std::string_view text);

}  // namespace TranscriptSanitizerPolicy

}  // namespace parlowen
