/*
 * Checks OnboardingPolicy's tables: the permissions each hotkey needs and whether a granted set
 * satisfies them, the exact raw strings that parse to hotkeys and permissions, and the fixed
 * labels, notes and settings addresses. It also covers HistoryMenuPolicy's rule for when a
 * transcript is worth offering.
 */
#include "ParlowenHotkeyCore/OnboardingPolicy.hpp"

#include <gtest/gtest.h>

using namespace parlowen;
using O = OnboardingPolicy;
using Perm = O::Permission;

namespace {

TEST(OnboardingPolicyTests, RequiredPermissionsAndSatisfaction) {
  // Fn needs input monitoring on top of the microphone and accessibility permissions both hotkeys
  // need, and the list order is fixed.
  EXPECT_EQ(O::requiredPermissions(O::Hotkey::fn),
            (std::vector<Perm>{Perm::microphone, Perm::accessibility, Perm::inputMonitoring}));
  EXPECT_EQ(O::requiredPermissions(O::Hotkey::controlSpace), (std::vector<Perm>{Perm::microphone, Perm::accessibility}));
  struct Case {
    O::Hotkey hotkey;
    std::set<Perm> granted;
    bool expected;
  };
  // A granted set must contain every required permission; extra grants do not help when one is
  // missing, as the last row shows.
  const std::vector<Case> cases = {
      {O::Hotkey::controlSpace, {Perm::microphone, Perm::accessibility}, true},
      {O::Hotkey::fn, {Perm::microphone, Perm::accessibility}, false},
      {O::Hotkey::fn, {Perm::microphone, Perm::accessibility, Perm::inputMonitoring}, true},
      {O::Hotkey::controlSpace, {}, false},
      {O::Hotkey::fn, {}, false},
      {O::Hotkey::controlSpace, {Perm::accessibility, Perm::inputMonitoring}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(O::isSatisfied(c.hotkey, c.granted), c.expected);
}

TEST(OnboardingPolicyTests, RawValuesLabelsAndAddresses) {
  struct Case {
    std::string raw;
    std::optional<O::Hotkey> hotkey;
    std::optional<Perm> permission;
  };
  // Raw values must match exactly, so a different case, a different separator or a leading space
  // fails to parse, and none of these strings names both a hotkey and a permission.
  const std::vector<Case> cases = {
      {"fn", O::Hotkey::fn, std::nullopt},
      {"controlSpace", O::Hotkey::controlSpace, std::nullopt},
      {"Fn", std::nullopt, std::nullopt},
      {"control_space", std::nullopt, std::nullopt},
      {" fn", std::nullopt, std::nullopt},
      {"inputMonitoring", std::nullopt, Perm::inputMonitoring},
      {"inputmonitoring", std::nullopt, std::nullopt},
      {"microphone", std::nullopt, Perm::microphone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(O::hotkey(c.raw), c.hotkey);
    EXPECT_EQ(O::permission(c.raw), c.permission);
  }
  EXPECT_EQ(O::label(O::Hotkey::fn), "Fn");
  EXPECT_EQ(O::label(O::Hotkey::controlSpace), "Control + Space");
  EXPECT_TRUE(O::needsInputMonitoring(O::Hotkey::fn));
  EXPECT_FALSE(O::needsInputMonitoring(O::Hotkey::controlSpace));
  EXPECT_EQ(O::note(O::Hotkey::fn), "Fn is the nicest to hold, but macOS needs one extra permission to watch it.");
  EXPECT_EQ(O::note(O::Hotkey::controlSpace),
            "Two permissions instead of three. Fn needs a third because it is a hardware key.");
  EXPECT_EQ(O::settingsURLString(Perm::inputMonitoring),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent");
  EXPECT_EQ(O::settingsURLString(Perm::microphone),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");
  EXPECT_EQ(O::settingsURLString(Perm::accessibility),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
  EXPECT_EQ(O::rawValue(Perm::accessibility), "accessibility");
  EXPECT_EQ(O::allPermissions.front(), Perm::microphone);
}

TEST(HistoryMenuPolicyTests, UsableTranscriptsTable) {
  using T = std::optional<std::string>;
  // A transcript is usable when it contains a non-whitespace character, and it is returned
  // untrimmed, leading space included.
  EXPECT_EQ(HistoryMenuPolicy::usableTranscript(T(" hi")), T(" hi"));
  EXPECT_EQ(HistoryMenuPolicy::usableTranscript(T(" \n\t ")), std::nullopt);
  EXPECT_EQ(HistoryMenuPolicy::usableTranscript(std::nullopt), std::nullopt);
  struct Case {
    T memory, cached;
    bool expected;
  };
  // Copy-latest is enabled when either the in-memory or the cached transcript is usable, so a
  // blank in-memory one does not block a usable cached one.
  const std::vector<Case> cases = {
      {std::nullopt, T("latest"), true}, {T(" "), T("latest"), true}, {T("m"), std::nullopt, true},
      {std::nullopt, std::nullopt, false}, {T(" \n"), T(""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(HistoryMenuPolicy::copyLatestEnabled(c.memory, c.cached), c.expected);
}

}  // namespace
