/*
 * Reads the load averages and a coarse thermal level from files laid out as /proc/loadavg,
 * /sys/class/thermal and /sys/class/hwmon. Small helpers read a file's first trimmed line and
 * parse it as a whole integer. The thermal readers walk each sensor directory, compare its reading
 * with that sensor's own thresholds and keep the highest level reached, ranked by std::max on the
 * order of ThermalLevel's enumerators. Missing directories and unreadable files are skipped, not
 * reported.
 */
#include "Platform/System/HostHealth.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace platform::system {

namespace {

std::optional<std::string> firstLineOf(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

/// A whole decimal integer (sysfs temperatures are in millidegrees Celsius).
std::optional<long long> integerIn(const fs::path& path) {
  const auto line = firstLineOf(path);
  if (!line || line->empty()) return std::nullopt;
  long long value = 0;
  const char* end = line->data() + line->size();
  const auto [ptr, ec] = std::from_chars(line->data(), end, value);
  // Any text after the digits, such as "45000 C", rejects the value instead of reading 45000.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::optional<LoadAverages> loadAverages(const fs::path& file) {
  const auto line = firstLineOf(file);
  if (!line) return std::nullopt;
  std::istringstream in(*line);
  // The classic locale keeps the decimal point a '.' whatever the global locale is, so "0.52 0.58
  // 0.59 1/123 4567" parses; the fields after the third are ignored.
  in.imbue(std::locale::classic());
  LoadAverages load;
  if (!(in >> load.oneMinute >> load.fiveMinutes >> load.fifteenMinutes)) return std::nullopt;
  if (load.oneMinute < 0 || load.fiveMinutes < 0 || load.fifteenMinutes < 0) return std::nullopt;
  return load;
}

ThermalLevel thermalLevelFromZones(const fs::path& thermalRoot) {
  ThermalLevel highest = ThermalLevel::nominal;
  std::error_code ec;
  // An error opening or stepping through the directory ends the walk, keeping the level found so
  // far.
  for (fs::directory_iterator it(thermalRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path zone = it->path();
    if (!startsWith(zone.filename().string(), "thermal_zone")) continue;
    const auto temp = integerIn(zone / "temp");
    if (!temp) continue;
    for (int trip = 0; trip < 64; ++trip) {
      const std::string prefix = "trip_point_" + std::to_string(trip) + "_";
      const auto tripTemp = integerIn(zone / (prefix + "temp"));
      const auto type = firstLineOf(zone / (prefix + "type"));
      // When neither file reads, a missing temp file means the numbering has ended; an existing
      // but unreadable one is skipped and the next trip is tried, up to 64 per zone.
      if (!tripTemp && !type) {
        std::error_code e2;
        if (!fs::exists(zone / (prefix + "temp"), e2)) break;  // trips are numbered from 0 without gaps
        continue;
      }
      // A trip counts only when both its temperature and its type read and the zone is at or above
      // it; a type other than the four known ones leaves nominal.
      if (!tripTemp || !type || *temp < *tripTemp) continue;
      ThermalLevel reached = ThermalLevel::nominal;
      if (*type == "active") reached = ThermalLevel::fair;
      else if (*type == "passive") reached = ThermalLevel::serious;
      else if (*type == "hot" || *type == "critical") reached = ThermalLevel::critical;
      highest = std::max(highest, reached);
    }
  }
  return highest;
}

ThermalLevel thermalLevelFromHardwareMonitors(const fs::path& hwmonRoot) {
  ThermalLevel highest = ThermalLevel::nominal;
  std::error_code ec;
  for (fs::directory_iterator it(hwmonRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path monitor = it->path();
    std::error_code e2;
    for (fs::directory_iterator file(monitor, e2), fileEnd; !e2 && file != fileEnd; file.increment(e2)) {
      const std::string name = file->path().filename().string();
      // "temp<N>_input": one sensor; its thresholds share the "temp<N>_" stem.
      if (!startsWith(name, "temp") || name.size() <= 10 || name.compare(name.size() - 6, 6, "_input") != 0) continue;
      // Dropping "input" keeps the underscore: "temp2_input" gives stem "temp2_", so the
      // thresholds read are "temp2_crit", "temp2_emergency" and "temp2_max".
      const std::string stem = name.substr(0, name.size() - 5);
      const auto input = integerIn(file->path());
      if (!input) continue;
      const auto reached = [&](const char* threshold) {
        const auto limit = integerIn(monitor / (stem + threshold));
        return limit && *limit > 0 && *input >= *limit;
      };
      ThermalLevel level = ThermalLevel::nominal;
      if (reached("crit") || reached("emergency")) level = ThermalLevel::critical;
      else if (reached("max")) level = ThermalLevel::serious;
      highest = std::max(highest, level);
    }
  }
  return highest;
}

ThermalLevel thermalLevel(const fs::path& thermalRoot, const fs::path& hwmonRoot) {
  // Both trees are always read; one that is missing contributes nominal.
  return std::max(thermalLevelFromZones(thermalRoot), thermalLevelFromHardwareMonitors(hwmonRoot));
}

}  // namespace platform::system
