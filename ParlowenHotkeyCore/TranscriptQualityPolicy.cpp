/*
 * Scores how much of a transcript one repeated phrase takes up, using the lower-cased, composed
 * word tokens from RuleText.
 */
#include "ParlowenHotkeyCore/TranscriptQualityPolicy.hpp"

#include "ParlowenHotkeyCore/RuleText.hpp"

#include <algorithm>
#include <cmath>

namespace parlowen {

std::vector<std::string> TranscriptQualityPolicy::normalizedTokens(std::string_view text) {
  return RuleText::tokens(text);
}

double TranscriptQualityPolicy::repeatedTokenScore(const std::vector<std::string>& tokens) {
  const std::size_t n = tokens.size();
  if (n < minimumTokens) return 0;
  double best = 0;
  // A span longer than n/3 cannot fit three copies, so the spans tried stop at n/3 or at 8,
  // whichever is smaller.
  const std::size_t longestSpan = std::min(n / minimumRepeats, maximumSpan);
  for (std::size_t span = 1; span <= longestSpan; ++span) {
    std::size_t j = 0;
    // Scans from left to right. At each start it counts consecutive copies of the span, then jumps
    // past a run of three or more copies, or else moves on by one token.
    while (j + minimumRepeats * span <= n) {
      std::size_t copies = 1;
      while (j + (copies + 1) * span <= n &&
             std::equal(tokens.begin() + j, tokens.begin() + j + span, tokens.begin() + j + copies * span)) {
        ++copies;
      }
      if (copies >= minimumRepeats) {
        // For example, 10 tokens holding "a b" four times in a row give span 2 and copies 4, so
        // the score is 8/10 = 0.8.
        best = std::max(best, static_cast<double>(span * copies) / static_cast<double>(n));
        j += span * copies;
      } else {
        j += 1;
      }
    }
  }
  // Rounded to three decimals before it is compared with the threshold.
  return std::round(best * 1000) / 1000;
}

double TranscriptQualityPolicy::repeatedTokenScore(std::string_view text) { return repeatedTokenScore(normalizedTokens(text)); }

bool TranscriptQualityPolicy::isDegenerateTranscript(std::string_view text) {
  const auto tokens = normalizedTokens(text);
  // An empty token list counts as degenerate, while a text under 8 tokens scores 0 and so is not
  // degenerate.
  return tokens.empty() || repeatedTokenScore(tokens) >= degenerateScoreThreshold;
}

}  // namespace parlowen
