#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlowen {

/// Text cuts shared by the rules. Lengths, words and case go through
/// `Platform/Text`; these are the few compositions several rule sets use.
struct RuleText {
  RuleText() = delete;

  /// Every match of "\s+" replaced by one blank, then white space and line
  /// breaks trimmed from both ends.
  static std::string normalized(std::string_view text);
  /// The words (maximal runs of letter or number characters) of the
  /// lower-cased text, in composed form so that canonically equivalent words
  /// compare equal.
  static std::vector<std::string> tokens(std::string_view text);
  /// True when a scalar of `text` is Devanagari (U+0900 to U+097F), or when
  /// one of `words`, searched in order, stands as a whole word ("\b" word
  /// "\b") in the lower-cased text. One expression per word is built on each
  /// call; the search stops at the first hit.
  static bool hasDevanagariOrWord(std::string_view text, std::span<const std::string_view> words);
  /// True when a Unicode scalar of `text` lies in [lower, upper].
  static bool containsScalarIn(std::string_view text, char32_t lower, char32_t upper);
  /// The distinct entries of `tokens` that are in `set`, counted.
  template <typename Set>
  static std::size_t distinctMembers(const std::vector<std::string>& tokens, const Set& set) {
    Set seen;
    for (const auto& token : tokens) {
      if (set.contains(token)) seen.insert(token);
    }
    return seen.size();
  }
};

}  // namespace parlowen
