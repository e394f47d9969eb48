#pragma once

// Child processes: run to completion with both output streams captured, or
// start a long-lived child that outlives its caller.
//
// Every child is started with posix_spawn from the executable's path as given
// (no PATH search), in the working folder given, with exactly the environment
// given. Every descriptor of ours is close-on-exec and the spawn closes
// everything above standard error besides, so a child never holds the pipes
// of another run open (a long-lived server would otherwise keep that run
// waiting for the end of its output).

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::system {

using EnvironmentMap = std::map<std::string, std::string>;

/// One child run to its end.
struct RunRequest {
  std::filesystem::path executable;
  /// The arguments after the program itself.
  std::vector<std::string> arguments;
  std::filesystem::path workingDirectory;
  EnvironmentMap environment;
  /// The child (with its process group) is killed once it has run this long.
  std::chrono::milliseconds timeLimit = std::chrono::minutes(10);
};

/// How a run ended.
enum class RunEnding {
  exited,        ///< ended by itself; `status` is its exit status
  signaled,      ///< ended by a signal; `status` is the signal's number
  launchFailed,  ///< never started; `launchError` says why, `status` is 1
  timedOut,      ///< killed past its time limit; `status` is the signal's number
  cancelled,     ///< ended because the stop token was triggered
};

struct RunOutcome {
  RunEnding ending = RunEnding::launchFailed;
  int status = 1;
  /// The bytes as written, not checked as text.
  std::string standardOutput;
  std::string standardError;
  /// The description of a launch failure.
  std::string launchError;
};

/// A child started without waiting.
struct SpawnRequest {
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  std::filesystem::path workingDirectory;
  EnvironmentMap environment;
  /// Standard output and error go here (duplicated for the child); -1 sends
  /// them to /dev/null. Standard input is always /dev/null.
  int outputDescriptor = -1;
};

/// The exit of a spawned child, as `RunOutcome` reports it: exited with
/// `status`, or ended by the signal `status`.
struct ChildExit {
  bool signaled = false;
  int status = 0;
  bool operator==(const ChildExit&) const = default;
};

/// A long-lived child. It runs in its own session, so it outlives the
/// application. Dropping the handle neither ends nor orphans it as a zombie:
/// the services' waiter reaps it.
class SpawnedProcess {
 public:
  virtual ~SpawnedProcess() = default;
  virtual pid_t pid() const = 0;
  virtual bool isRunning() const = 0;
  /// Its exit once it has ended.
  virtual std::optional<ChildExit> exit() const = 0;
  /// Sends SIGTERM (to the child only); false when it has already ended.
  virtual bool terminate() = 0;
  /// Waits until it has ended or `timeout` has passed; true when ended.
  virtual bool waitForExit(std::chrono::milliseconds timeout) = 0;
};

/// Called once on the waiter's thread when a spawned child has ended.
using ExitHandler = std::function<void(const ChildExit&)>;

/// The services that run children (a slot of the application's services).
class ChildProcesses {
 public:
  virtual ~ChildProcesses() = default;
  /// Runs the child to its end, draining both streams at once. Never throws
  /// for the child's sake: a launch failure is an outcome. Triggering `stop`
  /// ends the child (SIGTERM to its process group, SIGKILL after a short
  /// grace) and returns without waiting on it any longer.
  virtual RunOutcome run(const RunRequest& request, std::stop_token stop = {}) = 0;
  /// Starts the child and returns at once. Throws `SystemError` when it
  /// cannot be started.
  virtual std::shared_ptr<SpawnedProcess> spawn(const SpawnRequest& request, ExitHandler onExit = {}) = 0;
};

/// The posix_spawn backend with one waiter thread for spawned children.
std::shared_ptr<ChildProcesses> makeSystemChildProcesses();

/// The process's own environment as a map.
EnvironmentMap currentEnvironment();

}  // namespace platform::system
