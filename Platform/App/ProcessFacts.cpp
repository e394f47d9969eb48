/*
 * Builds the application's identity from the executable's location and an Info.json among its
 * resources, and reads process and machine facts from system calls and files. InstalledBundle
 * works out the resources and the keys once in its constructor, so its getters return stored
 * values; only the modification time is read on each call. SystemProcessFacts reads every fact
 * anew on each call, and maps the system layer's thermal level onto ThermalState.
 */
#include "Platform/App/ProcessFacts.hpp"

#include "Platform/System/HostHealth.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace platform::app {

namespace fs = std::filesystem;

// An out-of-range value falls back to "nominal".
const char* name(ThermalState state) {
  switch (state) {
    case ThermalState::nominal: return "nominal";
    case ThermalState::fair: return "fair";
    case ThermalState::serious: return "serious";
    case ThermalState::critical: return "critical";
  }
  return "nominal";
}

namespace {

// A key that is absent or is not a JSON string gives no value, so a number in Info.json leaves
// that value unknown.
std::optional<std::string> stringKey(const nlohmann::json& info, const char* key) {
  const auto it = info.find(key);
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// When the link cannot be read the executable is an empty path. The resources then resolve to
// "Resources" or "share/ParlowenHotkey" relative to the working directory.
InstalledBundle::InstalledBundle() : InstalledBundle([] {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path{} : p;
}()) {}

InstalledBundle::InstalledBundle(fs::path executable) : executable_(std::move(executable)) {
  const fs::path dir = executable_.parent_path();
  std::error_code ec;
  if (fs::is_directory(dir / "Resources", ec)) {
    resources_ = dir / "Resources";
  } else {
    resources_ = dir.parent_path() / "share" / "ParlowenHotkey";
  }
  name_ = executable_.filename().string();
  std::ifstream in(resources_ / "Info.json", std::ios::binary);
  if (in) {
    std::stringstream buffer;
    buffer << in.rdbuf();
    // Parsing without exceptions gives a discarded value for malformed JSON, so a broken file
    // leaves the defaults in place.
    const auto info = nlohmann::json::parse(buffer.str(), nullptr, false);
    if (!info.is_discarded() && info.is_object()) {
      // An empty CFBundleName keeps the executable's file name.
      if (auto n = stringKey(info, "CFBundleName"); n && !n->empty()) name_ = *n;
      identifier_ = stringKey(info, "CFBundleIdentifier");
      shortVersion_ = stringKey(info, "CFBundleShortVersionString");
      version_ = stringKey(info, "CFBundleVersion");
    }
  }
}

std::optional<platform::WallClock::time_point> InstalledBundle::executableModificationTime() const {
  struct stat st {};
  if (executable_.empty() || ::stat(executable_.c_str(), &st) != 0) return std::nullopt;
  // Adds the whole seconds and the nanoseconds of st_mtim separately, converting the nanoseconds
  // to the wall clock's resolution.
  return platform::WallClock::time_point{} + std::chrono::seconds(st.st_mtim.tv_sec) +
         std::chrono::duration_cast<platform::WallClock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

namespace {
// Any other level falls back to nominal.
ThermalState thermalStateOf(platform::system::ThermalLevel level) {
  switch (level) {
    case platform::system::ThermalLevel::nominal: return ThermalState::nominal;
    case platform::system::ThermalLevel::fair: return ThermalState::fair;
    case platform::system::ThermalLevel::serious: return ThermalState::serious;
    case platform::system::ThermalLevel::critical: return ThermalState::critical;
  }
  return ThermalState::nominal;
}
}  // namespace

ThermalState thermalStateFromZones(const fs::path& thermalRoot) {
  return thermalStateOf(platform::system::thermalLevelFromZones(thermalRoot));
}

SystemProcessFacts::SystemProcessFacts(fs::path thermalRoot, fs::path loadAverageFile, fs::path hwmonRoot)
    : thermalRoot_(std::move(thermalRoot)), loadAverageFile_(std::move(loadAverageFile)), hwmonRoot_(std::move(hwmonRoot)) {}

int SystemProcessFacts::processIdentifier() const { return static_cast<int>(::getpid()); }

unsigned SystemProcessFacts::activeProcessorCount() const {
  // sysconf gives -1 on failure, and that or zero is reported as one processor.
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

std::optional<double> SystemProcessFacts::loadAverageOneMinute() const {
  const auto load = platform::system::loadAverages(loadAverageFile_);
  if (!load) return std::nullopt;
  return load->oneMinute;
}

std::string SystemProcessFacts::operatingSystemVersion() const {
  // The distribution's name when known, then the kernel.
  std::string pretty;
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    // The prefix test accepts only lines that begin with the key. When the key repeats, the last
    // line wins, and quotes are removed only when they enclose the whole value.
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      pretty = line.substr(12);
      if (pretty.size() >= 2 && pretty.front() == '"' && pretty.back() == '"') pretty = pretty.substr(1, pretty.size() - 2);
    }
  }
  struct utsname u {};
  std::string kernel;
  if (::uname(&u) == 0) kernel = std::string(u.sysname) + " " + u.release;
  if (pretty.empty()) return kernel;
  // For example PRETTY_NAME="Debian" with a working uname gives "Debian (Linux <release>)". With
  // neither source the result is empty.
  return kernel.empty() ? pretty : pretty + " (" + kernel + ")";
}

ThermalState SystemProcessFacts::thermalState() const {
  return thermalStateOf(platform::system::thermalLevel(thermalRoot_, hwmonRoot_));
}

}  // namespace platform::app
