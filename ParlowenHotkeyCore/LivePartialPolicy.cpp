/*
 * Reads the live caption's switch from the environment and shapes caption text. Over-long text
 * collapses to its end behind an ellipsis.
 */
#include "ParlowenHotkeyCore/LivePartialPolicy.hpp"

#include "ParlowenHotkeyCore/RuleText.hpp"
#include "Platform/Text/Text.hpp"

namespace parlowen {

namespace text = platform::text;

bool LivePartialPolicy::isEnabled(const Environment& environment) {
  const auto value = Settings::value(environment, flagName);
  if (!value) return false;
  // The accepted words are ASCII, so ASCII lower-casing decides as Unicode would.
  const std::string word = Settings::asciiLowercased(Settings::trimmedBlanks(*value));
  if (word.empty()) return false;
  // Any other word, such as "enabled" or "2", leaves the caption off.
  return word == "1" || word == "true" || word == "yes" || word == "on";
}

std::string LivePartialPolicy::captionText(std::string_view from, std::int64_t maxCharacters) {
  std::string joined;
  for (const std::string& piece : text::whitespaceWords(from)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  if (joined.empty()) return {};
  const std::int64_t m = maxCharacters;
  // Below 2 there is no room for the ellipsis plus one character, so the text comes back whole.
  if (m < 2 || static_cast<std::int64_t>(text::graphemeCount(joined)) <= m) return joined;

  const std::vector<std::string> tail = [&] {
    std::vector<std::string> clusters = text::graphemes(joined);
    // Keeps the last m − 1 clusters, so that with the ellipsis the caption is exactly m
    // characters; m = 88 keeps 87.
    return std::vector<std::string>(clusters.end() - (m - 1), clusters.end());
  }();
  const std::string ellipsis = "\u2026";
  std::size_t firstBlank = tail.size();
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (tail[i] == " ") {
      firstBlank = i;
      break;
    }
  }
  std::string out = ellipsis;
  const std::size_t start =
      (firstBlank < tail.size() && static_cast<std::int64_t>(firstBlank) < m / 3) ? firstBlank + 1 : 0;
  for (std::size_t i = start; i < tail.size(); ++i) out += tail[i];
  return out;
}

bool LivePartialPolicy::shouldRenderCaption(std::string_view text) { return !Settings::trimmed(text).empty(); }

}  // namespace parlowen
