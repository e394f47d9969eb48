/*
 * Tests load-average parsing and the thermal level using small /proc and /sys style trees written
 * into fresh temporary folders. It then reads the real host once. Each hardware monitor's
 * temperature is judged against its own max and crit files. thermalLevel reports the higher of the
 * thermal-zone level and the monitor level.
 */
#include "Platform/System/HostHealth.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
namespace sys = platform::system;

namespace {

fs::path freshHealthFolder(const std::string& name) {
  // mkdtemp replaces the XXXXXX in place with a unique suffix, so each call yields a folder no
  // earlier case has written to.
  std::string pattern = (fs::path(std::getenv("TMPDIR")) / (name + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void writeHealthFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace

TEST(HostHealth, LoadAverages) {
  const fs::path root = freshHealthFolder("loadavg");
  const struct {
    const char* text;
    std::optional<sys::LoadAverages> expected;
  } cases[] = {
      {"1.25 0.80 0.50 2/345 6789\n", sys::LoadAverages{1.25, 0.80, 0.50}},
      {"0.00 0.00 0.00 1/1 1", sys::LoadAverages{0, 0, 0}},
      {"12.5 3 1", sys::LoadAverages{12.5, 3, 1}},
      {"1.25 0.80", std::nullopt},
      {"-1 0 0 1/1 1", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
  };
  // The same loadavg file is overwritten for each case. Three numeric fields are enough; fewer
  // than three, a negative value or non-numbers give nullopt.
  for (const auto& c : cases) {
    writeHealthFile(root / "loadavg", c.text);
    EXPECT_EQ(sys::loadAverages(root / "loadavg"), c.expected) << c.text;
  }
  EXPECT_EQ(sys::loadAverages(root / "missing"), std::nullopt);
  const auto real = sys::loadAverages();
  ASSERT_TRUE(real.has_value());
  // The real host's file must parse, with a non-negative one-minute figure.
  EXPECT_GE(real->oneMinute, 0);
}

TEST(HostHealth, HardwareMonitorsAgainstTheirOwnThresholds) {
  struct Sensor {
    const char* monitor;
    int index;
    const char* input;
    const char* max;   // nullptr: no such file
    const char* crit;
  };
  const struct {
    const char* what;
    std::vector<Sensor> sensors;
    sys::ThermalLevel expected;
  } cases[] = {
      {"no monitors", {}, sys::ThermalLevel::nominal},
      {"below max", {{"hwmon0", 1, "45000", "80000", "100000"}}, sys::ThermalLevel::nominal},
      {"at max", {{"hwmon0", 1, "80000", "80000", "100000"}}, sys::ThermalLevel::serious},
      {"past crit", {{"hwmon0", 2, "101000", "80000", "100000"}}, sys::ThermalLevel::critical},
      {"crit without max", {{"hwmon0", 1, "99000", nullptr, "95000"}}, sys::ThermalLevel::critical},
      {"unset thresholds of 0 are ignored", {{"hwmon0", 1, "45000", "0", "0"}}, sys::ThermalLevel::nominal},
      {"no thresholds", {{"hwmon0", 1, "120000", nullptr, nullptr}}, sys::ThermalLevel::nominal},
      {"unreadable input", {{"hwmon0", 1, "n/a", "1000", "2000"}}, sys::ThermalLevel::nominal},
      {"the highest of two monitors",
       {{"hwmon0", 1, "81000", "80000", nullptr}, {"hwmon3", 4, "30000", "80000", "90000"}},
       sys::ThermalLevel::serious},
  };
  for (const auto& c : cases) {
    // A fresh folder per case keeps the monitors of earlier cases out of the next.
    const fs::path root = freshHealthFolder("hwmon");
    for (const auto& s : c.sensors) {
      const fs::path monitor = root / s.monitor;
      // Readings are in millidegrees, so "80000" is 80 °C. A reading equal to max counts as
      // serious and one above crit as critical; a threshold of 0, or no file, counts as unset.
      const std::string stem = "temp" + std::to_string(s.index) + "_";
      writeHealthFile(monitor / "name", "coretemp\n");
      writeHealthFile(monitor / (stem + "input"), std::string(s.input) + "\n");
      writeHealthFile(monitor / (stem + "label"), "Package id 0\n");
      if (s.max) writeHealthFile(monitor / (stem + "max"), std::string(s.max) + "\n");
      if (s.crit) writeHealthFile(monitor / (stem + "crit"), std::string(s.crit) + "\n");
    }
    // The result is the highest level over all monitors and their sensors. A reading that does not
    // parse leaves the level at nominal.
    EXPECT_EQ(sys::thermalLevelFromHardwareMonitors(root), c.expected) << c.what;
  }
}

TEST(HostHealth, TheLevelIsTheHigherOfZonesAndMonitors) {
  const fs::path root = freshHealthFolder("thermal");
  // A zone at 65000 past an active trip point of 60000 gives fair. A monitor past its max then
  // raises the combined level to serious.
  writeHealthFile(root / "thermal/thermal_zone0/temp", "65000\n");
  writeHealthFile(root / "thermal/thermal_zone0/trip_point_0_temp", "60000\n");
  writeHealthFile(root / "thermal/thermal_zone0/trip_point_0_type", "active\n");
  EXPECT_EQ(sys::thermalLevel(root / "thermal", root / "hwmon"), sys::ThermalLevel::fair);
  writeHealthFile(root / "hwmon/hwmon1/temp1_input", "91000\n");
  writeHealthFile(root / "hwmon/hwmon1/temp1_max", "90000\n");
  EXPECT_EQ(sys::thermalLevel(root / "thermal", root / "hwmon"), sys::ThermalLevel::serious);
  // Missing folders on both sides give nominal rather than an error.
  EXPECT_EQ(sys::thermalLevel(root / "none", root / "none"), sys::ThermalLevel::nominal);
}
