#pragma once

// A scripted stand-in for `ChildProcesses`, for unit tests of callers: each
// run is answered from a table keyed by the executable and its argument list,
// and every request is recorded. Spawns are recorded and answered by handles
// that end when the test says so.

#include "Platform/System/ChildProcesses.hpp"

#include <mutex>

namespace platform::system {

class ScriptedChildProcesses final : public ChildProcesses {
 public:
  /// The key of a run: the executable followed by its arguments.
  using Key = std::vector<std::string>;

  /// Answers runs of `key` with `outcome` (the last one given stays).
  void script(Key key, RunOutcome outcome);
  /// Answer for runs that match no script: by default a launch failure
  /// ("No script for <key>").
  void setFallback(std::optional<RunOutcome> outcome);

  RunOutcome run(const RunRequest& request, std::stop_token stop = {}) override;
  std::shared_ptr<SpawnedProcess> spawn(const SpawnRequest& request, ExitHandler onExit = {}) override;

  std::vector<RunRequest> runs() const;
  std::vector<SpawnRequest> spawns() const;
  /// Ends the n-th spawned child (from 0) with `exit`, calling its handler.
  void endSpawned(size_t index, ChildExit exit);

 private:
  struct Spawned;
  mutable std::mutex mutex_;
  std::vector<std::pair<Key, RunOutcome>> scripts_;
  std::optional<RunOutcome> fallback_;
  std::vector<RunRequest> runs_;
  std::vector<SpawnRequest> spawns_;
  std::vector<std::shared_ptr<Spawned>> spawned_;
};

}  // namespace platform::system
