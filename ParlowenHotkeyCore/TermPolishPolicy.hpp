#pragma once

#include <string>
#include <string_view>

namespace parlowen {

/// Whether a text shows the damage the term polish pass repairs (a term
/// spelled out letter by letter, or the product's name heard as two words),
/// and whether the polished text is a fair replacement for the draft.
struct TermPolishPolicy {
  TermPolishPolicy() = delete;

  /// 2 to 8 single letters in a row, separated by white space or a comma, any letter case.
  static constexpr std::string_view spelledLetterPattern =
      "(?i)(?<![A-Za-z])(?:[A-Z](?:\\s*,\\s*|\\s+)){1,7}[A-Z](?![A-Za-z])";
  /// The product's name heard as two words ("par lowen"), or with the first
  /// half misheard ("paul lowen"); searched ignoring case.
  static constexpr std::string_view spokenNamePattern = "(?i)\\b(?:par|paul)\\s+lowen\\b";

  static bool shouldRun(std::string_view text);
  static bool hasSpelledLetterSequence(std::string_view text);
  static bool shouldUse(std::string_view draft, std::string_view final);
};

/// The identifiers of the fixes shipped in this build.
struct ShippedFixes {
  ShippedFixes() = delete;
  /// "PARLOWEN_SHIPPED_FIXES:" followed by the identifiers, separated by single blanks.
  static const std::string& ids();
};

}  // namespace parlowen
