#include "Platform/System/SystemLog.hpp"

#include <syslog.h>

#include <atomic>
#include <mutex>

namespace platform::system {

namespace {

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

class SyslogSink final : public LogSink {
 public:
  bool isEnabled(LogType type) const override {
    // setlogmask(0) reads the mask without changing it.
    return (setlogmask(0) & LOG_MASK(priorityOf(type))) != 0;
  }
  void emit(const std::string& subsystem, const std::string& category, LogType type,
            std::string_view message) override {
    syslog(LOG_USER | priorityOf(type), "[%s:%s] %.*s", subsystem.c_str(), category.c_str(),
           static_cast<int>(message.size()), message.data());
  }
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

SystemLog::SystemLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool SystemLog::isEnabled(LogType type) const { return sink()->isEnabled(type); }

void SystemLog::emit(LogType type, std::string_view message) const {
  sink()->emit(subsystem_, category_, type, message);
}

std::shared_ptr<LogSink> SystemLog::setSink(std::shared_ptr<LogSink> next) {
  std::lock_guard lock(sinkMutex);
  auto previous = currentSink();
  currentSink() = next ? std::move(next) : std::make_shared<SyslogSink>();
  return previous;
}

}  // namespace platform::system
