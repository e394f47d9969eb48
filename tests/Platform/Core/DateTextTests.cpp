/*
 * Checks date text and compact UUID strings. at() turns seconds and milliseconds since the epoch
 * into a wall-clock time for ISO 8601 UTC text and for a compact stamp in UTC or local time.
 * ScopedTZ sets the TZ variable so that local results are fixed.
 */
#include "Platform/Core/DateText.hpp"
#include "Platform/Core/Environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>

using namespace std::chrono;

namespace {
platform::WallClock::time_point at(int64_t seconds, int64_t millis = 0) {
  return platform::WallClock::time_point{} + std::chrono::seconds(seconds) + milliseconds(millis);
}

// Sets TZ for one test and restores it.
struct ScopedTZ {
  // tzset() makes the C library re-read TZ, without which local-time conversion could keep the old
  // zone.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    // An absent TZ is restored by unsetting it, not by setting it empty.
    if (saved) setenv("TZ", saved->c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved;
};
}  // namespace

TEST(DateText, Iso8601UtcWithWholeSeconds) {
  const struct {
    int64_t seconds, millis;
    const char* text;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1772355907, 999, "2026-03-01T09:05:07Z"},  // fractions are cut, not rounded
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {-1, 500, "1969-12-31T23:59:59Z"},          // before 1970 cuts towards the past
      {7258118399, 0, "2199-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::dates::iso8601UTC(at(c.seconds, c.millis)), c.text) << c.seconds;
}

TEST(DateText, CompactStampInUtcAndLocalTime) {
  using platform::dates::Zone;
  EXPECT_EQ(platform::dates::compactStamp(at(1772355907, 400), Zone::utc), "20260301-090507");
  {
    // In POSIX TZ text the sign is reversed, so "UTC-05:30" is ahead of UTC: 09:05:07 becomes
    // 14:35:07.
    ScopedTZ tz("UTC-05:30");  // five and a half hours east of UTC
    EXPECT_EQ(platform::dates::compactStamp(at(1772355907), Zone::local), "20260301-143507");
    EXPECT_EQ(platform::dates::compactStamp(at(1772355907), Zone::utc), "20260301-090507");
  }
  {
    ScopedTZ tz("UTC+10");
    // Ten hours behind UTC, 09:05:07 on 1 March goes back to 23:05:07 on 28 February.
    EXPECT_EQ(platform::dates::compactStamp(at(1772355907), Zone::local), "20260228-230507");
  }
}

TEST(CompactUUID, LowerCaseHexWithoutHyphensAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = platform::compactUUIDString();
    ASSERT_EQ(id.size(), 32u);
    for (char ch : id) ASSERT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << id;
    // Without hyphens, the version digit at position 14 of the 8-4-4-4-12 form moves to index 12.
    EXPECT_EQ(id[12], '4') << id;  // a random (version 4) UUID
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}
