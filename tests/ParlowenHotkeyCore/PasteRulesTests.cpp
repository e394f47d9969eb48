/*
 * Checks the paste rules by their outputs. It covers how sure the focused element is to take a
 * paste, when to offer a copy instead, per-application timings, the event-log names, the clipboard
 * restore delay and which synthetic keystrokes the program ignores as its own.
 */
#include "ParlowenHotkeyCore/PasteFocusHeuristics.hpp"
#include "ParlowenHotkeyCore/PasteboardRestorePolicy.hpp"
#include "ParlowenHotkeyCore/SyntheticInputIgnorePolicy.hpp"

#include <gtest/gtest.h>

using namespace parlowen;
using C = PasteTargetConfidence;
using V = PasteVerificationStatus;

namespace {
// These bundle identifiers select per-application rules. "org.example" and the empty string stand
// for applications without rules of their own.
const std::string kClaude = "com.anthropic.claudefordesktop";
const std::string kCodex = "com.openai.codex";
const std::string kChrome = "com.google.Chrome";
}  // namespace

// A true range or settable flag makes any role editable. A missing or blank role is ambiguous, and
// so is a text-field role without either flag. " AXWindow\n" is blocked, so the role is trimmed
// before matching. "axwindow" is only ambiguous, so the match is case-sensitive. In these rows a
// paste is attempted unless the element is blocked.
TEST(PasteFocusHeuristicsTest, ConfidenceAndAttempt) {
  struct Case {
    std::optional<std::string> role;
    bool range;
    bool settable;
    C confidence;
    bool attempt;
  } cases[] = {
      {"AXButton", true, false, C::editable, true},
      {"AXButton", false, true, C::editable, true},
      {std::nullopt, false, false, C::ambiguous, true},
      {"   ", false, false, C::ambiguous, true},
      {"AXTextField", false, false, C::ambiguous, true},
      {" AXWindow\n", false, false, C::blocked, false},
      {"axwindow", false, false, C::ambiguous, true},
      {"AXMenuItem", false, false, C::blocked, false},
      {"AXTable", false, false, C::blocked, false},
  };
  for (const auto& c : cases) {
    // value_or("-") gives the failure message a label when the role is absent.
    EXPECT_EQ(PasteFocusHeuristics::confidence(c.role, c.range, c.settable), c.confidence) << c.role.value_or("-");
    EXPECT_EQ(PasteFocusHeuristics::shouldAttemptPaste(c.role, c.range, c.settable), c.attempt) << c.role.value_or("-");
  }
}

// The bundle can flip the answer. Editable and unverified offers a copy for kClaude but not for
// "org.example". No target and verified offers one for "org.example" but not for kChrome.
TEST(PasteFocusHeuristicsTest, CopyFallback) {
  struct Case {
    C confidence;
    V verification;
    std::string bundle;
    bool expected;
  } cases[] = {
      {C::noTarget, V::verified, kChrome, false},     {C::noTarget, V::verified, "org.example", true},
      {C::noTarget, V::failed, kCodex, false},        {C::editable, V::unverified, "org.example", false},
      {C::ambiguous, V::unverified, "org.example", true}, {C::editable, V::unverified, kClaude, true},
      {C::blocked, V::unverified, kCodex, false},     {C::editable, V::failed, kChrome, true},
      {C::blocked, V::failed, "", true},              {C::ambiguous, V::verified, kClaude, false},
      {C::blocked, V::verified, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PasteFocusHeuristics::shouldOfferCopyFallback(c.confidence, c.verification, c.bundle), c.expected)
        << name(c.confidence) << " " << name(c.verification) << " " << c.bundle;
  }
  // Without a bundle argument, no target offers a copy in all three verification states, and
  // editable and unverified does not.
  EXPECT_FALSE(PasteFocusHeuristics::shouldOfferCopyFallback(C::editable, V::unverified));
  EXPECT_TRUE(PasteFocusHeuristics::shouldOfferCopyFallback(C::ambiguous, V::unverified));
  for (auto v : {V::verified, V::failed, V::unverified}) {
    EXPECT_TRUE(PasteFocusHeuristics::shouldOfferCopyFallback(C::noTarget, v));
  }
}

TEST(PasteFocusHeuristicsTest, PerApplicationRules) {
  // Only kClaude has a minimum verification timeout. Every other bundle, the empty one included,
  // gets nullopt.
  EXPECT_EQ(PasteFocusHeuristics::minimumVerificationTimeout(kClaude), 1.0);
  EXPECT_EQ(PasteFocusHeuristics::minimumVerificationTimeout(kCodex), std::nullopt);
  EXPECT_EQ(PasteFocusHeuristics::minimumVerificationTimeout(kChrome), std::nullopt);
  EXPECT_EQ(PasteFocusHeuristics::minimumVerificationTimeout(""), std::nullopt);
  // kClaude waits 0.35 s after activation, and every other bundle shown waits the default 0.2 s.
  EXPECT_EQ(PasteFocusHeuristics::activationSettleDelay(kClaude), 0.35);
  for (const auto& b : {kCodex, kChrome, std::string()}) EXPECT_EQ(PasteFocusHeuristics::activationSettleDelay(b), 0.2);
  EXPECT_TRUE(PasteFocusHeuristics::needsManualAccessibility(kClaude));
  EXPECT_TRUE(PasteFocusHeuristics::needsManualAccessibility(kCodex));
  // Bundle matching is case-sensitive, so a differently cased kCodex needs nothing.
  EXPECT_FALSE(PasteFocusHeuristics::needsManualAccessibility("com.OpenAI.codex"));
  EXPECT_FALSE(PasteFocusHeuristics::needsManualAccessibility(kChrome));
  // No bundle here, the empty one included, is trusted to paste without verification.
  for (const auto& b : {kClaude, kCodex, kChrome, std::string()}) EXPECT_FALSE(PasteFocusHeuristics::trustsUnverifiedPaste(b));
}

TEST(PasteFocusHeuristicsTest, EventLogNames) {
  EXPECT_EQ(name(C::noTarget), "no_target");
  EXPECT_EQ(name(C::editable), "editable");
  EXPECT_EQ(name(V::unverified), "unverified");
}

TEST(PasteboardRestorePolicyTest, Delay) {
  // Only a verified paste with the flag off restores the clipboard after 0.75 s. Every other
  // combination shown waits 8 s.
  EXPECT_EQ(PasteboardRestorePolicy::delay(V::verified, false), 0.75);
  EXPECT_EQ(PasteboardRestorePolicy::delay(V::verified, true), 8.0);
  EXPECT_EQ(PasteboardRestorePolicy::delay(V::failed, false), 8.0);
  EXPECT_EQ(PasteboardRestorePolicy::delay(V::unverified, false), 8.0);
}

// Key codes 9 and 6 are ignored only on "keyDown" (exact case), with command held and inside the
// window. Code 7, a missing code or any other event kind is never ignored.
TEST(SyntheticInputIgnorePolicyTest, OnlyOwnCommandVAndZInsideTheWindow) {
  struct Case {
    std::string kind;
    std::optional<int> key;
    bool command;
    bool window;
    bool expected;
  } cases[] = {
      {"keyDown", 9, true, true, true},   {"keyDown", 6, true, true, true},
      {"keyDown", 9, false, true, false}, {"keyDown", 9, true, false, false},
      {"keyDown", 7, true, true, false},  {"keyDown", std::nullopt, true, true, false},
      {"mouseDown", std::nullopt, true, true, false}, {"KeyDown", 9, true, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SyntheticInputIgnorePolicy::shouldIgnoreUserInputEvent(c.kind, c.key, c.command, c.window), c.expected)
        << c.kind << " " << c.key.value_or(-1);
  }
}
