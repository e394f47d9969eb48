/*
 * Sends log entries to one process-wide LogSink, which starts as a syslog sink without mirror and
 * can be replaced with SystemLog::setSink. The syslog sink maps each LogType to a syslog priority,
 * prefixes the message with "[subsystem:category]" and, when given a descriptor, writes a
 * timestamped copy of each entry there. SystemLog copies the current sink pointer under sinkMutex
 * for each call and uses it unlocked, so isEnabled and a following emit may reach different sinks
 * if setSink runs between them.
 */
#include "Platform/System/SystemLog.hpp"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace platform::system {

namespace {

// The return after the switch covers values outside the enumerators, giving the same NOTICE
// priority as defaultType.
int priorityOf(LogType type) {
  switch (type) {
    case LogType::debug: return LOG_DEBUG;
    case LogType::info: return LOG_INFO;
    case LogType::defaultType: return LOG_NOTICE;
    case LogType::error: return LOG_ERR;
    case LogType::fault: return LOG_CRIT;
  }
  return LOG_NOTICE;
}

const char* levelWord(LogType type) {
  switch (type) {
    case LogType::debug: return "DEBUG";
    case LogType::info: return "INFO";
    case LogType::defaultType: return "NOTICE";
    case LogType::error: return "ERROR";
    case LogType::fault: return "FAULT";
  }
  return "NOTICE";
}

// Hours, minutes and seconds come from localtime_r on the truncated seconds, the milliseconds from
// the epoch count modulo 1000; both use the same `now`, so 12:00:01 plus 250 ms prints
// "12:00:01.250".
std::string localTimeWithMilliseconds() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

/// Writes the whole line; a failure is dropped (there is nowhere left to say it).
void writeLine(int fd, const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  // write may take only part of the line, so the loop resumes after the bytes written; EINTR
  // retries, while any other error or a zero-byte write ends the attempt.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

class SyslogSink final : public LogSink {
 public:
  SyslogSink() = default;
  explicit SyslogSink(int mirrorDescriptor) : mirror_(mirrorDescriptor) {}

  // The answer follows the process's syslog mask, so a setlogmask call elsewhere changes it; the
  // mirror plays no part.
  bool isEnabled(LogType type) const override {
    // setlogmask(0) reads the mask without changing it.
    return (setlogmask(0) & LOG_MASK(priorityOf(type))) != 0;
  }
  void emit(const std::string& subsystem, const std::string& category, LogType type,
            std::string_view message) override {
    // The message is passed through "%.*s" with its length because a string_view need not end in a
    // NUL, and any '%' in it is printed, not read as a format.
    syslog(LOG_USER | priorityOf(type), "[%s:%s] %.*s", subsystem.c_str(), category.c_str(),
           static_cast<int>(message.size()), message.data());
    // A negative descriptor, as the default constructor leaves, means no mirror.
    if (mirror_ < 0) return;
    std::string line;
    line.reserve(message.size() + subsystem.size() + category.size() + 40);
    line += "[" + localTimeWithMilliseconds() + "] [" + levelWord(type) + "] [" + subsystem + ":" + category + "] ";
    line += message;
    line += "\n";
    writeLine(mirror_, line);
  }

 private:
  int mirror_ = -1;
};

std::mutex sinkMutex;
std::shared_ptr<LogSink>& currentSink() {
  static std::shared_ptr<LogSink> sink = std::make_shared<SyslogSink>();
  return sink;
}

std::shared_ptr<LogSink> sink() {
  std::lock_guard lock(sinkMutex);
  return currentSink();
}

}  // namespace

// stat follows symbolic links, and only a socket counts: a missing path or a regular file is
// skipped. An empty list gives false.
bool syslogSocketExists(const std::vector<std::filesystem::path>& sockets) {
  for (const auto& path : sockets) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
  }
  return false;
}

// The socket check runs only here, so a daemon that starts or stops later does not change whether
// this sink mirrors.
std::shared_ptr<LogSink> makeSyslogSink(SyslogSinkOptions options) {
  if (options.mirrorWithoutSyslog && !syslogSocketExists(options.sockets)) {
    return std::make_shared<SyslogSink>(options.mirrorDescriptor);
  }
  return std::make_shared<SyslogSink>();
}

SystemLog::SystemLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool SystemLog::isEnabled(LogType type) const { return sink()->isEnabled(type); }

void SystemLog::emit(LogType type, std::string_view message) const {
  sink()->emit(subsystem_, category_, type, message);
}

std::shared_ptr<LogSink> SystemLog::setSink(std::shared_ptr<LogSink> next) {
  std::lock_guard lock(sinkMutex);
  auto previous = currentSink();
  // A null argument installs a fresh syslog sink without mirror, not one made by makeSyslogSink.
  currentSink() = next ? std::move(next) : std::make_shared<SyslogSink>();
  return previous;
}

}  // namespace platform::system
