#pragma once

#include "Platform/System/SystemLog.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonavek {

/// The speech package's logger: a subsystem and a category (as a rule the
/// owning type's name), six levels. Every record goes to the system log;
/// warnings, errors and faults are also written to standard error as one
/// line each, synchronously:
///
///     [HH:mm:ss.SSS] [WARN] [Sonavek.<category>] message
///
/// Standard output is never written: a program embedding the package may
/// speak a protocol there.
class AppLogger {
 public:
  enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

  /// A level from its raw value; absent outside 0...5.
  static std::optional<Level> levelFromRaw(int raw);

  /// Uses the current default subsystem.
  explicit AppLogger(std::string category);
  AppLogger(std::string subsystem, std::string category);

  void debug(std::string_view message) const { log(Level::debug, message); }
  void info(std::string_view message) const { log(Level::info, message); }
  void notice(std::string_view message) const { log(Level::notice, message); }
  void warning(std::string_view message) const { log(Level::warning, message); }
  void error(std::string_view message) const { log(Level::error, message); }
  void fault(std::string_view message) const { log(Level::fault, message); }

  const std::string& subsystem() const { return osLogger_.subsystem(); }
  const std::string& category() const { return osLogger_.category(); }

  /// The subsystem of loggers made without one; initially "com.quellmark".
  /// Set it before any logger is made: existing loggers keep theirs.
  static std::string defaultSubsystem();
  static void setDefaultSubsystem(std::string subsystem);

  /// Writes one whole console line; returns an error text when the write
  /// failed. The default writes to file descriptor 2 in a single call.
  using ConsoleSink = std::function<std::optional<std::string>(std::string_view line)>;
  /// Replaces the console sink (an empty function restores standard error).
  static void setConsoleSinkForTesting(ConsoleSink sink);

  /// The level word of the console line ("WARN" for warnings).
  static const char* levelWord(Level level);

 private:
  void log(Level level, std::string_view message) const;
  void logToConsoleSynchronously(Level level, std::string_view message) const;

  platform::system::SystemLog osLogger_;
};

}  // namespace sonavek
