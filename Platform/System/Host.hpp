#pragma once

#include <cstdint>
#include <optional>
#include <string>

/// Facts about the host and this process, from /proc and sysconf.
namespace platform::system {

/// Kernel name and release, e.g. "Linux 6.1.0-18-amd64".
std::string osVersion();
/// Machine architecture, e.g. "x86_64", "aarch64".
std::string architecture();
/// The processor's model name from /proc/cpuinfo, if it names one.
std::optional<std::string> cpuModelName(const std::string& cpuinfoPath = "/proc/cpuinfo");
/// Processors online now, and configured in all.
unsigned activeProcessorCount();
unsigned processorCount();
/// Physical memory in bytes.
uint64_t physicalMemoryBytes();
/// Resident and peak resident memory of this process, from /proc/self/status.
std::optional<uint64_t> residentMemoryBytes(const std::string& statusPath = "/proc/self/status");
std::optional<uint64_t> peakResidentMemoryBytes(const std::string& statusPath = "/proc/self/status");
/// Byte counts in binary units as a memory figure is shown to people:
/// "512 bytes", "16 KB", "1.5 MB", "15.62 GB".
std::string formatMemoryBytes(uint64_t bytes);

}  // namespace platform::system
