#pragma once

#include "Platform/Core/Clock.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::app {

/// The application's bundle: its name, versions, executable and resources.
class AppBundle {
 public:
  virtual ~AppBundle() = default;
  virtual std::string name() const = 0;
  virtual std::optional<std::string> bundleIdentifier() const = 0;
  /// The short version ("CFBundleShortVersionString"), absent when unknown.
  virtual std::optional<std::string> shortVersion() const = 0;
  /// The build version ("CFBundleVersion"), absent when unknown.
  virtual std::optional<std::string> version() const = 0;
  virtual std::filesystem::path executablePath() const = 0;
  /// The executable's modification time, absent when it cannot be read.
  virtual std::optional<platform::WallClock::time_point> executableModificationTime() const = 0;
  virtual std::filesystem::path resourcesDirectory() const = 0;
};

/// The system's thermal pressure, from cool to throttling.
enum class ThermalState { nominal, fair, serious, critical };
/// "nominal", "fair", "serious", "critical".
const char* name(ThermalState state);

/// Facts about this process and the machine, and the few process-wide
/// switches the application sets at launch.
class ProcessFacts {
 public:
  virtual ~ProcessFacts() = default;
  virtual int processIdentifier() const = 0;
  virtual unsigned activeProcessorCount() const = 0;
  /// The one-minute load average, absent when it cannot be read.
  virtual std::optional<double> loadAverageOneMinute() const = 0;
  virtual std::string operatingSystemVersion() const = 0;
  virtual ThermalState thermalState() const = 0;
  /// Whether the user asked for less motion in the interface.
  virtual bool reduceMotion() const = 0;

  /// Opt-outs of the system ending an idle application (nothing to do on Linux).
  virtual void disableAutomaticTermination(const std::string& reason) = 0;
  virtual void disableSuddenTermination() = 0;
  /// Runs without a dock icon or main window (nothing to do on Linux).
  virtual void setAccessoryActivationPolicy() = 0;
};

/// The bundle as the build tree or the installation lays it out: the
/// resources are the folder "Resources" beside the executable when it exists
/// (the build tree), else "share/ParlowenHotkey" under the installation
/// prefix (the executable's folder's parent). The resources' "Info.json"
/// holds the keys "CFBundleName", "CFBundleIdentifier",
/// "CFBundleShortVersionString" and "CFBundleVersion"; a missing key or file
/// leaves the value unknown, and the name then is the executable's file name.
class InstalledBundle final : public AppBundle {
 public:
  /// The running executable (from /proc/self/exe).
  InstalledBundle();
  explicit InstalledBundle(std::filesystem::path executable);

  std::string name() const override { return name_; }
  std::optional<std::string> bundleIdentifier() const override { return identifier_; }
  std::optional<std::string> shortVersion() const override { return shortVersion_; }
  std::optional<std::string> version() const override { return version_; }
  std::filesystem::path executablePath() const override { return executable_; }
  std::optional<platform::WallClock::time_point> executableModificationTime() const override;
  std::filesystem::path resourcesDirectory() const override { return resources_; }

 private:
  std::filesystem::path executable_;
  std::filesystem::path resources_;
  std::string name_;
  std::optional<std::string> identifier_;
  std::optional<std::string> shortVersion_;
  std::optional<std::string> version_;
};

/// The thermal state from a thermal-zone tree laid out as /sys/class/thermal:
/// the highest state any zone has reached, where a zone reaches a trip point
/// when its temperature is at or above the trip's: "active" gives fair,
/// "passive" serious, "hot" or "critical" critical. No zones, or no trip
/// reached, gives nominal; unreadable zones and trips are skipped.
ThermalState thermalStateFromZones(const std::filesystem::path& thermalRoot);

/// Process facts from /proc, sysconf, uname, the thermal zones and the
/// hardware monitors. The thermal state is the highest either gives (see
/// `platform::system::thermalLevel`); nominal on a machine without sensors.
class SystemProcessFacts final : public ProcessFacts {
 public:
  explicit SystemProcessFacts(std::filesystem::path thermalRoot = "/sys/class/thermal",
                              std::filesystem::path loadAverageFile = "/proc/loadavg",
                              std::filesystem::path hwmonRoot = "/sys/class/hwmon");
  int processIdentifier() const override;
  unsigned activeProcessorCount() const override;
  std::optional<double> loadAverageOneMinute() const override;
  std::string operatingSystemVersion() const override;
  ThermalState thermalState() const override;
  /// No desktop setting is reachable here: false.
  bool reduceMotion() const override { return false; }
  void disableAutomaticTermination(const std::string&) override {}
  void disableSuddenTermination() override {}
  void setAccessoryActivationPolicy() override {}

 private:
  std::filesystem::path thermalRoot_;
  std::filesystem::path loadAverageFile_;
  std::filesystem::path hwmonRoot_;
};

}  // namespace platform::app
