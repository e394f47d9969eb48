#pragma once

namespace sonavek {

/// Settings of a download. Part of the public interface only: the hub
/// requests carry their own time-out of the same 1800 seconds.
struct DownloadConfig {
  double timeout;  ///< seconds

  explicit DownloadConfig(double timeout) : timeout(timeout) {}

  static DownloadConfig defaultConfig() { return DownloadConfig(1800); }

  bool operator==(const DownloadConfig&) const = default;
};

}  // namespace sonavek
