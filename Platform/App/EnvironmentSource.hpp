#pragma once

#include <map>
#include <optional>
#include <string>

namespace platform::app {

/// The process environment as the application reads it: an injectable map.
class EnvironmentSource {
 public:
  virtual ~EnvironmentSource() = default;
  virtual std::optional<std::string> value(const std::string& name) const = 0;
  /// Every variable, for building the environment of child processes.
  virtual std::map<std::string, std::string> variables() const = 0;
};

/// The real process environment, read afresh on every call.
class ProcessEnvironment final : public EnvironmentSource {
 public:
  std::optional<std::string> value(const std::string& name) const override;
  std::map<std::string, std::string> variables() const override;
};

/// A fixed map (tests, and children that must not see the process environment).
class MapEnvironment final : public EnvironmentSource {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::optional<std::string> value(const std::string& name) const override;
  std::map<std::string, std::string> variables() const override { return values_; }
  void set(const std::string& name, const std::string& value) { values_[name] = value; }
  void unset(const std::string& name) { values_.erase(name); }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace platform::app
