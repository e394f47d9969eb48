#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parlowen {

/// How much of a transcript is one short phrase said over and over.
struct TranscriptQualityPolicy {
  TranscriptQualityPolicy() = delete;

  /// A score at or above this makes a transcript degenerate.
  static constexpr double degenerateScoreThreshold = 0.25;
  /// Texts with fewer tokens score 0.
  static constexpr std::size_t minimumTokens = 8;
  /// Longest repeated phrase looked for, in tokens.
  static constexpr std::size_t maximumSpan = 8;
  /// Copies in a row that make a repeat.
  static constexpr std::size_t minimumRepeats = 3;

  /// True when the text has no token or its repeated-token score is at least 0.25.
  static bool isDegenerateTranscript(std::string_view text);
  /// Share of the tokens taken by the best run of three or more copies of
  /// one phrase of up to 8 tokens, 0 to 1 with three decimals.
  static double repeatedTokenScore(std::string_view text);
  static double repeatedTokenScore(const std::vector<std::string>& tokens);
  /// The words of the lower-cased text.
  static std::vector<std::string> normalizedTokens(std::string_view text);
};

}  // namespace parlowen
