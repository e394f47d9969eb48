/*
 * Implements the shared text helpers on top of the platform text and regex layer. Every function
 * keeps no state except the whitespace expression cached by normalized.
 */
#include "ParlowenHotkeyCore/RuleText.hpp"

#include "Platform/Text/Regex.hpp"
#include "Platform/Text/Text.hpp"

namespace parlowen {

namespace text = platform::text;

std::string RuleText::normalized(std::string_view input) {
  // Built on the first call and reused by every later call.
  static const text::Regex whitespaceRun("\\s+");
  return text::trimmed(whitespaceRun.replaceAll(input, " "));
}

std::vector<std::string> RuleText::tokens(std::string_view input) {
  return text::words(text::nfc(text::lowercased(input)));
}

bool RuleText::hasDevanagariOrWord(std::string_view input, std::span<const std::string_view> words) {
  // The Devanagari range is checked first, on the original text, so a hit there skips building any
  // word expression.
  if (containsScalarIn(input, 0x0900, 0x097F)) return true;
  const std::string lower = text::lowercased(input);
  for (const std::string_view word : words) {
    if (text::Regex("\\b" + std::string(word) + "\\b").isMatch(lower)) return true;
  }
  return false;
}

bool RuleText::containsScalarIn(std::string_view input, char32_t lower, char32_t upper) {
  for (const char32_t c : text::decode(input)) {
    if (c >= lower && c <= upper) return true;
  }
  return false;
}

}  // namespace parlowen
