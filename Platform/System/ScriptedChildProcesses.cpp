/*
 * Answers ChildProcesses calls from scripted outcomes instead of starting processes. run looks a
 * request up by executable and arguments; spawn hands out handles that end only when endSpawned is
 * called. Both record every request for later inspection. One mutex guards the scripts and
 * records, and each spawned handle has its own mutex and condition variable for its exit.
 */
#include "Platform/System/ScriptedChildProcesses.hpp"

#include <condition_variable>

namespace platform::system {

struct ScriptedChildProcesses::Spawned final : SpawnedProcess {
  pid_t fakePid = 0;
  ExitHandler onExit;
  mutable std::mutex mutex;
  std::condition_variable ended;
  std::optional<ChildExit> exitValue;
  int terminations = 0;

  pid_t pid() const override { return fakePid; }
  bool isRunning() const override {
    std::lock_guard lock(mutex);
    return !exitValue;
  }
  std::optional<ChildExit> exit() const override {
    std::lock_guard lock(mutex);
    return exitValue;
  }
  bool terminate() override {
    std::lock_guard lock(mutex);
    if (exitValue) return false;
    // Only counts the request; the handle stays running until endSpawned gives it an exit.
    ++terminations;
    return true;
  }
  bool waitForExit(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex);
    // True as soon as an exit is set, at once if one already is; otherwise false after the
    // timeout.
    return ended.wait_for(lock, timeout, [&] { return exitValue.has_value(); });
  }
};

void ScriptedChildProcesses::script(Key key, RunOutcome outcome) {
  std::lock_guard lock(mutex_);
  scripts_.emplace_back(std::move(key), std::move(outcome));
}

void ScriptedChildProcesses::setFallback(std::optional<RunOutcome> outcome) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(outcome);
}

// The stop token is not consulted; the outcome is returned at once.
RunOutcome ScriptedChildProcesses::run(const RunRequest& request, std::stop_token) {
  Key key{request.executable.string()};
  key.insert(key.end(), request.arguments.begin(), request.arguments.end());
  std::lock_guard lock(mutex_);
  runs_.push_back(request);
  // Searched newest first, so a later script for the same key overrides an earlier one.
  for (auto it = scripts_.rbegin(); it != scripts_.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  if (fallback_) return *fallback_;
  RunOutcome failed;
  failed.ending = RunEnding::launchFailed;
  failed.status = 1;
  std::string joined;
  // e.g. executable "/bin/tool" with arguments {"-v", "x"} gives "No script for /bin/tool -v x".
  for (const auto& k : key) joined += (joined.empty() ? "" : " ") + k;
  failed.launchError = "No script for " + joined;
  return failed;
}

std::shared_ptr<SpawnedProcess> ScriptedChildProcesses::spawn(const SpawnRequest& request, ExitHandler onExit) {
  std::lock_guard lock(mutex_);
  spawns_.push_back(request);
  auto child = std::make_shared<Spawned>();
  // Pids follow spawn order from 100000, so the handle with pid 100000 + n is the one endSpawned
  // takes as index n.
  child->fakePid = static_cast<pid_t>(100000 + spawned_.size());
  child->onExit = std::move(onExit);
  spawned_.push_back(child);
  return child;
}

std::vector<RunRequest> ScriptedChildProcesses::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

std::vector<SpawnRequest> ScriptedChildProcesses::spawns() const {
  std::lock_guard lock(mutex_);
  return spawns_;
}

void ScriptedChildProcesses::endSpawned(size_t index, ChildExit exit) {
  std::shared_ptr<Spawned> child;
  {
    std::lock_guard lock(mutex_);
    // An index that was never spawned is ignored.
    if (index >= spawned_.size()) return;
    child = spawned_[index];
  }
  {
    std::lock_guard lock(child->mutex);
    // A second end of the same child is ignored, so onExit runs at most once per child.
    if (child->exitValue) return;
    child->exitValue = exit;
  }
  child->ended.notify_all();
  // Called with no lock held, so the handler may call back into this object or the handle without
  // deadlocking.
  if (child->onExit) child->onExit(exit);
}

}  // namespace platform::system
