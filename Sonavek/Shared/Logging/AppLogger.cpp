/*
 * Sends each record to the system log when that log has the level's type enabled, and writes
 * warnings, errors and faults to a console sink as one timestamped line. One process-wide mutex
 * guards the two shared settings: the default subsystem read by the one-argument constructor, and
 * the console sink a test may install. The console path copies the sink under that mutex and calls
 * it outside. A failed console write is reported to the system log only.
 */
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace sonavek {

using platform::system::LogType;

namespace {

// Function-local statics are built on first use, whatever the order of static initialization.
std::mutex& configMutex() {
  static std::mutex m;
  return m;
}

std::string& defaultSubsystemStorage() {
  static std::string s = "com.quellmark";
  return s;
}

AppLogger::ConsoleSink& consoleSinkStorage() {
  static AppLogger::ConsoleSink sink;
  return sink;
}

// Loops until the whole line is written: a short write advances past the bytes taken and a write
// interrupted by a signal is retried; any other failure returns the errno text.
std::optional<std::string> writeToStandardError(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string(std::strerror(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return std::nullopt;
}

LogType systemLogType(AppLogger::Level level) {
  switch (level) {
    case AppLogger::Level::debug: return LogType::debug;
    case AppLogger::Level::info: return LogType::info;
    case AppLogger::Level::notice: return LogType::defaultType;
    case AppLogger::Level::warning: return LogType::error;  // the system log has no warning type
    case AppLogger::Level::error: return LogType::error;
    case AppLogger::Level::fault: return LogType::fault;
  }
  return LogType::defaultType;
}

std::string localTimeWithMilliseconds() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // Milliseconds within the current second, taken from the same instant as the seconds;
  // localtime_r fills a local tm, so concurrent calls share no state.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRaw(int raw) {
  // Example: 3 gives warning; 6 or -1 give nothing.
  if (raw < 0 || raw > 5) return std::nullopt;
  return static_cast<Level>(raw);
}

AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : osLogger_(std::move(subsystem), std::move(category)) {}

std::string AppLogger::defaultSubsystem() {
  std::lock_guard lock(configMutex());
  return defaultSubsystemStorage();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
  std::lock_guard lock(configMutex());
  defaultSubsystemStorage() = std::move(subsystem);
}

void AppLogger::setConsoleSinkForTesting(ConsoleSink sink) {
  std::lock_guard lock(configMutex());
  consoleSinkStorage() = std::move(sink);
}

const char* AppLogger::levelWord(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::notice: return "NOTICE";
    case Level::warning: return "WARN";
    case Level::error: return "ERROR";
    case Level::fault: return "FAULT";
  }
  return "INFO";
}

void AppLogger::log(Level level, std::string_view message) const {
  const LogType type = systemLogType(level);
  if (osLogger_.isEnabled(type)) osLogger_.emit(type, message);
  // Console output depends on the level alone, not on whether the system log has that type
  // enabled.
  if (level >= Level::warning) logToConsoleSynchronously(level, message);
}

void AppLogger::logToConsoleSynchronously(Level level, std::string_view message) const {
  std::string line;
  // The 40 spare bytes cover the brackets, the twelve-character time, the level word, the prefix
  // and the newline.
  line.reserve(message.size() + category().size() + 40);
  line += "[";
  line += localTimeWithMilliseconds();
  line += "] [";
  line += levelWord(level);
  line += "] [Sonavek.";
  line += category();
  line += "] ";
  line += message;
  line += "\n";

  // The sink is copied so that a slow sink, or one that replaces the sink, runs without holding
  // the configuration mutex.
  ConsoleSink sink;
  {
    std::lock_guard lock(configMutex());
    sink = consoleSinkStorage();
  }
  const auto failure = sink ? sink(line) : writeToStandardError(line);
  if (failure) {
    // Standard output may carry a protocol (the sidecar's), so the failure
    // goes to the system log rather than there.
    osLogger_.emit(LogType::error, "Failed to write to stderr: " + *failure);
  }
}

}  // namespace sonavek
