/*
 * Checks, against fake environment, settings, bundle and process facts, how the switch helpers
 * turn text into flags, numbers, names and stamps, and how makeAppGlobals combines them. Most
 * tests run a table of cases through one helper, with a single variable named "X" either set or
 * left unset. environmentWith builds that environment, and the message after each expectation
 * names the case that failed. The last test calls makeAppGlobals twice over the same fakes to show
 * that each call reads the sources as they are then, and that each switch has its own source.
 */
#include "ParlowenHotkey/AppGlobals.hpp"
#include "ParlowenHotkey/AppSwitches.hpp"
#include "Platform/AppFakes/FakeServices.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

using namespace parlowen;
using platform::app::MapEnvironment;
using platform::app::fake::FakeBundle;
using platform::app::fake::FakeProcessFacts;
using platform::app::fake::FakeSettingsStore;

namespace {

// Gives a typed nullopt, so that tables can mix it with string literals in an optional<string>
// field.
std::optional<std::string> unset() { return std::nullopt; }

// Holds only `name`, and only when a value is given. An absent value leaves the map empty, which
// is how the tables say "not set" as distinct from "set to the empty string".
MapEnvironment environmentWith(const std::optional<std::string>& value, const std::string& name = "X") {
  MapEnvironment env;
  if (value) env.set(name, *value);
  return env;
}

}  // namespace

// Only exact true words count, in any letter case. A variable that is set to anything else,
// including " 1", "1 ", "yes\n" or "", gives false even when the default is true. Only an unset
// variable yields the default.
TEST(AppSwitches, EnvFlagReadsOnlyTheUntrimmedTrueWords) {
  struct Case {
    std::optional<std::string> value;
    bool defaultValue;
    bool expected;
  } cases[] = {
      {unset(), true, true},        {unset(), false, false},    {"yEs", false, true},    {"TRUE", false, true},
      {"On", false, true},          {"1", false, true},         {" 1", false, false},    {"1 ", true, false},
      {"false", true, false},       {"", true, false},          {"maybe", true, false},  {"0", true, false},
      {"yes\n", true, false},
  };
  for (const auto& c : cases) {
    const auto env = environmentWith(c.value);
    // Quotes the value so that blanks and line breaks show in a failure message.
    EXPECT_EQ(envFlag(env, "X", c.defaultValue), c.expected) << (c.value ? "'" + *c.value + "'" : "unset");
  }
}

// Unlike envFlag, blanks at both ends (tabs and line breaks too) are trimmed, and any unreadable
// text gives the default. "maybe" gives true or false by default, and so do "", "2" and "true
// false", whose inner blank stays.
TEST(AppSwitches, ParseBooleanFlagTrimsAndFallsBackToTheDefault) {
  struct Case {
    std::string text;
    bool defaultValue;
    bool expected;
  } cases[] = {
      {" oFF \n", true, false}, {"\tYes", false, true}, {"0", true, false},   {"no", true, false},
      {"maybe", true, true},    {"maybe", false, false}, {"", true, true},    {"2", false, false},
      {"on", false, true},      {"Off", true, false},    {"true false", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseBooleanFlag(c.text, c.defaultValue), c.expected) << "'" << c.text << "'";
  }
}

// An environment value that is present decides alone, parsed with trimming. Even when it is empty
// or unreadable it gives the default and never falls through to the setting. The settings count
// only when the variable is unset. There a number is true unless it is 0 (0.5 gives true), text is
// parsed like parseBooleanFlag, and other kinds give the default.
TEST(AppSwitches, RuntimeFlagPrefersTheEnvironmentThenTheSettings) {
  using platform::app::OtherSettingValue;
  using platform::app::SettingValue;
  struct Case {
    const char* label;
    std::optional<std::string> environment;
    std::optional<SettingValue> setting;
    bool defaultValue;
    bool expected;
  } cases[] = {
      {"environment off wins over a true setting", std::string(" OfF\n"), SettingValue{true}, true, false},
      {"unreadable environment gives the default, not the setting", std::string("maybe"), SettingValue{true}, false,
       false},
      {"empty environment gives the default", std::string(""), SettingValue{false}, true, true},
      {"setting number 0", std::nullopt, SettingValue{0.0}, true, false},
      {"setting number 0.5", std::nullopt, SettingValue{0.5}, false, true},
      {"setting text YES", std::nullopt, SettingValue{std::string("YES")}, false, true},
      {"setting text gibberish", std::nullopt, SettingValue{std::string("soon")}, true, true},
      {"setting Boolean false", std::nullopt, SettingValue{false}, true, false},
      {"setting of another kind (a date, a list)", std::nullopt, SettingValue{OtherSettingValue{"array"}}, true, true},
      {"neither", std::nullopt, std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    const auto env = environmentWith(c.environment);
    // A fresh store for each case keeps one case's setting from reaching the next.
    FakeSettingsStore settings;
    if (c.setting) settings.set("X", *c.setting);
    EXPECT_EQ(runtimeFlag(env, settings, "X", c.defaultValue), c.expected) << c.label;
  }
}

// The store is read on every call, not cached: a setting written after the first call changes the
// second result.
TEST(AppSwitches, RuntimeFlagSeesALaterSettingsChange) {
  MapEnvironment env;
  FakeSettingsStore settings;
  EXPECT_FALSE(runtimeFlag(env, settings, "X", false));
  settings.setBool("X", true);
  EXPECT_TRUE(runtimeFlag(env, settings, "X", false));
}

// Only a full parse of the text counts, so blanks or trailing characters at either end give the
// default. Forms such as "1e1" give 10, "0x10" gives 16 and "inf" gives infinity. The result,
// default included, is raised to the minimum: "1" becomes 2, an unset variable with default 1
// becomes 2, and "nan" becomes 2.
TEST(AppSwitches, EnvDoubleTakesOnlyWholeNumbersAndKeepsTheMinimum) {
  struct Case {
    std::optional<std::string> value;
    double defaultValue;
    double minValue;
    double expected;
  } cases[] = {
      {unset(), 4, 2, 4},   {"1", 4, 2, 2},      {"abc", 4, 2, 4},   {" 3", 4, 2, 4},      {"3 ", 4, 2, 4},
      {"3.5", 4, 2, 3.5},   {"1e1", 4, 2, 10},   {unset(), 1, 2, 2}, {"", 4, 2, 4},        {"3.5x", 4, 2, 4},
      {"-7", 4, -10, -7},   {"nan", 4, 2, 2},    {"0x10", 4, 2, 16}, {"inf", 4, 2, INFINITY},
  };
  for (const auto& c : cases) {
    const auto env = environmentWith(c.value);
    // Comparing infinity with EXPECT_EQ holds, because inf == inf.
    EXPECT_EQ(envDouble(env, "X", c.defaultValue, c.minValue), c.expected)
        << (c.value ? "'" + *c.value + "'" : "unset");
  }
}

// The result is empty only when there is neither a readable number nor a default. Whatever comes
// out is raised to the minimum, so "0.5" and a default of 0.1 both become 0.75. " 2" is not read,
// so a default of 1.0 wins.
TEST(AppSwitches, EnvOptionalDoubleIsAbsentOnlyWithoutANumberAndADefault) {
  struct Case {
    std::optional<std::string> value;
    std::optional<double> defaultValue;
    double minValue;
    std::optional<double> expected;
  } cases[] = {
      {unset(), std::nullopt, 0.75, std::nullopt}, {"0.5", std::nullopt, 0.75, 0.75}, {"2", std::nullopt, 0.75, 2.0},
      {"x", std::nullopt, 0.75, std::nullopt},     {"x", 0.1, 0.75, 0.75},             {unset(), 3.0, 0.75, 3.0},
      {" 2", 1.0, 0.75, 1.0},
  };
  for (const auto& c : cases) {
    const auto env = environmentWith(c.value);
    EXPECT_EQ(envOptionalDouble(env, "X", c.defaultValue, c.minValue), c.expected)
        << (c.value ? "'" + *c.value + "'" : "unset");
  }
}

// Only a bundle name made entirely of blanks or line breaks, or an empty one, is replaced. Any
// other name is returned untrimmed.
TEST(AppSwitches, AppNameFallsBackOnlyForABlankBundleName) {
  struct Case {
    std::string bundleName;
    std::string expected;
  } cases[] = {{"", "Parlowen Local"},
               {" \n\t", "Parlowen Local"},
               {"Morvanta", "Morvanta"},
               {"  Spaced Name ", "  Spaced Name "}};
  for (const auto& c : cases) {
    FakeBundle bundle;
    bundle.bundleName = c.bundleName;
    EXPECT_EQ(resolvedAppName(bundle), c.expected);
  }
}

// The stamp is version "+" modification time in UTC as yyyymmdd-hhmmss. For 2026-03-01 09:05:07
// that gives 20260301-090507. Either missing part is written as "unknown".
TEST(AppSwitches, BuildStampJoinsVersionAndUtcModificationTime) {
  using namespace std::chrono;
  // 2026-03-01 09:05:07 UTC.
  const auto modified = platform::WallClock::time_point(sys_days(year(2026) / 3 / 1) + hours(9) + minutes(5) + seconds(7));
  struct Case {
    std::optional<std::string> version;
    std::optional<platform::WallClock::time_point> modified;
    std::string expected;
  } cases[] = {
      {std::string("1.4.2"), modified, "1.4.2+20260301-090507"},
      {std::string("1.4.2"), std::nullopt, "1.4.2+unknown"},
      {std::nullopt, modified, "unknown+20260301-090507"},
  };
  for (const auto& c : cases) {
    FakeBundle bundle;
    bundle.shortVersionString = c.version;
    bundle.modified = c.modified;
    EXPECT_EQ(buildStamp(bundle), c.expected);
  }
}

TEST(AppSwitches, OnlyThreeExactHostsAreLoopback) {
  struct Case {
    std::optional<std::string> host;
    bool expected;
  } cases[] = {{std::string("LOCALHOST"), true}, {std::string("127.0.0.1"), true}, {std::string("::1"), true},
               {std::string("127.0.0.2"), false}, {std::string("[::1]"), false},   {std::string(" localhost"), false},
               {std::string(""), false},          {std::nullopt, false},           {std::string("example.com"), false}};
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.expected) << c.host.value_or("<absent>");
}

// The load is divided by the processor count, or by 1 when the count is 0. So 2.0 over 8 gives
// 0.25 and 3.0 over 0 gives 3.0. A missing or negative load gives 0.
TEST(AppSwitches, LoadRatioDividesByAtLeastOneProcessor) {
  struct Case {
    std::optional<double> load;
    unsigned processors;
    double expected;
  } cases[] = {{2.0, 8, 0.25}, {3.0, 0, 3.0}, {std::nullopt, 4, 0}, {-1.0, 4, 0}};
  for (const auto& c : cases) {
    FakeProcessFacts process;
    process.loadAverage = c.load;
    process.processors = c.processors;
    EXPECT_DOUBLE_EQ(currentSystemLoadRatio(process), c.expected);
  }
}

TEST(AppGlobals, SwitchesAreReadOnceFromTheirSources) {
  platform::app::fake::FakeServices fakes;
  // A name of two blanks falls back to the local app name, as resolvedAppName does.
  fakes.bundle->bundleName = "  ";
  fakes.environment->set("PARLOWEN_ENABLE_MEETING_MODE", "Yes");
  // Set only in the settings, as padded text: the refraction switch reads the settings and trims
  // them, like runtimeFlag.
  fakes.settings->setString("PARLOWEN_HUD_SCREEN_REFRACTION", " on ");
  const AppGlobals globals = makeAppGlobals(fakes.services());
  EXPECT_EQ(globals.appName, "Parlowen Local");
  EXPECT_TRUE(globals.meetingModeEnabled);
  EXPECT_TRUE(globals.hudScreenRefractionEnabled);
  EXPECT_EQ(globals.hudMotionVariantCount, 9);
  EXPECT_EQ(globals.captureEvalAudioDefaultsKey, "parlowen.captureEvalAudio");

  // envFlag does not trim; the settings are not consulted for meeting mode.
  fakes.environment->set("PARLOWEN_ENABLE_MEETING_MODE", " 1");
  fakes.environment->set("PARLOWEN_HUD_SCREEN_REFRACTION", "off");
  // A second call reads the changed sources; `globals` keeps the values from the first call.
  const AppGlobals later = makeAppGlobals(fakes.services());
  EXPECT_FALSE(later.meetingModeEnabled);
  EXPECT_FALSE(later.hudScreenRefractionEnabled);
}
