#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

/// How the syslog sink is made.
struct SyslogSinkOptions {
  /// Whether, where no system log listens (no socket at any of `sockets`,
  /// as in a container), each entry is also written as one line to
  /// `mirrorDescriptor`, so that the log is not lost.
  bool mirrorWithoutSyslog = false;
  /// Where a syslog daemon or the journal listens.
  std::vector<std::filesystem::path> sockets = {"/dev/log", "/run/systemd/journal/socket"};
  int mirrorDescriptor = 2;  // standard error
};

/// Whether a socket exists at one of `sockets` (symbolic links followed).
bool syslogSocketExists(const std::vector<std::filesystem::path>& sockets = SyslogSinkOptions{}.sockets);

/// The syslog sink. The mirror is decided once, when the sink is made; a
/// mirrored line reads "[<hh:mm:ss.mmm>] [<LEVEL>] [<subsystem>:<category>]
/// <message>".
std::shared_ptr<LogSink> makeSyslogSink(SyslogSinkOptions options = {});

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
