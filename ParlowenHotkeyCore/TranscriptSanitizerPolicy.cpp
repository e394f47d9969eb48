/*
 * Collapses white space in a transcript and removes one trailing sign-off phrase when a long
 * enough sentence comes before it. sanitize normalises the text first and then tries the sign-off
 * split on the normalised text. Both parts of the split are normalised again.
 */
#include "ParlowenHotkeyCore/TranscriptSanitizerPolicy.hpp"

#include "ParlowenHotkeyCore/RuleText.hpp"
#include "Platform/Text/Regex.hpp"
#include "Platform/Text/Text.hpp"

namespace parlowen::TranscriptSanitizerPolicy {

namespace text = platform::text;

namespace {

/// The body ends with a sentence mark; the sign-off alone ends the text,
/// followed at most by marks and white space.
constexpr std::string_view signoffPattern =
    R"((?is)^(.+[.!?])\s+(thank you(?:,?\s+(?:sir|ma'?am|very much|so much))?|thanks(?:\s+(?:a lot|so much))?|thank you for watching|thanks for watching|please subscribe)\s*[.!?]*\s*$)";

// The body must have at least this many words, counted after normalising, or the sign-off is kept.
constexpr std::size_t minimumBodyWords = 8;

}  // namespace

std::string normalizedWhitespace(std::string_view input) { return RuleText::normalized(input); }

std::size_t wordCount(std::string_view input) { return text::words(input).size(); }

std::optional<SignoffSplit> stripTrailingStandaloneSignoff(std::string_view input) {
  std::optional<text::Regex> expression;
  // The expression is compiled again on every call. A compile error makes the function report no
  // sign-off instead of throwing.
  try {
    expression.emplace(signoffPattern);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto match = expression->firstMatch(input);
  // With (?s), the greedy body group runs to the last sentence mark that still leaves a valid
  // sign-off after it.
  if (!match || match->groupCount() < 2) return std::nullopt;
  const auto body = match->group(1);
  const auto signoff = match->group(2);
  if (!body || !signoff) return std::nullopt;
  SignoffSplit split{normalizedWhitespace(*body), normalizedWhitespace(*signoff)};
  // For example, "Okay. Thank you." has a one-word body, so no split is returned.
  if (wordCount(split.body) < minimumBodyWords) return std::nullopt;
  return split;
}

TranscriptSanitizerResult sanitize(std::string_view input) {
  const std::string normalized = normalizedWhitespace(input);
  // White-space-only input gives an empty text marked as unchanged, even though it differs from
  // the input.
  if (normalized.empty()) return {"", false, std::nullopt};
  if (auto split = stripTrailingStandaloneSignoff(normalized)) {
    return {std::move(split->body), true, std::move(split->signoff)};
  }
  // changed is true only when collapsing or trimming altered the text. A sign-off split is always
  // reported as changed.
  const bool changed = normalized != input;
  return {normalized, changed, std::nullopt};
}

}  // namespace parlowen::TranscriptSanitizerPolicy
