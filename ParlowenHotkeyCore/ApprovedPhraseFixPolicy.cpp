#include "ParlowenHotkeyCore/ApprovedPhraseFixPolicy.hpp"

#include "Platform/Text/Regex.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>

namespace parlowen::ApprovedPhraseFixPolicy {

namespace text = platform::text;

ApprovedPhraseFixResult apply(std::string_view input, const std::vector<ApprovedPhraseFixEntry>& fixes) {
  if (fixes.empty()) return {std::string(input), false};
  std::vector<ApprovedPhraseFixEntry> ordered = fixes;
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return text::graphemeCount(a.source) > text::graphemeCount(b.source);
  });
  std::string result(input);
  for (const auto& entry : ordered) {
    const std::string source = text::trimmed(entry.source);
    const std::string replacement = text::trimmed(entry.replacement);
    if (source.empty() || replacement.empty()) continue;
    // Whole words in the ASCII sense: no ASCII letter or digit right before or after.
    const text::Regex expression("(?i)(?<![A-Za-z0-9])" + text::Regex::escapedPattern(source) + "(?![A-Za-z0-9])");
    // The replacement is a template: "$0" inserts the match, "\" escapes.
    result = expression.replaceAll(result, replacement);
  }
  const bool changed = !text::canonicallyEqual(result, input);
  return {std::move(result), changed};
}

}  // namespace parlowen::ApprovedPhraseFixPolicy
