/*
 * Records the system-log messages of one category for tests. Sink keeps matching messages, with
 * their type, in a list under its mutex. Capture makes a new Sink the SystemLog sink and restores
 * the previous sink when destroyed, so nested captures unwind correctly when destroyed in reverse
 * order.
 */
#pragma once

// Records the system-log lines of one logger category while a test runs.

#include "Platform/System/SystemLog.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace logcapture {

struct Line {
  platform::system::LogType type;
  std::string message;
};

class Sink : public platform::system::LogSink {
 public:
  explicit Sink(std::string category) : category_(std::move(category)) {}
  // Every type is enabled, so filtering happens only by category in emit.
  bool isEnabled(platform::system::LogType) const override { return true; }
  void emit(const std::string&, const std::string& category, platform::system::LogType type,
            std::string_view message) override {
    // The category must match exactly; other categories are dropped, not forwarded.
    if (category != category_) return;
    std::lock_guard lock(m_);
    lines_.push_back({type, std::string(message)});
  }
  std::vector<Line> lines() const {
    std::lock_guard lock(m_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    // The filters work on the copy that lines() returns, so the mutex is not held while they run.
    for (const auto& l : lines()) out.push_back(l.message);
    return out;
  }
  /// The messages logged at `type` only.
  std::vector<std::string> messages(platform::system::LogType type) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.type == type) out.push_back(l.message);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(m_);
    lines_.clear();
  }
  // Matches only a whole message; containsPrefix matches the start of a message.
  bool contains(const std::string& text) const {
    const auto all = messages();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  bool containsPrefix(const std::string& prefix) const {
    for (const auto& m : messages()) {
      if (m.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  std::string category_;
  mutable std::mutex m_;
  std::vector<Line> lines_;
};

/// Installs a sink for `category` for the life of the object.
class Capture {
 public:
  explicit Capture(const std::string& category) : sink(std::make_shared<Sink>(category)) {
    previous_ = platform::system::SystemLog::setSink(sink);
  }
  // Restores the sink that was in place before this capture, even if it was null.
  ~Capture() { platform::system::SystemLog::setSink(previous_); }
  std::shared_ptr<Sink> sink;

 private:
  std::shared_ptr<platform::system::LogSink> previous_;
};

}  // namespace logcapture
