/*
 * Gathers host facts from the platform layer and from sysfs, formats them as one summary line, and
 * logs that line at most once per process through a shared reporter whose flag is guarded by a
 * mutex.
 */
#include "Sonavek/Shared/Logging/SystemInfo.hpp"

#include "Platform/System/Host.hpp"

#include <fstream>

namespace sonavek {

namespace sys = platform::system;

namespace {
std::optional<std::string> firstLineOf(const char* path) {
  std::ifstream in(path);
  std::string line;
  // Reading up to a NUL byte takes the whole NUL-terminated device-tree string; a missing file, an
  // empty one, or one holding only newlines, carriage returns or spaces gives no value.
  if (!std::getline(in, line, '\0')) return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return std::nullopt;
  return line;
}
}  // namespace

SystemInfo::HostFacts SystemInfo::HostFacts::current() {
  HostFacts f;
  f.osVersion = sys::osVersion();
  f.architecture = sys::architecture();
  f.brandString = sys::cpuModelName();
  // The machine's model: the device tree on boards, DMI on PCs.
  f.hardwareModel = firstLineOf("/sys/firmware/devicetree/base/model");
  if (!f.hardwareModel) f.hardwareModel = firstLineOf("/sys/devices/virtual/dmi/id/product_name");
  f.activeProcessors = sys::activeProcessorCount();
  f.processors = sys::processorCount();
  f.physicalMemory = sys::physicalMemoryBytes();
  // Linux runs no translated processes of this kind; the flag stays unread.
  return f;
}

std::string SystemInfo::summary() { return summary(HostFacts::current()); }

std::string SystemInfo::summary(const HostFacts& f) {
  // The processor's model name is preferred, then the machine model, then UnknownChip; current()
  // never sets translated, so a live summary always reports rosetta=false.
  std::string chip = f.brandString ? *f.brandString : (f.hardwareModel ? *f.hardwareModel : "UnknownChip");
  const bool rosetta = f.translated && *f.translated == 1;
  return f.osVersion + ", arch=" + f.architecture + ", chip=" + chip + ", cores=" +
         std::to_string(f.activeProcessors) + "/" + std::to_string(f.processors) +
         ", mem=" + sys::formatMemoryBytes(f.physicalMemory) + ", rosetta=" + (rosetta ? "true" : "false");
}

void SystemInfo::logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logIfNeeded(logger); }

std::optional<uint64_t> SystemInfo::currentResidentMemoryBytes() { return sys::residentMemoryBytes(); }
std::optional<uint64_t> SystemInfo::peakResidentMemoryBytes() { return sys::peakResidentMemoryBytes(); }

SystemInfoReporter& SystemInfoReporter::shared() {
  static SystemInfoReporter reporter;
  return reporter;
}

void SystemInfoReporter::logIfNeeded(const AppLogger& logger) {
  {
    std::lock_guard lock(m_);
    // The flag is set before the summary is built outside the lock: a second caller returns at
    // once even while the first is still logging, and if building the summary throws, the line is
    // never tried again.
    if (didLog_) return;
    didLog_ = true;
  }
  logger.info("Host environment: " + SystemInfo::summary());
}

bool SystemInfoReporter::didLog() const {
  std::lock_guard lock(m_);
  return didLog_;
}

}  // namespace sonavek
