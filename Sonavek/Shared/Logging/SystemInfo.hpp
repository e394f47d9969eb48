#pragma once

#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace sonavek {

/// Facts about the host for logs: a one-line summary and this process's
/// resident memory.
struct SystemInfo {
  static constexpr bool isAppleSilicon = true;
  static constexpr bool isIntelMac = false;

  /// What the summary line is made of; `HostFacts::current()` reads them.
  struct HostFacts {
    std::string osVersion;
    std::string architecture;
    std::optional<std::string> brandString;  ///< the processor's model name
    std::optional<std::string> hardwareModel;  ///< the machine's model, the fallback
    unsigned activeProcessors = 0;
    unsigned processors = 0;
    uint64_t physicalMemory = 0;
    std::optional<int32_t> translated;  ///< 1 when the process runs under translation

    static HostFacts current();
  };

  /// "Linux <release>, arch=<arch>, chip=<name>, cores=<active>/<all>,
  /// mem=<memory>, rosetta=<true|false>".
  static std::string summary();
  static std::string summary(const HostFacts& facts);

  /// Logs "Host environment: <summary>" at info level, once per process,
  /// through the first caller's logger.
  static void logOnce(const AppLogger& logger);

  static std::optional<uint64_t> currentResidentMemoryBytes();
  static std::optional<uint64_t> peakResidentMemoryBytes();
};

/// Makes sure the host summary is logged only once.
class SystemInfoReporter {
 public:
  static SystemInfoReporter& shared();
  void logIfNeeded(const AppLogger& logger);
  bool didLog() const;

 private:
  mutable std::mutex m_;
  bool didLog_ = false;
};

}  // namespace sonavek
