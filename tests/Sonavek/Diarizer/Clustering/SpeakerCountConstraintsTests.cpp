/*
 * Tabulates how SpeakerCountConstraints::resolve turns a speaker-count limit n and optional exact,
 * minimum and maximum counts into resolved values, and checks the log lines each call leaves.
 */
#include "Sonavek/Diarizer/Clustering/SpeakerCountConstraints.hpp"

#include "tests/Sonavek/Shared/Download/LogCapture.hpp"

#include <gtest/gtest.h>

using sonavek::SpeakerCountConstraints;
using platform::system::LogType;

// The cases show exact counts clamped to n and overriding min and max, n of zero or below and a
// negative max giving 1, min below 1 raised to 1, and min above max clamped down with a warning.
TEST(SpeakerCountConstraintsTest, ResolvesTheTable) {
  struct Case {
    int64_t n;
    std::optional<int64_t> exact, min, max;
    SpeakerCountConstraints expected;
    const char* debugLine;
    const char* warning;
  } cases[] = {
      {10, {}, {}, {}, {std::nullopt, 1, 10}, "Resolved constraints: numSpeakers=nil, min=1, max=10", nullptr},
      {10, 3, {}, {}, {3, 3, 3}, "Resolved constraints: numSpeakers=3, min=3, max=3", nullptr},
      {2, 5, {}, {}, {2, 2, 2}, nullptr, nullptr},
      {0, {}, {}, {}, {1, 1, 1}, "Resolved constraints: numSpeakers=1, min=1, max=1", nullptr},
      {10, {}, 4, 2, {2, 2, 2}, nullptr, "minSpeakers (4) > maxSpeakers (2); clamping minSpeakers to 2"},
      {10, {}, 3, {}, {std::nullopt, 3, 10}, nullptr, nullptr},
      {10, {}, 0, {}, {std::nullopt, 1, 10}, nullptr, nullptr},
      {10, {}, {}, -4, {1, 1, 1}, nullptr, nullptr},
      {10, 4, 6, 8, {4, 4, 4}, nullptr, nullptr},
      {-3, {}, {}, {}, {1, 1, 1}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    sonavek::testkit::LogCapture logs;
    EXPECT_EQ(SpeakerCountConstraints::resolve(c.n, c.exact, c.min, c.max), c.expected) << c.n;
    // Warnings are logged at error level, and cases without one must log none.
    const auto warnings = logs.messages("SpeakerCountConstraints", LogType::error);
    if (c.warning) {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    } else {
      EXPECT_TRUE(warnings.empty()) << c.n;
    }
    const auto debug = logs.messages("SpeakerCountConstraints", LogType::debug);
    // Each call logs exactly one debug line; its text is checked only where the case gives it.
    ASSERT_EQ(debug.size(), 1u);
    if (c.debugLine) {
      EXPECT_EQ(debug[0], c.debugLine);
    }
  }
}
