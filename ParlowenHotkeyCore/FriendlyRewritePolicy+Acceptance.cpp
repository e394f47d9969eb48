// The word lists and the acceptance test of the friendly rewrite.
#include "ParlowenHotkeyCore/FriendlyRewritePolicy.hpp"

#include "ParlowenHotkeyCore/RuleText.hpp"
#include "Platform/Text/Regex.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>

namespace parlowen {

namespace text = platform::text;

const std::set<std::string>& FriendlyRewritePolicy::fillerTokens() {
  // Fillers dropped from the front of the draft before the structures are compared, and excluded
  // from the important tokens.
  static const std::set<std::string> tokens = {"okay", "ok", "so", "uh", "um", "basically"};
  return tokens;
}

const std::set<std::string>& FriendlyRewritePolicy::repeatedFillerTokens() {
  // Tokens whose immediate repetition is collapsed to a single occurrence.
  static const std::set<std::string> tokens = {"okay", "ok", "yeah", "yes", "right", "like", "basically"};
  return tokens;
}

const std::set<std::string>& FriendlyRewritePolicy::stopTokens() {
  // Common words excluded from the important tokens even though they have 3 or more graphemes.
  static const std::set<std::string> tokens = {"and", "the", "for", "with", "that", "this", "then", "but"};
  return tokens;
}

const std::vector<std::vector<std::string>>& FriendlyRewritePolicy::repeatedFillerPhrases() {
  // Two-word phrases that are collapsed when they repeat back to back.
  static const std::vector<std::vector<std::string>> phrases = {{"you", "know"}, {"i", "mean"}};
  return phrases;
}

namespace {

/// The alphanumeric tokens of the lower-cased text.
std::vector<std::string> alphanumericTokens(std::string_view input) { return RuleText::tokens(input); }

std::vector<std::string> tokensWithoutSplitConjunctions(const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Drops "and" only when "then" follows, so a draft's "and then" compares equal to the
    // rewrite's ". Then".
    if (tokens[i] == "and" && i + 1 < tokens.size() && tokens[i + 1] == "then") continue;
    out.push_back(tokens[i]);
  }
  return out;
}

std::vector<std::string> tokensWithoutRepeatedFillers(const std::vector<std::string>& tokens) {
  const auto& phrases = FriendlyRewritePolicy::repeatedFillerPhrases();
  const auto& repeatable = FriendlyRewritePolicy::repeatedFillerTokens();
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < tokens.size()) {
    bool skipped = false;
    for (const auto& phrase : phrases) {
      const std::size_t k = phrase.size();
      // A phrase is skipped only when it starts at i and also ends the output kept so far.
      // Example: "you know you know so" keeps "you know so".
      if (i + k <= tokens.size() && std::equal(phrase.begin(), phrase.end(), tokens.begin() + i) &&
          out.size() >= k && std::equal(phrase.begin(), phrase.end(), out.end() - k)) {
        i += k;
        skipped = true;
        break;
      }
    }
    if (skipped) continue;
    // A repeatable token equal to the last kept one is dropped, so "okay okay okay" keeps one
    // "okay".
    if (repeatable.contains(tokens[i]) && !out.empty() && out.back() == tokens[i]) {
      ++i;
      continue;
    }
    out.push_back(tokens[i]);
    ++i;
  }
  return out;
}

std::vector<std::string> conservativeStructureTokens(std::string_view from, bool droppingLeadingFillers) {
  std::vector<std::string> tokens = alphanumericTokens(from);
  // Only the draft side drops leading fillers, matching the rewrite's trimming of fillers at the
  // start.
  if (droppingLeadingFillers) {
    const auto& fillers = FriendlyRewritePolicy::fillerTokens();
    auto first = tokens.begin();
    while (first != tokens.end() && fillers.contains(*first)) ++first;
    tokens.erase(tokens.begin(), first);
  }
  return tokensWithoutRepeatedFillers(tokensWithoutSplitConjunctions(tokens));
}

std::vector<std::string> importantTokens(std::string_view input) {
  const auto& fillers = FriendlyRewritePolicy::fillerTokens();
  const auto& stops = FriendlyRewritePolicy::stopTokens();
  std::vector<std::string> out;
  for (auto& token : alphanumericTokens(input)) {
    // Important tokens have at least 3 graphemes and are neither fillers nor stop words. Example:
    // "we", "so" and "the" are not important, while "build" is.
    if (text::graphemeCount(token) >= 3 && !fillers.contains(token) && !stops.contains(token)) {
      out.push_back(std::move(token));
    }
  }
  return out;
}

bool hasAwkwardSplitArtifacts(std::string_view input) {
  static const text::Regex joinedMarker("(?i)\\b(like|right|okay|ok|yeah)\\.\\s+But\\b");
  static const text::Regex notOnly("(?i)\\bnot\\s+only\\b.*\\.\\s+But\\b");
  // A marker word followed by a full stop and "But", or "not only" followed later by ". But",
  // rejects the rewrite.
  return joinedMarker.isMatch(input) || notOnly.isMatch(input);
}

}  // namespace

double FriendlyRewritePolicy::importantTokenRetentionRatio(std::string_view from, std::string_view to) {
  const auto draftTokens = importantTokens(from);
  const std::set<std::string> a(draftTokens.begin(), draftTokens.end());
  // A draft with no important tokens counts as fully kept, which also avoids dividing by zero.
  if (a.empty()) return 1.0;
  const auto finalTokens = importantTokens(to);
  const std::set<std::string> b(finalTokens.begin(), finalTokens.end());
  std::size_t kept = 0;
  for (const auto& token : a) {
    if (b.contains(token)) ++kept;
  }
  // Duplicates count once, so 3 of 4 distinct important tokens found in the result gives 0.75.
  return static_cast<double>(kept) / static_cast<double>(a.size());
}

bool FriendlyRewritePolicy::shouldUse(std::string_view draft, std::string_view final) {
  const std::string d = RuleText::normalized(draft);
  const std::string f = RuleText::normalized(final);
  // An empty side or an unchanged text is never worth using.
  if (d.empty() || f.empty() || text::canonicallyEqual(d, f)) return false;

  const auto dl = static_cast<std::int64_t>(text::graphemeCount(d));
  const auto fl = static_cast<std::int64_t>(text::graphemeCount(f));
  // Example: a 100-grapheme draft may grow to max(118, 124) = 124, so the flat 24-grapheme
  // allowance decides for drafts under about 134 graphemes.
  const auto growthLimit = std::max(static_cast<std::int64_t>(static_cast<double>(dl) * 1.18), dl + 24);
  if (fl > growthLimit) return false;
  // The same 100-grapheme draft may shrink to 75, and the floor of 2 only matters for drafts under
  // 3 graphemes.
  const auto shrinkLimit = std::max<std::int64_t>(static_cast<std::int64_t>(static_cast<double>(dl) * 0.75), 2);
  if (fl < shrinkLimit) return false;

  // Leading fillers, split conjunctions and repeated fillers are set aside. Apart from those, the
  // rewrite must keep the draft's tokens in the same order.
  if (conservativeStructureTokens(d, true) != conservativeStructureTokens(f, false)) return false;
  // Every important draft token must survive in the result.
  if (importantTokenRetentionRatio(d, f) < 1.0) return false;

  const std::size_t dw = text::whitespaceWords(d).size();
  const std::size_t fw = text::whitespaceWords(f).size();
  // Example: a 6-word draft needs 4 words in the result, a 3-word draft needs 3, and a draft of 0
  // or 1 word needs 2.
  const std::size_t minimumWords = dw >= 4 ? 4 : (dw <= 1 ? 2 : dw);
  if (fw < minimumWords) return false;

  return !hasAwkwardSplitArtifacts(f);
}

}  // namespace parlowen
