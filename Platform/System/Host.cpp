/*
 * Reports host and process facts from uname, sysconf and text files laid out as /proc/cpuinfo and
 * /proc/self/status, and formats byte counts for display. When a source fails, each reader gives a
 * fallback value or an empty optional rather than an error.
 */
#include "Platform/System/Host.hpp"

#include "Platform/Core/NumberText.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>

namespace platform::system {

std::string osVersion() {
  utsname u{};
  // A failing uname gives the plain kernel name rather than an empty string.
  if (uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release;
}

std::string architecture() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return u.machine;
}

std::optional<std::string> cpuModelName(const std::string& cpuinfoPath) {
  std::ifstream in(cpuinfoPath);
  std::string line;
  while (std::getline(in, line)) {
    // x86 names the processor "model name"; some Arm kernels only "Hardware".
    for (const char* key : {"model name", "Hardware"}) {
      // rfind at position 0 matches only a line that starts with the key; a matching line with no
      // colon, or with only blanks after it, is skipped and the search goes on.
      if (line.rfind(key, 0) != 0) continue;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      auto value = line.substr(colon + 1);
      const auto b = value.find_first_not_of(" \t");
      // Trailing carriage returns are trimmed as well as blanks, e.g. "model name\t: Foo CPU \r"
      // gives "Foo CPU".
      const auto e = value.find_last_not_of(" \t\r");
      if (b == std::string::npos) continue;
      return value.substr(b, e - b + 1);
    }
  }
  return std::nullopt;
}

unsigned activeProcessorCount() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

unsigned processorCount() {
  const long n = sysconf(_SC_NPROCESSORS_CONF);
  // Falls back to the online count, which is itself at least 1, so neither count is ever 0.
  return n > 0 ? static_cast<unsigned>(n) : activeProcessorCount();
}

uint64_t physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long size = sysconf(_SC_PAGE_SIZE);
  // 0 stands for an unknown size.
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

namespace {
std::optional<uint64_t> statusField(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) != 0) continue;
    try {
      // stoull skips the blanks after the colon and stops at the " kB" suffix, e.g. "VmRSS:  2048
      // kB" gives 2097152 bytes; a line that holds no number ends the search empty instead of
      // trying later lines.
      return static_cast<uint64_t>(std::stoull(line.substr(key.size() + 1))) * 1024u;  // kB
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}
}  // namespace

std::optional<uint64_t> residentMemoryBytes(const std::string& statusPath) { return statusField(statusPath, "VmRSS"); }
std::optional<uint64_t> peakResidentMemoryBytes(const std::string& statusPath) { return statusField(statusPath, "VmHWM"); }

std::string formatMemoryBytes(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(bytes) / 1024.0;
  int u = 0;
  // Divides until below 1024 or at PB, the last unit, so larger counts still show in PB.
  while (v >= 1024.0 && u < 4) {
    v /= 1024.0;
    ++u;
  }
  // Kilobytes whole, megabytes to one decimal, larger units to two; trailing
  // zeros are dropped.
  const int decimals = u == 0 ? 0 : (u == 1 ? 1 : 2);
  std::string text = numtext::fixed(v, decimals);
  // Only text with a point is trimmed, so "10 KB" keeps its zero; e.g. 1572864 bytes is 1536 KB,
  // then 1.5 at u=1, giving "1.5 MB", and 2 GiB gives "2.00", trimmed to "2 GB".
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text + " " + units[u];
}

}  // namespace platform::system
