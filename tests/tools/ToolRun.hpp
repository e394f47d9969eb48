#pragma once

// Running one of the command-line tools as a user would, to its end.

#include "Platform/System/ChildProcesses.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace toolrun {

/// Runs `executable` with `arguments` in the test's environment, killed
/// after a minute; what it printed and how it ended.
inline platform::system::RunOutcome run(const std::string& executable, const std::vector<std::string>& arguments) {
  platform::system::RunRequest request;
  request.executable = executable;
  request.arguments = arguments;
  request.environment = platform::system::currentEnvironment();
  request.timeLimit = std::chrono::minutes(1);
  return platform::system::makeSystemChildProcesses()->run(request);
}

}  // namespace toolrun
