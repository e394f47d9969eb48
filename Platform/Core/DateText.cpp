/*
 * Formats wall-clock times as fixed-width date texts by breaking them into calendar fields with
 * the reentrant C time functions, in UTC or in the local zone.
 */
#include "Platform/Core/DateText.hpp"

#include <cstdio>
#include <ctime>

namespace platform::dates {
namespace {

std::tm brokenDown(WallClock::time_point time, Zone zone) {
  // Whole seconds towards the past, also before 1970.
  const auto secs = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  // With floor, a time of −0.5 s gives −1 s, which is 1969-12-31T23:59:59 in UTC, not the epoch
  // itself.
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (zone == Zone::utc) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  return tm;
}

}  // namespace

std::string iso8601UTC(WallClock::time_point time) {
  const std::tm tm = brokenDown(time, Zone::utc);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the corrections; the fields are zero-padded
  // to fixed widths.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string compactStamp(WallClock::time_point time, Zone zone) {
  const std::tm tm = brokenDown(time, zone);
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

}  // namespace platform::dates
