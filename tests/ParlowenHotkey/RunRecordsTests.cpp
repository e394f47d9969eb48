/*
 * Checks the run records: the exact raw strings of the two run modes and how strictly they parse,
 * the defaults of a run with no front application, the shape of run ids made within one virtual
 * second, and how the audio signal metrics round their fields and decide silence.
 */
#include "ParlowenHotkey/RunRecords.hpp"
#include "Platform/AppFakes/VirtualRunLoop.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

using namespace parlowen;

TEST(RunRecords, RunModeRawValuesAreExact) {
  EXPECT_STREQ(rawValue(RunMode::dictation), "dictation");
  EXPECT_STREQ(rawValue(RunMode::meeting), "meeting");
  EXPECT_EQ(runModeFromRawValue("meeting"), RunMode::meeting);
  EXPECT_EQ(runModeFromRawValue("dictation"), RunMode::dictation);
  // A change of case or a leading or trailing space makes each of these parse to nullopt, so only
  // the exact lowercase strings match.
  for (const char* other : {"Meeting", "DICTATION", "", " meeting", "meeting "}) {
    EXPECT_EQ(runModeFromRawValue(other), std::nullopt) << other;
  }
}

TEST(RunRecords, ARunWithoutAFrontApplication) {
  // A run built with no arguments has no PID and no focused element, an empty bundle ID and the
  // name "Unknown".
  const ActiveRun run;
  EXPECT_EQ(run.targetPID, std::nullopt);
  EXPECT_EQ(run.targetBundleID, "");
  EXPECT_EQ(run.targetName, "Unknown");
  EXPECT_EQ(run.focusedElement, std::nullopt);
}

TEST(RunRecords, RunIdsOfOneSecondDifferOnlyInTheirSuffix) {
  // Virtual time at a fixed instant: every id below is made within one second.
  platform::app::fake::SharedVirtualClock clock(platform::WallClock::time_point(std::chrono::seconds(1'772'355'907)));
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const std::string id = timestampRunID(clock);
    // The layout checked below is eight digits, a dash, six digits, a dash, then six digits or
    // uppercase A to F, which makes 22 characters.
    ASSERT_EQ(id.size(), 22u) << id;
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[15], '-');
    for (size_t k = 0; k < 22; ++k) {
      if (k == 8 || k == 15) continue;
      const char c = id[k];
      if (k < 15) {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << id;
      } else {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << id;
      }
    }
    ids.insert(id);
  }
  std::set<std::string> prefixes;
  // The first 16 characters are both digit groups and the second dash, so a single prefix shows
  // that the frozen clock alone decides them.
  for (const auto& id : ids) prefixes.insert(id.substr(0, 16));
  EXPECT_EQ(prefixes.size(), 1u);
  EXPECT_GT(ids.size(), 45u);  // six random hex digits: collisions among 50 are rare
}

TEST(RunRecords, ProbablySilentUsesTheUnroundedValues) {
  // The rows show that silence needs a ratio of at least 0.95 and a peak below 0.004: a peak of
  // 0.004 is not silent, and neither is a ratio of 0.9499.
  struct Case {
    double silentWindowRatio;
    double peak;
    bool expected;
  } cases[] = {{0.95, 0.0039, true}, {0.95, 0.004, false}, {0.9499, 0.0001, false},
               {1.0, 0.0, true},     {0.96, 0.00399, true}, {0.95, 0.0039999, true}};
  for (const auto& c : cases) {
    AudioSignalMetrics m;
    m.silentWindowRatio = c.silentWindowRatio;
    m.peak = c.peak;
    EXPECT_EQ(std::get<bool>(m.fields().at("audio_probably_silent")), c.expected)
        << c.silentWindowRatio << " " << c.peak;
  }
  // Rounded to 0.004 in the fields, yet still silent by the unrounded peak.
  AudioSignalMetrics m{1.0, 0.0039999, 0.01, 0.99};
  EXPECT_EQ(std::get<double>(m.fields().at("audio_peak")), 0.004);
  EXPECT_TRUE(std::get<bool>(m.fields().at("audio_probably_silent")));
}

TEST(RunRecords, FieldsRoundHalvesAwayFromZero) {
  struct Case {
    double value;
    double expected;
  } cases[] = {{0.12345, 0.123}, {0.1235, 0.124}, {-0.0005, -0.001}, {12.3456789, 12.346}, {0, 0}};
  for (const auto& c : cases) {
    // Every member gets the same value, so one expected result holds for each of the four keys.
    const AudioSignalMetrics m{c.value, c.value, c.value, c.value};
    const auto f = m.fields();
    // The five fields are the four rounded numbers and the Boolean silence flag.
    ASSERT_EQ(f.size(), 5u);
    for (const char* key : {"audio_duration_seconds", "audio_peak", "audio_rms_max", "audio_silent_window_ratio"}) {
      EXPECT_DOUBLE_EQ(std::get<double>(f.at(key)), c.expected) << key << " " << c.value;
    }
  }
}
