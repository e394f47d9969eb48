#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace parlowen {

/// The outcome of a rule-based rewrite.
struct FriendlyRewriteResult {
  /// The rewritten text when accepted, else the input with its white space normalised.
  std::string text;
  /// True exactly when the rewrite was accepted.
  bool changed = false;
  /// Labels of the steps that changed the text, in the order they ran.
  std::vector<std::string> rules;

  friend bool operator==(const FriendlyRewriteResult&, const FriendlyRewriteResult&) = default;
};

/// Tidies a dictated English transcript by fixed rules, without a model:
/// leading fillers out, stuttered fillers collapsed, run-on speech split at
/// a few spoken discourse markers, spacing around sentence marks mended,
/// "I" and sentence starts capitalised, a final full stop, and technical
/// tokens given back the case they were recognised in. A candidate must pass
/// `shouldUse` or the input comes back unchanged. Mixed-language texts
/// (Devanagari, Arabic, CJK, common romanised Hindi) are never rewritten.
struct FriendlyRewritePolicy {
  FriendlyRewritePolicy() = delete;

  /// "okay", "ok", "so", "uh", "um", "basically".
  static const std::set<std::string>& fillerTokens();
  /// "okay", "ok", "yeah", "yes", "right", "like", "basically".
  static const std::set<std::string>& repeatedFillerTokens();
  /// "and", "the", "for", "with", "that", "this", "then", "but".
  static const std::set<std::string>& stopTokens();
  /// "you know", then "i mean", as token sequences.
  static const std::vector<std::vector<std::string>>& repeatedFillerPhrases();

  static FriendlyRewriteResult rewrite(std::string_view text);

  /// True when `final` may replace `draft`: different, within the length
  /// limits, the same words once fillers, stutters and the "and" of a split
  /// "and then" are set aside, every important word kept, enough words, and
  /// no awkward split.
  static bool shouldUse(std::string_view draft, std::string_view final);
  /// The share (0...1) of the draft's distinct important words found in the final text.
  static double importantTokenRetentionRatio(std::string_view from, std::string_view to);
};

}  // namespace parlowen
