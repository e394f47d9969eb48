/*
 * Test helper that swaps a recording sink into the system log and mutes AppLogger's console mirror
 * for its lifetime, then restores both on destruction. Entries are appended under a mutex, so
 * logging from other threads is recorded too. The query methods copy the list under that lock
 * before filtering it.
 */
#pragma once

#include "Platform/System/SystemLog.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sonavek::testkit {

/// Records every system-log entry of the package (and silences the console
/// mirror) while it lives.
class LogCapture {
 public:
  struct Entry {
    std::string category;
    platform::system::LogType type;
    std::string message;
  };

  LogCapture() : sink_(std::make_shared<Sink>()) {
    // setSink hands back the sink it replaced, which the destructor puts back.
    previous_ = platform::system::SystemLog::setSink(sink_);
    // The replacement console sink returns nullopt for every line.
    AppLogger::setConsoleSinkForTesting([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  }
  ~LogCapture() {
    // Restores in the reverse order of the constructor, passing an empty function to drop the test
    // console sink.
    AppLogger::setConsoleSinkForTesting({});
    platform::system::SystemLog::setSink(previous_);
  }
  // A copy would restore the same previous sink a second time and unmute the console early.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Entry> entries() const {
    // The list is copied under the lock, so callers can iterate it while logging goes on.
    std::lock_guard lock(sink_->m);
    return sink_->entries;
  }
  /// The messages of one category at one system-log type.
  std::vector<std::string> messages(const std::string& category, platform::system::LogType type) const {
    std::vector<std::string> out;
    for (const auto& e : entries()) {
      if (e.category == category && e.type == type) out.push_back(e.message);
    }
    return out;
  }
  std::vector<std::string> warnings(const std::string& category) const {
    // Warnings are looked up at LogType::error, so a warning shows up here only if it was logged
    // at that type.
    return messages(category, platform::system::LogType::error);
  }
  std::vector<std::string> infos(const std::string& category) const {
    return messages(category, platform::system::LogType::info);
  }

 private:
  struct Sink : platform::system::LogSink {
    mutable std::mutex m;
    std::vector<Entry> entries;
    // Every type is enabled, so nothing is filtered out before emit.
    bool isEnabled(platform::system::LogType) const override { return true; }
    void emit(const std::string&, const std::string& category, platform::system::LogType type,
              std::string_view message) override {
      std::lock_guard lock(m);
      entries.push_back({category, type, std::string(message)});
    }
  };
  // Held by shared_ptr because the system log keeps a reference to the same sink.
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<platform::system::LogSink> previous_;
};

}  // namespace sonavek::testkit
