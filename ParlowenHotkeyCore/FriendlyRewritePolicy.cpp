// The rule-based rewrite and its steps.
#include "ParlowenHotkeyCore/FriendlyRewritePolicy.hpp"

#include "ParlowenHotkeyCore/RuleText.hpp"
#include "Platform/Text/Regex.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace parlowen {

namespace text = platform::text;
using text::Regex;

namespace {

// Two-word phrases whose back-to-back repetition is collapsed, besides the single repeatable
// tokens.
constexpr std::array<std::string_view, 2> collapsePhrases = {"you know", "I mean"};

// Any of these as a whole token marks the input as mixed language, which the rewrite leaves
// unchanged.
constexpr std::array<std::string_view, 26> romanisedHindiWords = {
    "haan", "han",  "kya",  "hai",  "hain",    "nahi",    "nahin", "matlab", "yaar", "mujhe", "mera",  "meri", "kaise",
    "hoga", "hogi", "karo", "karna", "karenge", "achcha", "acha",  "thik",   "theek", "phir", "agar", "aisa", "waise"};

// Replaces every match of `pattern` by `replacementTemplate` ("$1" is group 1).
std::string replacing(std::string_view input, const Regex& pattern, std::string_view replacementTemplate) {
  return pattern.replaceAll(input, replacementTemplate);
}

// The same, for a pattern built from data: a pattern that cannot be compiled changes nothing.
std::string replacing(std::string_view input, const std::string& pattern, std::string_view replacementTemplate) {
  try {
    return Regex(pattern).replaceAll(input, replacementTemplate);
  } catch (const std::exception&) {
    return std::string(input);
  }
}

// Longest first; equal lengths keep the list's (sorted) order, which does not change the outcome.
std::vector<std::string> longestFirst(const std::set<std::string>& tokens) {
  std::vector<std::string> ordered(tokens.begin(), tokens.end());
  std::stable_sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
    return text::graphemeCount(a) > text::graphemeCount(b);
  });
  return ordered;
}

bool looksMixedLanguage(std::string_view input) {
  // A scalar in any of the three ranges counts as mixed language at once, before the tokens are
  // checked.
  if (RuleText::containsScalarIn(input, 0x0900, 0x097F) || RuleText::containsScalarIn(input, 0x0600, 0x06FF) ||
      RuleText::containsScalarIn(input, 0x4E00, 0x9FFF)) {
    return true;
  }
  for (const auto& token : RuleText::tokens(RuleText::normalized(input))) {
    if (std::find(romanisedHindiWords.begin(), romanisedHindiWords.end(), token) != romanisedHindiWords.end()) {
      return true;
    }
  }
  return false;
}

std::string trimLeadingFillers(std::string_view input) {
  static const std::vector<std::string> ordered = longestFirst(FriendlyRewritePolicy::fillerTokens());
  std::string current(input);
  bool changed = true;
  // Each pass removes one leading filler and restarts the scan, until none matches. Example: "so
  // um okay, we ship" becomes "we ship". A filler must be followed by blanks or commas, so a lone
  // trailing "so" or a word like "sold" stays.
  while (changed) {
    changed = false;
    for (const auto& token : ordered) {
      std::string next = replacing(current, "(?i)^\\s*" + Regex::escapedPattern(token) + "[\\s,]+", "");
      if (next != current) {
        current = std::move(next);
        changed = true;
        break;
      }
    }
  }
  return RuleText::normalized(current);
}

std::string collapseRepeatedFillers(std::string_view input) {
  static const std::vector<std::string> ordered = longestFirst(FriendlyRewritePolicy::repeatedFillerTokens());
  const auto pairPattern = [](std::string_view p) {
    const std::string escaped = Regex::escapedPattern(p);
    return "(?i)\\b" + escaped + "[\\s,]+" + escaped + "\\b";
  };
  std::string current(input);
  // Whole passes repeat until nothing changes, so longer runs shrink step by step. Example: "okay
  // okay okay" becomes "okay okay" and then "okay".
  while (true) {
    std::string next = current;
    for (const std::string_view phrase : collapsePhrases) {
      next = replacing(next, pairPattern(phrase), Regex::escapedTemplate(phrase));
    }
    for (const auto& token : ordered) {
      next = replacing(next, pairPattern(token), Regex::escapedTemplate(token));
    }
    if (next == current) break;
    current = std::move(next);
  }
  return RuleText::normalized(current);
}

std::string joinDiscourseMarkers(std::string_view input) {
  static const Regex fullStopBut("(?i)\\b(like|right|okay|ok|yeah)\\.\\s+But\\s+");
  static const Regex anyBut("(?i)\\b(like|right|okay|ok|yeah)[,.]?\\s+but\\s+");
  // Both patterns produce "$1, but ", so "yeah. But we" and "yeah but we" both become "yeah, but
  // we".
  return replacing(replacing(input, fullStopBut, "$1, but "), anyBut, "$1, but ");
}

std::string splitDiscourseBoundaries(std::string_view input) {
  struct Row {
    Regex pattern;
    std::string_view replacement;
  };
  static const std::array<Row, 5> table = {{
      {Regex("(?i)(?<![.?!:]),?\\s+(so\\s+the\\s+question\\s+is(?:\\s+that)?)\\s+"), ". So the question is "},
      {Regex("(?i)(?<![.?!:]),?\\s+(the\\s+first\\s+thing\\s+is(?:\\s+that)?)\\s+"), ". The first thing is "},
      {Regex("(?i)(?<![.?!:]),?\\s+(the\\s+second\\s+thing\\s+is(?:\\s+that)?)\\s+"), ". The second thing is "},
      {Regex("(?i)(?<![.?!:]),?\\s+(another\\s+thing\\s+is(?:\\s+that)?)\\s+"), ". Another thing is "},
      {Regex("(?i)(?<![.?!:]),?\\s+(for\\s+example)\\s+"), ". For example "},
  }};
  std::string out = joinDiscourseMarkers(input);
  // Inputs under 10 words only get their markers joined, and the boundary table applies from 10
  // words up.
  if (text::whitespaceWords(input).size() < 10) return RuleText::normalized(out);
  // Each row drops a comma before the phrase and puts a full stop there, unless a sentence mark
  // already precedes it. Example: "x, for example y" becomes "x. For example y".
  for (const auto& row : table) out = replacing(out, row.pattern, row.replacement);
  return RuleText::normalized(joinDiscourseMarkers(out));
}

std::string capitalizeSentenceStarts(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  bool capitalizeNext = true;
  for (const char32_t c : text::decode(input)) {
    // Capitalizes the first letter or mark at the start and after each ".", "?" or "!", skipping
    // blanks. Any other character, such as a digit or a quote, cancels the pending capital.
    if (capitalizeNext && (text::isLetter(c) || text::isMark(c))) {
      out += text::uppercasedScalar(c);
      capitalizeNext = false;
    } else {
      out += text::encode(c);
    }
    if (c == U'.' || c == U'?' || c == U'!') {
      capitalizeNext = true;
    } else if (!text::isWhitespace(c)) {
      capitalizeNext = false;
    }
  }
  return out;
}

std::string addTerminalPunctuation(std::string_view input) {
  const std::string trimmed = text::trimmed(input);
  if (trimmed.empty()) return std::string(input);
  const std::string last = text::graphemeSuffix(trimmed, 1);
  // A text already ending in ".", "?", "!" or ":" is returned as given, untrimmed.
  if (last == "." || last == "?" || last == "!" || last == ":") return std::string(input);
  // A trailing comma becomes a full stop and the surrounding blanks are dropped with it, so "ok, "
  // becomes "ok.".
  if (last == ",") return trimmed.substr(0, trimmed.size() - last.size()) + ".";
  return std::string(input) + ".";
}

std::vector<std::string> caseSensitiveTokens(std::string_view input) {
  // The four patterns pick out dotted names, letters followed by a digit, words with an inner
  // capital, and short all-caps words with an optional plural "s". Examples are "file.txt", "mp3",
  // "camelCase", "API" and "APIs".
  static const std::array<std::string_view, 4> patterns = {
      "\\b[A-Za-z0-9][A-Za-z0-9-]*\\.[A-Za-z]{2,}\\b",
      "\\b[A-Za-z]+[0-9][A-Za-z0-9]*\\b",
      "\\b[A-Za-z][A-Za-z0-9]*[A-Z][A-Za-z0-9]*\\b",
      "\\b[A-Z][A-Z0-9]{1,9}s?\\b",
  };
  std::vector<std::string> tokens;
  std::set<std::string> seenLowercased;
  for (const std::string_view pattern : patterns) {
    std::optional<Regex> expression;
    try {
      expression.emplace(pattern);
    } catch (const std::exception&) {
      continue;
    }
    for (const auto& match : expression->matches(input)) {
      // Each token is kept once across all patterns, compared lower-cased, in the order first
      // found.
      if (seenLowercased.insert(text::lowercased(match.text())).second) tokens.push_back(match.text());
    }
  }
  return tokens;
}

std::string preserveCaseSensitiveTokens(std::string_view input, const std::vector<std::string>& tokens) {
  std::string current(input);
  for (const auto& token : tokens) {
    // Restores each token's original spelling wherever it occurs case-insensitively as a whole
    // alphanumeric run. This undoes capitalizing steps, so "Mp3" at a sentence start goes back to
    // "mp3".
    current = replacing(current,
                        "(?i)(?<![A-Za-z0-9])" + Regex::escapedPattern(token) + "(?![A-Za-z0-9])",
                        Regex::escapedTemplate(token));
  }
  return current;
}

}  // namespace

FriendlyRewriteResult FriendlyRewritePolicy::rewrite(std::string_view textToRewrite) {
  const std::string input = RuleText::normalized(textToRewrite);
  // Input that is empty after normalization gives an empty, unused result.
  if (input.empty()) return {"", false, {}};
  // Mixed-language input is returned normalized but marked unused.
  if (looksMixedLanguage(input)) return {input, false, {}};

  static const Regex pronounI("(?i)\\bi\\b");
  static const Regex andThen("(?i)(?<![.?!:]),?\\s+and then\\s+");
  static const Regex spaceBeforeMark("\\s+([,?.!])");
  static const Regex commaBeforeMark(",([?.!])");
  static const Regex commaAfterMark("([?.!]),");

  std::string current = input;
  std::vector<std::string> rules;
  // A rule label is recorded only when its step changed the text, so the list names just the
  // effective steps, in order.
  const auto step = [&](std::string_view label, std::string output) {
    if (output != current) rules.emplace_back(label);
    current = std::move(output);
  };

  step("trim_leading_filler", trimLeadingFillers(current));
  // Every standalone "i" becomes "I", wherever it stands.
  step("capitalize_i", replacing(current, pronounI, "I"));
  step("collapse_repeated_fillers", collapseRepeatedFillers(current));
  // "and then" is split only in texts of at least 5 words. Example: "we build and then test it"
  // becomes "we build. Then test it".
  if (text::whitespaceWords(current).size() >= 5) {
    step("split_and_then", replacing(current, andThen, ". Then "));
  }
  step("split_discourse_boundary", splitDiscourseBoundaries(current));
  // Removes blanks before a comma or sentence mark, so "done ." becomes "done.".
  step("punctuation_spacing", replacing(current, spaceBeforeMark, "$1"));
  // Removes a comma right before or right after "?", "." or "!". Example: "yes,." becomes "yes."
  // and "ok.," becomes "ok.".
  step("punctuation_artifacts", replacing(replacing(current, commaBeforeMark, "$1"), commaAfterMark, "$1"));
  step("capitalize_sentence", capitalizeSentenceStarts(current));
  step("terminal_punctuation", addTerminalPunctuation(current));
  // The case-sensitive tokens come from the normalized input before any step, so their original
  // casing is restored last, after capitalization.
  step("preserve_case_sensitive_tokens", preserveCaseSensitiveTokens(current, caseSensitiveTokens(input)));

  const std::string final = RuleText::normalized(current);
  // The result is used only if it passes the acceptance test against the normalized input.
  // Otherwise the input is returned with no rules.
  if (shouldUse(input, final)) return {final, true, std::move(rules)};
  return {input, false, {}};
}

}  // namespace parlowen
