/*
 * Decides whether the term polish pass should run on a text and whether its output may replace the
 * draft. Both expressions are compiled lazily once and then shared. shouldUse applies word-count
 * limits, then grapheme-length limits, then requires that the draft pass shouldRun or that the
 * output hold the spoken name.
 */
#include "ParlowenHotkeyCore/TermPolishPolicy.hpp"

#include "Platform/Text/Regex.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace parlowen {

namespace text = platform::text;
using text::Regex;

namespace {

// Compiled once; absent when the expression cannot be compiled, which only
// switches off the test that uses it.
std::optional<Regex> compile(std::string_view pattern) {
  try {
    return Regex(pattern);
  } catch (const std::exception&) {
    // A pattern that fails to compile leaves the result empty, so the checks that use it report no
    // match instead of throwing.
    return std::nullopt;
  }
}

const std::optional<Regex>& spelledLetters() {
  // A function-local static, initialised on first use; the language guarantees that this
  // initialisation runs once even when several threads call it.
  static const std::optional<Regex> expression = compile(TermPolishPolicy::spelledLetterPattern);
  return expression;
}

const std::optional<Regex>& spokenName() {
  static const std::optional<Regex> expression = compile(TermPolishPolicy::spokenNamePattern);
  return expression;
}

bool holdsSpokenName(std::string_view input) { return spokenName() && spokenName()->isMatch(input); }

std::int64_t wordCount(std::string_view input) { return static_cast<std::int64_t>(text::words(input).size()); }

std::int64_t graphemeLength(std::string_view input) { return static_cast<std::int64_t>(text::graphemeCount(input)); }

}  // namespace

bool TermPolishPolicy::shouldRun(std::string_view input) {
  const std::string t = text::trimmed(input);
  // Input made only of white space becomes empty after trimming and returns false.
  if (t.empty()) return false;
  if (spelledLetters() && spelledLetters()->isMatch(t)) return true;
  return holdsSpokenName(t);
}

bool TermPolishPolicy::hasSpelledLetterSequence(std::string_view input) {
  return spelledLetters() && spelledLetters()->matchCount(input) > 0;
}

bool TermPolishPolicy::shouldUse(std::string_view draft, std::string_view final) {
  const std::string d = text::trimmed(draft);
  const std::string f = text::trimmed(final);
  // Texts that are equal up to canonical equivalence count as no change and are not used.
  if (d.empty() || f.empty() || text::canonicallyEqual(d, f)) return false;

  const std::int64_t dw = wordCount(d);
  const std::int64_t fw = wordCount(f);
  const auto& expression = spelledLetters();
  const std::int64_t fs = expression ? static_cast<std::int64_t>(expression->matchCount(f)) : 0;
  // notFewer is true when the output has at least as many spelled-letter runs as the draft.
  // Without a compiled expression it stays true, so the length limits below still apply.
  const bool notFewer = expression ? fs >= static_cast<std::int64_t>(expression->matchCount(d)) : true;

  // A draft of 8 or more words must not shrink below half its word count. With 10 words the output
  // needs 5 or more, so 4 fails.
  if (dw >= 8 && fw < dw / 2) return false;
  // The growth limit is 1.45 times the draft's word count, truncated, but at least 6. A 4-word
  // draft allows 6 words (5.8 truncates to 5, raised to 6), and a 10-word draft allows 14. max(dw,
  // 1) handles a draft that has no words.
  const auto growthLimit =
      std::max<std::int64_t>(6, static_cast<std::int64_t>(static_cast<double>(std::max<std::int64_t>(dw, 1)) * 1.45));
  if (fw > growthLimit) return false;

  const std::int64_t dl = graphemeLength(d);
  const std::int64_t delta = std::llabs(graphemeLength(f) - dl);
  // A draft under 96 graphemes tolerates a length change of up to 32, and a longer one up to a
  // third of its length, so 120 graphemes allow 40. Either limit is waived when the output has
  // fewer spelled-letter runs than the draft.
  if (dl < 96) {
    if (delta > 32 && notFewer) return false;
  } else if (delta > dl / 3 && notFewer) {
    return false;
  }
  // Passing the size limits is not enough: the draft must show a spelled-letter run or the spoken
  // name, or the output must contain the spoken name.
  if (shouldRun(d)) return true;
  return holdsSpokenName(f);
}

const std::string& ShippedFixes::ids() {
  // Built on the first call: the prefix followed by the 34 identifiers, joined by single blanks.
  static const std::string value = [] {
    static constexpr std::array<std::string_view, 34> identifiers = {
        "R-073", "R-076", "R-079", "R-080", "R-085", "R-087", "R-090", "R-091",  "R-092", "R-094", "R-098", "R-099",
        "R-100", "R-101", "R-102", "R-102b", "R-104", "R-105", "R-106", "R-108", "R-109", "R-110", "R-111", "R-112",
        "R-116", "R-117", "R-118", "R-119", "R-120", "R-121", "R-122", "R-123", "R-124", "R-126"};
    std::string out = "PARLOWEN_SHIPPED_FIXES:";
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
      if (i > 0) out += ' ';
      out += identifiers[i];
    }
    return out;
  }();
  return value;
}

}  // namespace parlowen
