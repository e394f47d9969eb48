#pragma once

// Log capture and embedding builders shared by the speaker suites.

#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "tests/support/LogCapture.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace speakertest {

/// Captures one category's system-log lines and keeps warnings off the
/// test's standard error.
class Logs {
 public:
  explicit Logs(const std::string& category) : capture_(category) {
    sonavek::AppLogger::setConsoleSinkForTesting([](std::string_view) { return std::optional<std::string>(); });
  }
  ~Logs() { sonavek::AppLogger::setConsoleSinkForTesting({}); }
  std::vector<std::string> messages() const { return capture_.sink->messages(); }
  std::vector<logcapture::Line> lines() const { return capture_.sink->lines(); }
  bool contains(const std::string& m) const { return capture_.sink->contains(m); }
  /// True when `m` was logged at exactly `type`.
  bool has(platform::system::LogType type, const std::string& m) const {
    for (const auto& l : lines()) {
      if (l.type == type && l.message == m) return true;
    }
    return false;
  }

 private:
  logcapture::Capture capture_;
};

/// The unit vector along axis `i` of `n` dimensions.
inline std::vector<float> axis(size_t i, size_t n = 256, float length = 1.0f) {
  std::vector<float> v(n, 0.0f);
  v[i] = length;
  return v;
}

/// A unit vector in the plane of axes 0 and 1 at a cosine distance `d` from
/// axis 0 (d in [0, 2]).
inline std::vector<float> atDistance(float d, size_t n = 256) {
  std::vector<float> v(n, 0.0f);
  const double c = 1.0 - d;
  v[0] = static_cast<float>(c);
  v[1] = static_cast<float>(std::sqrt(std::max(0.0, 1.0 - c * c)));
  return v;
}

}  // namespace speakertest
