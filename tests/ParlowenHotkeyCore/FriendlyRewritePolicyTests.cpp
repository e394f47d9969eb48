/*
 * Checks the friendly rewrite: the rule-based text rewrite with the list of rules it applied, the
 * acceptance test for a final text against its draft, the length limits of that test, and the
 * share of important draft tokens that survive. The tables call only static functions, so each row
 * stands alone.
 */
#include "ParlowenHotkeyCore/FriendlyRewritePolicy.hpp"

#include <gtest/gtest.h>

using namespace parlowen;
using F = FriendlyRewritePolicy;

namespace {

// The rules are listed in the order the rewrite reports them, and they are compared for every row,
// so unchanged rows must come back with an empty list.
struct RewriteCase {
  std::string input;
  std::string expected;
  bool changed;
  std::vector<std::string> rules;  // checked when `changed`
};

// Rows marked unchanged come back only trimmed with runs of whitespace collapsed. This covers
// single words, text led by fillers with commas, text already split into sentences, and any text
// with escaped non-ASCII letters.
TEST(FriendlyRewritePolicyTests, RewriteExamplesTable) {
  const std::vector<RewriteCase> cases = {
      {"so i think we should ship the fix today and then we can test it tomorrow morning",
       "I think we should ship the fix today. Then we can test it tomorrow morning.",
       true,
       {"trim_leading_filler", "capitalize_i", "split_and_then", "terminal_punctuation"}},
      {"yes yes the build is green and we can merge it now",
       "Yes the build is green and we can merge it now.",
       true,
       {"collapse_repeated_fillers", "capitalize_sentence", "terminal_punctuation"}},
      {"we need the logs, for example the ones from the server that crashed last night",
       "We need the logs. For example the ones from the server that crashed last night.",
       true,
       {"split_discourse_boundary", "capitalize_sentence", "terminal_punctuation"}},
      {"it was okay. But we still need to check the logs",
       "It was okay, but we still need to check the logs.",
       true,
       {"split_discourse_boundary", "capitalize_sentence", "terminal_punctuation"}},
      {"the deploy went fine , right ?",
       "The deploy went fine, right?",
       true,
       {"punctuation_spacing", "capitalize_sentence"}},
      {"we are done now,", "We are done now.", true, {"capitalize_sentence", "terminal_punctuation"}},
      {"send it to example.com today",
       "Send it to example.com today.",
       true,
       {"capitalize_sentence", "terminal_punctuation", "preserve_case_sensitive_tokens"}},
      {"  we tried the new build on the iPhone, so the question is whether the crash still happens  ",
       "We tried the new build on the iPhone. So the question is whether the crash still happens.",
       true,
       {"split_discourse_boundary", "capitalize_sentence", "terminal_punctuation"}},
      // Refused or untouched: the input comes back normalised, without rules.
      {"hello", "hello", false, {}},
      {"um, okay so, basically we should go", "um, okay so, basically we should go", false, {}},
      {"Okay. So the build is green and we can go", "Okay. So the build is green and we can go", false, {}},
      {"we tried the new build on the iPhone, so the question is that the crash still happens",
       "we tried the new build on the iPhone, so the question is that the crash still happens", false, {}},
      {"", "", false, {}},
      {" \n\t ", "", false, {}},
      {"so   haan we\tship it today", "so haan we ship it today", false, {}},
      {"um so matlab we should ship it", "um so matlab we should ship it", false, {}},
      {"so we ship \u0915\u0932 today", "so we ship \u0915\u0932 today", false, {}},
      {"so we ship \u4E2D today", "so we ship \u4E2D today", false, {}},
      {"so we ship \u0645 today", "so we ship \u0645 today", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: \"" + c.input + "\"");
    const FriendlyRewriteResult result = F::rewrite(c.input);
    EXPECT_EQ(result.text, c.expected);
    EXPECT_EQ(result.changed, c.changed);
    EXPECT_EQ(result.rules, c.rules);
  }
}

// Every row here must change, so each one covers a single step: stutter runs collapse to one, "and
// then" splits, digits end the capitalisation flag after a full stop, and mixed-case technical
// tokens are kept as written.
TEST(FriendlyRewritePolicyTests, StepBehavioursSeenThroughTheRewrite) {
  struct Case {
    std::string input, expected;
  };
  const std::vector<Case> cases = {
      // Runs of three stutters need two passes; phrases collapse to the list's form.
      {"we ship it today yeah yeah yeah ok", "We ship it today yeah ok."},
      {"I mean, i mean the build works fine today", "I mean the build works fine today."},
      // "and then" right after a sentence mark is not split; a comma before it is taken in.
      {"we build it, and then we test it", "We build it. Then we test it."},
      // Four words: "and then" is left alone.
      {"build and then test", "Build and then test."},
      // A digit after a sentence mark clears the flag; every letter after a full stop is capitalised.
      {"we said it twice. 3 more to go", "We said it twice. 3 more to go."},
      {"e.g. this is what we need", "E.G. This is what we need."},
      // Technical tokens keep the case in which they were recognised.
      {"ship the iOS build and the API docs to QA", "Ship the iOS build and the API docs to QA."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto result = F::rewrite(c.input);
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(result.text, c.expected);
  }
}

struct AcceptanceCase {
  std::string draft, final;
  bool expected;
};

// Empty text on either side, a whitespace-only difference or a one-word draft is refused.
// Splitting at "but" is refused, and so is any changed or added word. Dropping fillers, splitting
// at "and then", or only adding capitals and punctuation is accepted.
TEST(FriendlyRewritePolicyTests, AcceptanceTable) {
  const std::vector<AcceptanceCase> cases = {
      {"", "We ship.", false},
      {"we ship", "  ", false},
      {"we  ship it now", "we ship it now", false},
      {"hello", "Hello.", false},
      {"so we ship it today", "We ship it today.", true},
      {"So. we ship it today", "So. We ship it today.", false},
      {"we ship today and then we test", "We ship today. Then we test.", true},
      {"the question is that it fails", "the question is it fails", false},
      {"yeah yeah that works for me", "Yeah that works for me.", true},
      {"you know you know the build works fine", "You know the build works fine.", true},
      {"you know you know it works", "You know it works.", false},
      {"it was okay but we still need the logs", "It was okay. But we still need the logs.", false},
      {"not only the logs but also the traces", "Not only the logs. But also the traces.", false},
      {"we keep the fix here", "We keep the fox here.", false},
      {"we keep the fix here", "We keep the fix here now.", false},
      {"one two three", "One two three.", true},
      {"one two three", "One two, three.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("draft: \"" + c.draft + "\" final: \"" + c.final + "\"");
    EXPECT_EQ(F::shouldUse(c.draft, c.final), c.expected);
  }
}

// A 100-character draft accepts 75 to 124 characters, 75% below and +24 above (118 from 1.18 would
// be tighter).
TEST(FriendlyRewritePolicyTests, LengthLimitsOfAHundredCharacterDraft) {
  // Fourteen words (69 characters) and a run of marks: candidates that only change the
  // number of marks keep every word, so the length rules alone decide.
  std::string words;
  for (int i = 0; i < 14; ++i) words += (i ? " " : "") + std::string("word");
  ASSERT_EQ(words.size(), 69u);
  // withMarks pads the fixed words with '!' up to total characters, so total must be at least 69.
  const auto withMarks = [&](std::size_t total) { return words + std::string(total - words.size(), '!'); };
  const std::string draft = withMarks(100);
  const std::vector<std::pair<std::size_t, bool>> cases = {{124, true}, {125, false}, {75, true}, {74, false}};
  for (const auto& [length, expected] : cases) {
    SCOPED_TRACE(length);
    EXPECT_EQ(F::shouldUse(draft, withMarks(length)), expected);
  }
  // 200 characters allow 150 to 236 (the 1.18 growth beats + 24).
  const std::string longDraft = withMarks(200);
  EXPECT_TRUE(F::shouldUse(longDraft, withMarks(236)));
  EXPECT_FALSE(F::shouldUse(longDraft, withMarks(237)));
  EXPECT_TRUE(F::shouldUse(longDraft, withMarks(150)));
  EXPECT_FALSE(F::shouldUse(longDraft, withMarks(149)));
}

// The ratio is the share of draft tokens, other than fillers and stop words, that reappear in the
// final, ignoring case and punctuation. "deploy the build" keeps deploy but not build in "deploy
// it", which gives 1 of 2, or 0.5. A draft of only fillers scores 1.0.
TEST(FriendlyRewritePolicyTests, RetentionRatio) {
  EXPECT_DOUBLE_EQ(F::importantTokenRetentionRatio("so ok uh", "anything"), 1.0);
  EXPECT_DOUBLE_EQ(F::importantTokenRetentionRatio("deploy the build", "deploy it"), 0.5);
  EXPECT_DOUBLE_EQ(F::importantTokenRetentionRatio("Deploy the BUILD", "build, deploy! more words"), 1.0);
  EXPECT_EQ(F::fillerTokens().size(), 6u);
  EXPECT_EQ(F::repeatedFillerTokens().size(), 7u);
  EXPECT_EQ(F::stopTokens().size(), 8u);
  EXPECT_EQ(F::repeatedFillerPhrases(),
            (std::vector<std::vector<std::string>>{{"you", "know"}, {"i", "mean"}}));
}

}  // namespace
