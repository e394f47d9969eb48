#pragma once

// What the tools' offline tests share: a home of the test's own whose hub
// cannot be reached, and the line a tool prints for a model set it could not
// download.

#include "Platform/System/ChildProcesses.hpp"
#include "tests/support/ChildProcess.hpp"

#include <filesystem>
#include <string>

namespace testsupport {

/// HOME and the XDG folders under `home`, the hub at a closed local port.
inline platform::system::EnvironmentMap offlineEnvironment(const std::filesystem::path& home) {
  return {{"HOME", home.string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"REGISTRY_URL", "http://127.0.0.1:" + std::to_string(closedLocalPort())}};
}

/// The line of `standardError` in which `program` says the `set` model set
/// is not complete in `folder` and could not be downloaded; empty when none.
inline std::string unfetchableSetLine(const std::string& standardError, const std::string& program,
                                      const std::string& set, const std::filesystem::path& folder) {
  const std::string says = program + ": the " + set + " model set is not complete in " + folder.string() +
                           " and could not be downloaded: ";
  const auto at = standardError.find(says);
  if (at == std::string::npos) return {};
  return standardError.substr(at, standardError.find('\n', at) - at);
}

}  // namespace testsupport
