#pragma once

#include "Platform/Core/Clock.hpp"

#include <string>

/// The fixed date-time texts the application writes into its records and
/// file names. Times are cut to whole seconds (towards the past).
namespace platform::dates {

enum class Zone { local, utc };

/// ISO 8601 in UTC with whole seconds: "2026-03-01T09:05:07Z".
std::string iso8601UTC(WallClock::time_point time);

/// "yyyyMMdd-HHmmss" ("20260301-090507") in local time or in UTC.
std::string compactStamp(WallClock::time_point time, Zone zone);

}  // namespace platform::dates
