/*
 * Checks three replacement policies. SafeDraftReplacementPolicy locates the pasted draft inside a
 * field's value and reports its range in UTF-16 units with a reason string.
 * DraftReplacementStrategyPolicy turns a failure reason and paste context into a strategy or a
 * labelled refusal. OptimisticStructureReplacementPolicy decides whether to try a structure
 * replacement at once. The Facts helper builds strategy inputs from defaults so each case changes
 * only what it tests.
 */
#include "ParlowenHotkeyCore/DraftReplacementStrategyPolicy.hpp"
#include "ParlowenHotkeyCore/OptimisticStructureReplacementPolicy.hpp"
#include "ParlowenHotkeyCore/SafeDraftReplacementPolicy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace parlowen;

// The cases fix the order of checks. An empty draft is reported first, even beside a nonsense
// selection. Next come invalid selections (negative, past the end, or overflowing when added),
// then a selection equal to the draft, text just before the cursor, a single occurrence, several
// occurrences, and none. For example, "Hello world" with the cursor at 11 and draft "Hello" misses
// the suffix but finds the single match at {0,5}. The overlapping "aa" in "aaa" counts once.
TEST(SafeDraftReplacementPolicyTest, ReplacementDecision) {
  struct Case {
    std::string value;
    long location;
    long length;
    std::string draft;
    SafeDraftReplacementDecision expected;
  } cases[] = {
      {"Hello world", 0, 0, "", {std::nullopt, "empty_draft"}},
      {"", -5, 99, "", {std::nullopt, "empty_draft"}},
      {"Hello world", 6, 5, "world", {UTF16Range{6, 5}, "selected_draft_match"}},
      {"Hello world", 0, 5, "world", {std::nullopt, "selection_not_draft"}},
      {"Hello world", 8, 5, "world", {std::nullopt, "invalid_selection"}},
      {"Hello world", -1, 0, "world", {std::nullopt, "invalid_selection"}},
      {"Hello world", 0, -1, "world", {std::nullopt, "invalid_selection"}},
      {"Hello world", 11, 0, "world", {UTF16Range{6, 5}, "cursor_suffix_match"}},
      {"Hello world", 0, 0, "world", {UTF16Range{6, 5}, "unique_draft_match"}},
      {"Hello world", 5, 0, "Hello", {UTF16Range{0, 5}, "cursor_suffix_match"}},
      {"Hello world", 11, 0, "Hello", {UTF16Range{0, 5}, "unique_draft_match"}},
      {"world and world", 0, 0, "world", {std::nullopt, "multiple_draft_matches"}},
      {"world and world", 15, 0, "world", {UTF16Range{10, 5}, "cursor_suffix_match"}},
      {"aaa", 0, 0, "aa", {UTF16Range{0, 2}, "unique_draft_match"}},
      {"Hello world", 3, 0, "planet", {std::nullopt, "draft_not_found"}},
      {"Hello world", 11, 0, "words", {std::nullopt, "draft_not_found"}},
      {"a b", 0, 0, " ", {UTF16Range{1, 1}, "unique_draft_match"}},
      // An emoji counts two UTF-16 units.
      {"\xF0\x9F\x98\x80 hi there", 0, 0, "hi", {UTF16Range{3, 2}, "unique_draft_match"}},
      {"\xF0\x9F\x98\x80 hi", 5, 0, "hi", {UTF16Range{3, 2}, "cursor_suffix_match"}},
      {"\xF0\x9F\x98\x80 hi", 3, 2, "hi", {UTF16Range{3, 2}, "selected_draft_match"}},
      {"\xF0\x9F\x98\x80 hi", 4, 2, "hi", {std::nullopt, "invalid_selection"}},
      // A selection or cursor between the halves of an emoji cuts it: no match there.
      {"\xF0\x9F\x98\x80x", 1, 2, "\xF0\x9F\x98\x80x", {std::nullopt, "selection_not_draft"}},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 3, 0, "\xF0\x9F\x98\x80", {std::nullopt, "multiple_draft_matches"}},
      {"\xF0\x9F\x98\x80 hi", 1, 0, "\xF0\x9F\x98\x80", {UTF16Range{0, 2}, "unique_draft_match"}},
      // Lengths that would overflow when added still lie outside the value.
      {"Hello", std::numeric_limits<long>::max(), 1, "x", {std::nullopt, "invalid_selection"}},
      {"Hello", 1, std::numeric_limits<long>::max(), "x", {std::nullopt, "invalid_selection"}},
      // Canonically equivalent text is the same draft.
      {"caf" "e\xCC\x81" " ok", 0, 0, "caf\xC3\xA9", {UTF16Range{0, 5}, "unique_draft_match"}},
      {"caf" "e\xCC\x81", 0, 5, "caf\xC3\xA9", {UTF16Range{0, 5}, "selected_draft_match"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeDraftReplacementPolicy::replacementDecision(c.value, c.location, c.length, c.draft), c.expected)
        << c.value << " @" << c.location << "+" << c.length << " " << c.draft;
    // replacementRange must agree with the range inside the full decision for every case.
    EXPECT_EQ(SafeDraftReplacementPolicy::replacementRange(c.value, c.location, c.length, c.draft), c.expected.range);
  }
}

namespace {

// The defaults describe a missing focused element in a bundle that undo-repaste accepts, one
// second after the paste within an 8 second budget, with no user input and a structure-safe
// rewrite.
struct Facts {
  std::string failure = "focused_element_missing";
  std::optional<std::string> value;
  std::string draft = "draft text";
  std::string final = "final text";
  std::string bundle = "com.google.Chrome";
  double seconds = 1;
  bool userInput = false;
  bool structureSafe = true;
  double budget = 8;

  // Passes the fields positionally, so their order must match the parameters of strategy.
  DraftReplacementStrategy run() const {
    return DraftReplacementStrategyPolicy::strategy(failure, value, draft, final, bundle, seconds, userInput,
                                                    structureSafe, budget);
  }
};

std::string label(const Facts& f) { return f.run().reasonLabel(); }

}  // namespace

// Each step breaks exactly one earlier rule. A whitespace-only draft wins over an empty final. An
// identical rewrite is a no-op even when structure safety and the time budget would both fail. One
// trailing space is enough to count as a change, and not being structure safe is reported before
// user input.
TEST(DraftReplacementStrategyPolicyTest, RulesInOrder) {
  Facts f;
  f.draft = "  ";
  f.final = " ";
  EXPECT_EQ(label(f), "v2_empty_draft");
  f = Facts();
  f.final = "\n";
  EXPECT_EQ(label(f), "v2_empty_final");
  f = Facts();
  f.final = f.draft;
  f.structureSafe = false;
  f.seconds = 100;
  EXPECT_EQ(label(f), "v2_noop_rewrite");
  f = Facts();
  f.final = f.draft + " ";
  EXPECT_EQ(label(f), "v2_undo_repaste");
  f = Facts();
  f.structureSafe = false;
  f.userInput = true;
  EXPECT_EQ(label(f), "v2_not_structure_safe");
  f = Facts();
  f.userInput = true;
  EXPECT_EQ(label(f), "v2_user_input_after_paste");
}

// The budget is inclusive at both ends, 0 and 8. Negative times, later times and NaN fall outside.
TEST(DraftReplacementStrategyPolicyTest, TimeBudgetIncludesBothEnds) {
  struct Case {
    double seconds;
    bool inside;
  } cases[] = {{0, true}, {8, true}, {8.001, false}, {-0.1, false}, {std::nan(""), false}};
  for (const auto& c : cases) {
    Facts f;
    f.seconds = c.seconds;
    EXPECT_EQ(label(f) != "v2_outside_time_budget", c.inside) << c.seconds;
  }
}

// For the first three failure kinds, undo-repaste depends on the bundle identifier matched
// exactly: the untrusted one, an empty one and a case-changed one are refused. A readback mismatch
// depends on the value: absent, exactly the draft, or different. Failures that came from a policy
// refusal, and reasons that were not failures, never escalate.
TEST(DraftReplacementStrategyPolicyTest, ByFailureReason) {
  struct Case {
    std::string failure;
    std::string bundle;
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {"focused_element_missing", "com.google.Chrome", std::nullopt, "v2_undo_repaste"},
      {"focused_element_missing", "com.openai.codex", std::nullopt, "v2_undo_repaste"},
      {"value_unavailable", "com.openai.codex", std::nullopt, "v2_undo_repaste"},
      {"selected_range_unavailable", "com.google.Chrome", std::nullopt, "v2_undo_repaste"},
      {"focused_element_missing", "com.anthropic.claudefordesktop", std::nullopt, "v2_undo_bundle_not_trusted"},
      {"focused_element_missing", "", std::nullopt, "v2_undo_bundle_not_trusted"},
      {"focused_element_missing", "com.google.chrome", std::nullopt, "v2_undo_bundle_not_trusted"},
      {"selection_readback_mismatch", "", std::nullopt, "v2_value_unavailable"},
      {"selection_readback_mismatch", "", "Hello world", "v2_whole_field_replace"},
      {"selection_readback_mismatch", "", "Hello world!", "v2_value_not_exactly_draft"},
      {"draft_not_found", "com.google.Chrome", std::nullopt, "v2_draft_absent_never_escalate"},
      {"multiple_draft_matches", "com.google.Chrome", std::nullopt, "v2_ambiguous_draft_never_escalate"},
      {"selection_not_draft", "", std::nullopt, "v2_policy_refusal_not_escalatable"},
      {"invalid_selection", "", std::nullopt, "v2_policy_refusal_not_escalatable"},
      {"empty_draft", "", std::nullopt, "v2_policy_refusal_not_escalatable"},
      {"selected_draft_match", "com.google.Chrome", std::nullopt, "v2_unescalatable_reason"},
      {"unique_draft_match", "com.google.Chrome", std::nullopt, "v2_unescalatable_reason"},
      {"", "com.google.Chrome", std::nullopt, "v2_unescalatable_reason"},
  };
  for (const auto& c : cases) {
    Facts f;
    f.failure = c.failure;
    f.bundle = c.bundle;
    f.value = c.value;
    f.draft = "Hello world";
    f.final = "Hello, world.";
    EXPECT_EQ(label(f), c.expected) << c.failure << " " << c.bundle;
  }
}

// The whole-field range spans the value in UTF-16 units: 11 for "Hello world", and 2 + 3 = 5 for
// the emoji followed by " ok".
TEST(DraftReplacementStrategyPolicyTest, WholeFieldRangeCoversTheValueInUTF16) {
  Facts f;
  f.failure = "selection_readback_mismatch";
  f.draft = "Hello world";
  f.value = "Hello world";
  EXPECT_EQ(f.run(), DraftReplacementStrategy::wholeFieldReplace(UTF16Range{0, 11}));
  f.draft = "\xF0\x9F\x98\x80 ok";
  f.value = f.draft;
  EXPECT_EQ(f.run().range(), (UTF16Range{0, 5}));
  EXPECT_FALSE(f.run().isRefusal());
}

// Equality compares kind, range and reason, so two refusals with different reasons differ, and so
// do the same range under two kinds.
TEST(DraftReplacementStrategyTest, LabelsAndRefusal) {
  const auto ax = DraftReplacementStrategy::axSelectionRange(UTF16Range{1, 2});
  EXPECT_EQ(ax.reasonLabel(), "v2_ax_selection_range");
  EXPECT_FALSE(ax.isRefusal());
  EXPECT_EQ(DraftReplacementStrategy::undoRepaste().reasonLabel(), "v2_undo_repaste");
  EXPECT_TRUE(DraftReplacementStrategy::refuse("why").isRefusal());
  EXPECT_EQ(DraftReplacementStrategy::refuse("why").reasonLabel(), "why");
  EXPECT_NE(DraftReplacementStrategy::refuse("a"), DraftReplacementStrategy::refuse("b"));
  EXPECT_NE(ax, DraftReplacementStrategy::axSelectionRange(UTF16Range{1, 3}));
  EXPECT_NE(ax, DraftReplacementStrategy::wholeFieldReplace(UTF16Range{1, 2}));
}

// No bundle, including those accepted for undo-repaste, gets permission, even with every other
// argument favourable.
TEST(OptimisticStructureReplacementPolicyTest, NeverGivesPermissionWithNoTrustedEditors) {
  EXPECT_EQ(OptimisticStructureReplacementPolicy::defaultMaxSecondsAfterPaste, 1.5);
  for (const std::string bundle : {"com.google.Chrome", "com.openai.codex", "com.anthropic.claudefordesktop", ""}) {
    EXPECT_FALSE(OptimisticStructureReplacementPolicy::shouldAttempt("structure", "focused_element_missing", bundle, 0,
                                                                     "draft", "final", true, false, 1.5));
  }
}
