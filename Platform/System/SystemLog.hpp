#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform::system {

/// Entry types of the system log, lowest first.
enum class LogType { debug, info, defaultType, error, fault };

/// Where system-log entries go. The real sink is syslog; tests install their
/// own with `setSink`.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool isEnabled(LogType type) const = 0;
  virtual void emit(const std::string& subsystem, const std::string& category, LogType type,
                    std::string_view message) = 0;
};

/// A handle of the system log for one subsystem and category.
class SystemLog {
 public:
  SystemLog(std::string subsystem, std::string category);
  bool isEnabled(LogType type) const;
  void emit(LogType type, std::string_view message) const;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  /// Replaces the process-wide sink (nullptr restores syslog). Returns the
  /// previous one.
  static std::shared_ptr<LogSink> setSink(std::shared_ptr<LogSink> sink);

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace platform::system
