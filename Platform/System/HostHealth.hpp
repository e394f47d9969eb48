#pragma once

#include <filesystem>
#include <optional>

/// How busy and how hot the machine is, from /proc and /sys.
///
/// Linux has no single thermal-pressure state for the whole machine; it has
/// sensors with thresholds. The level below is the highest that any sensor
/// has reached against its own thresholds. A machine without readable
/// sensors (most virtual machines and containers) always reads nominal.
namespace platform::system {

/// The load averages of /proc/loadavg: runnable and uninterruptible tasks,
/// averaged over one, five and fifteen minutes.
struct LoadAverages {
  double oneMinute = 0;
  double fiveMinutes = 0;
  double fifteenMinutes = 0;
  bool operator==(const LoadAverages&) const = default;
};

/// Absent when the file cannot be read or does not start with three
/// non-negative numbers.
std::optional<LoadAverages> loadAverages(const std::filesystem::path& file = "/proc/loadavg");

/// The machine's heat, from cool to throttling.
enum class ThermalLevel { nominal, fair, serious, critical };

/// From a thermal-zone tree laid out as /sys/class/thermal: a zone reaches a
/// trip point when its temperature is at or above the trip's; an "active"
/// trip (fans) gives fair, "passive" (the kernel throttles) serious, "hot"
/// or "critical" critical. Unreadable zones and trips are skipped.
ThermalLevel thermalLevelFromZones(const std::filesystem::path& thermalRoot);

/// From a hardware-monitor tree laid out as /sys/class/hwmon: a sensor whose
/// "tempN_input" is at or above its "tempN_crit" or "tempN_emergency" gives
/// critical, at or above its "tempN_max" serious. Sensors have no threshold
/// that means "fans on", so fair never comes from here. Thresholds of 0 or
/// less (unset on many boards) are ignored.
ThermalLevel thermalLevelFromHardwareMonitors(const std::filesystem::path& hwmonRoot);

/// The higher of the two.
ThermalLevel thermalLevel(const std::filesystem::path& thermalRoot = "/sys/class/thermal",
                          const std::filesystem::path& hwmonRoot = "/sys/class/hwmon");

}  // namespace platform::system
