/*
 * Pins down the background polish policies through tables of inputs and expected outputs. It
 * covers the fixed order of polish actions and each action's string form and HUD visibility. It
 * also covers when a copy fallback is offered, when a fallback rescue runs after a skipped route
 * or an empty result, and when a second-pass result may replace the draft. Each test calls static
 * policy functions directly, so the tests share no state and may run in any order.
 */
#include "ParlowenHotkeyCore/BackgroundPolishPolicy.hpp"

#include <gtest/gtest.h>

using namespace parlowen;
using A = BackgroundPolishAction;

namespace {

// actions(after) yields the actions that follow `after` in one fixed sequence. With nullopt the
// whole sequence of six comes back, and the last action, finalizer, leaves nothing. For example,
// after structure comes termPolish, processSecondPass, finalizer.
TEST(BackgroundPolishPolicyTests, ActionOrderTable) {
  struct Case {
    std::optional<A> after;
    std::vector<A> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {A::hindiPolish, A::fallbackRescue, A::structure, A::termPolish, A::processSecondPass, A::finalizer}},
      {A::hindiPolish, {A::fallbackRescue, A::structure, A::termPolish, A::processSecondPass, A::finalizer}},
      {A::structure, {A::termPolish, A::processSecondPass, A::finalizer}},
      {A::finalizer, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(BackgroundPolishPolicy::actions(c.after), c.expected);
}

// Each action must round-trip through rawValue and backgroundPolishAction. Only structure and
// processSecondPass run without a visible HUD. Parsing is exact, as the last three checks show: a
// capital letter, a trailing space or an empty string gives nullopt.
TEST(BackgroundPolishPolicyTests, RawValuesAndVisibility) {
  const std::vector<std::tuple<A, std::string, bool>> cases = {
      {A::fallbackRescue, "fallbackRescue", true}, {A::processSecondPass, "processSecondPass", false},
      {A::termPolish, "termPolish", true},         {A::structure, "structure", false},
      {A::finalizer, "finalizer", true},           {A::hindiPolish, "hindiPolish", true},
  };
  for (const auto& [action, raw, visible] : cases) {
    EXPECT_EQ(rawValue(action), raw);
    EXPECT_EQ(backgroundPolishAction(raw), action);
    EXPECT_EQ(BackgroundPolishPolicy::showsVisibleHUD(action), visible) << raw;
  }
  EXPECT_EQ(backgroundPolishAction("FallbackRescue"), std::nullopt);
  EXPECT_EQ(backgroundPolishAction("structure "), std::nullopt);
  EXPECT_EQ(backgroundPolishAction(""), std::nullopt);
}

// The copy offer appears only when both flags are false.
TEST(BackgroundPolishPolicyTests, CopyOfferOnlyWhenNothingLanded) {
  EXPECT_TRUE(BackgroundPolishToastPolicy::shouldShowCopyFallback(false, false));
  EXPECT_FALSE(BackgroundPolishToastPolicy::shouldShowCopyFallback(true, false));
  EXPECT_FALSE(BackgroundPolishToastPolicy::shouldShowCopyFallback(false, true));
  EXPECT_FALSE(BackgroundPolishToastPolicy::shouldShowCopyFallback(true, true));
}

// A rescue needs one of the two route strings matched exactly (a leading space defeats it), a
// reason with some non-whitespace text, and silent set to false.
TEST(BackgroundPolishPolicyTests, FallbackRescueTable) {
  struct Case {
    std::string route, reason;
    bool silent, expected;
  };
  const std::vector<Case> cases = {
      {"fast_server_process_fallback_skipped", "truncated", false, true},
      {"fast_server_native_process_fallback_skipped", "truncated", false, true},
      {" fast_server_process_fallback_skipped", "truncated", false, false},
      {"fast_server_native", "truncated", false, false},
      {"fast_server_process_fallback_skipped", " \n ", false, false},
      {"fast_server_process_fallback_skipped", "truncated", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(FallbackRescuePolicy::shouldRun(c.route, c.reason, c.silent), c.expected);
}

// A usable result or silent mode always blocks the rescue. Otherwise the table shows that an RMS
// of 0.0139 blocks it while 0.014 allows it. A duration of 0.1 against the 0.15 passed last blocks
// it, and absent measurements allow it.
TEST(BackgroundPolishPolicyTests, EmptyResultRescueTable) {
  struct Case {
    bool usable, silent;
    std::optional<double> duration, rms;
    bool expected;
  };
  const std::vector<Case> cases = {
      {false, false, 3.0, 0.0139, false}, {false, false, 0.15, 0.014, true},
      {false, false, std::nullopt, std::nullopt, true}, {false, false, 0.1, std::nullopt, false},
      {true, false, 3.0, 0.5, false},     {false, true, 3.0, 0.5, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FallbackRescuePolicy::shouldRunForEmptyResult(c.usable, c.silent, c.duration, c.rms, 0.15), c.expected);
  }
}

// With a draft of "ok", the final "okay sure" is refused and a longer final is taken. A blank
// final, or one that differs only by outer spaces, is refused. A ten-word draft accepts a final
// keeping five of its words but not one keeping four. When requireSignal is set, the final must
// carry a signal word.
TEST(BackgroundPolishPolicyTests, ProcessSecondPassTable) {
  struct Case {
    std::string draft, final;
    bool requireSignal, expected;
  };
  const std::vector<Case> cases = {
      {"ok", "okay sure", false, false},
      {"ok", "okay then let us go now", false, true},
      {"ok", "  ", false, false},
      {"ship it now please", " ship it now please ", false, false},
      {"one two three four five six seven eight nine ten", "one two three four!!!!!!!!!!!!!!", false, false},
      {"one two three four five six seven eight nine ten", "one two three four five!!!!!!!!!!", false, true},
      {"", "main kal aaunga", true, false},
      {"", "kya baat hai", true, true},
      {"", "\u092E\u0948\u0902 \u0915\u0932", true, true},
      {"", "x", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.draft + " -> " + c.final);
    EXPECT_EQ(ProcessSecondPassPolicy::shouldUse(c.draft, c.final, c.requireSignal), c.expected);
  }
}

// Matching is by whole word and ignores case: "haiku" does not count, "KYA" does, and the
// apostrophe in "hai's" ends the word. A single escaped non-ASCII character is enough, and empty
// text has no signal.
TEST(BackgroundPolishPolicyTests, HinglishSignalWordsTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"haiku time", false}, {"hai's fine", true}, {"KYA baat", true}, {"main kal aaunga", false},
      {"\u0915", true},      {"toh phir", true},   {"", false},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(ProcessSecondPassPolicy::hasMeaningfulHinglishSignal(input), expected) << input;
  }
}

}  // namespace
