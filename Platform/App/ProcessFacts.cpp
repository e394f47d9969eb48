#include "Platform/App/ProcessFacts.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace platform::app {

namespace fs = std::filesystem;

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

std::optional<std::string> readFirstLine(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::optional<long long> readInteger(const fs::path& path) {
  const auto line = readFirstLine(path);
  if (!line || line->empty()) return std::nullopt;
  try {
    size_t used = 0;
    const long long v = std::stoll(*line, &used);
    if (used != line->size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> stringKey(const nlohmann::json& info, const char* key) {
  const auto it = info.find(key);
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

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
    const auto info = nlohmann::json::parse(buffer.str(), nullptr, false);
    if (!info.is_discarded() && info.is_object()) {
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
  return platform::WallClock::time_point{} + std::chrono::seconds(st.st_mtim.tv_sec) +
         std::chrono::duration_cast<platform::WallClock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

ThermalState thermalStateFromZones(const fs::path& thermalRoot) {
  ThermalState highest = ThermalState::nominal;
  std::error_code ec;
  for (fs::directory_iterator it(thermalRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const auto zone = it->path();
    if (zone.filename().string().rfind("thermal_zone", 0) != 0) continue;
    const auto temp = readInteger(zone / "temp");
    if (!temp) continue;
    for (int trip = 0; trip < 64; ++trip) {
      const auto prefix = "trip_point_" + std::to_string(trip) + "_";
      const auto tripTemp = readInteger(zone / (prefix + "temp"));
      const auto type = readFirstLine(zone / (prefix + "type"));
      if (!tripTemp && !type) {
        std::error_code e2;
        if (!fs::exists(zone / (prefix + "temp"), e2)) break;  // trips are numbered from 0 without gaps
        continue;
      }
      if (!tripTemp || !type || *temp < *tripTemp) continue;
      ThermalState reached = ThermalState::nominal;
      if (*type == "active") reached = ThermalState::fair;
      else if (*type == "passive") reached = ThermalState::serious;
      else if (*type == "hot" || *type == "critical") reached = ThermalState::critical;
      highest = std::max(highest, reached);
    }
  }
  return highest;
}

SystemProcessFacts::SystemProcessFacts(fs::path thermalRoot, fs::path loadAverageFile)
    : thermalRoot_(std::move(thermalRoot)), loadAverageFile_(std::move(loadAverageFile)) {}

int SystemProcessFacts::processIdentifier() const { return static_cast<int>(::getpid()); }

unsigned SystemProcessFacts::activeProcessorCount() const {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

std::optional<double> SystemProcessFacts::loadAverageOneMinute() const {
  const auto line = readFirstLine(loadAverageFile_);
  if (!line) return std::nullopt;
  std::istringstream in(*line);
  in.imbue(std::locale::classic());
  double v = 0;
  if (!(in >> v) || v < 0) return std::nullopt;
  return v;
}

std::string SystemProcessFacts::operatingSystemVersion() const {
  // The distribution's name when known, then the kernel.
  std::string pretty;
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      pretty = line.substr(12);
      if (pretty.size() >= 2 && pretty.front() == '"' && pretty.back() == '"') pretty = pretty.substr(1, pretty.size() - 2);
    }
  }
  struct utsname u {};
  std::string kernel;
  if (::uname(&u) == 0) kernel = std::string(u.sysname) + " " + u.release;
  if (pretty.empty()) return kernel;
  return kernel.empty() ? pretty : pretty + " (" + kernel + ")";
}

ThermalState SystemProcessFacts::thermalState() const { return thermalStateFromZones(thermalRoot_); }

}  // namespace platform::app
