/*
 * Starts child processes with posix_spawn in two ways. run puts the child in a new process group
 * with its stdout and stderr on pipes, then polls the pipes, a pidfd and a stop eventfd, and
 * enforces the time limit and cancellation by signalling the group until waitpid reports the end.
 * spawn starts a child in its own session and gives its shared state to one Waiter thread. That
 * thread polls pidfds, or wakes every 100 ms without them, reaps ended children, records their
 * exit under the state's mutex and calls their exit handlers. SpawnedHandle reads the same state.
 */
#include "Platform/System/ChildProcesses.hpp"

#include "Platform/Core/Error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace platform::system {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

/// A descriptor closed when it goes out of scope.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd(OwnedFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~OwnedFd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Uses pidfd_open where the headers define it; otherwise it returns -1 with ENOSYS, and callers
// fall back to timed polling and plain kill.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

/// Sends a signal through the pidfd when there is one, so that a reaped and
/// reused pid can never receive it.
int signalChild(int pidfd, pid_t pid, int sig) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#endif
  (void)pidfd;
  return ::kill(pid, sig);
}

/// argv and envp for posix_spawn, kept alive as long as the strings.
struct SpawnStrings {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  std::vector<std::string> envStorage;
  std::vector<char*> envp;

  // argv[0] is the executable's path, followed by the arguments; the environment given becomes the
  // child's whole environment, as "key=value" strings.
  SpawnStrings(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
               const EnvironmentMap& environment) {
    storage.reserve(arguments.size() + 1);
    storage.push_back(executable.string());
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    // The char pointers point into storage and envStorage, so those vectors must not change
    // afterwards and the object must outlive posix_spawn.
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    envStorage.reserve(environment.size());
    for (const auto& [k, v] : environment) envStorage.push_back(k + "=" + v);
    for (auto& s : envStorage) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

/// Spawn attributes and file actions, destroyed with the object.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  /// Default signal dispositions and an empty mask, whatever the caller ignores
  /// or blocks (SIGPIPE above all); `flags` adds the session or group choice.
  void baseAttributes(short flags) {
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  }
  void workingFolderAndClose(const std::filesystem::path& folder) {
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    // Every descriptor from 3 up is closed in the child after the dup2 actions added before it, so
    // the pipe ends and other inherited descriptors do not reach the program.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
};

/// Why a launch cannot even be tried, checked before spawning so that a
/// missing working folder is not mistaken for a missing executable.
std::optional<std::string> workingFolderProblem(const std::filesystem::path& folder) {
  if (folder.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return "The folder “" + folder.string() + "” couldn’t be used as the working folder: " +
           std::strerror(errno) + ".";
  }
  if (!S_ISDIR(st.st_mode)) {
    return "The folder “" + folder.string() + "” couldn’t be used as the working folder: Not a directory.";
  }
  return std::nullopt;
}

std::string launchErrorText(int err, const std::filesystem::path& executable) {
  if (err == ENOENT) {
    return "The file “" + executable.string() + "” couldn’t be run because there is no such file.";
  }
  if (err == EACCES) {
    return "The file “" + executable.string() + "” couldn’t be run: you don’t have permission to run it.";
  }
  return "The file “" + executable.string() + "” couldn’t be run: " + std::strerror(err) + ".";
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

/// Reads what is there; false at the end of the stream (or on an error).
bool readAvailable(int fd, std::string& into) {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // EAGAIN on the nonblocking descriptor means everything available was read while the writer is
    // still there, so the stream counts as open.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// The exit code or the signal number goes into status; an ending already set to timedOut or
// cancelled is kept, so a child killed at its deadline reports timedOut with SIGKILL's number.
void fillFromStatus(int waitStatus, RunOutcome& outcome) {
  if (WIFEXITED(waitStatus)) {
    outcome.status = WEXITSTATUS(waitStatus);
    if (outcome.ending != RunEnding::timedOut && outcome.ending != RunEnding::cancelled) {
      outcome.ending = RunEnding::exited;
    }
  } else if (WIFSIGNALED(waitStatus)) {
    outcome.status = WTERMSIG(waitStatus);
    if (outcome.ending != RunEnding::timedOut && outcome.ending != RunEnding::cancelled) {
      outcome.ending = RunEnding::signaled;
    }
  }
}

// Any status that is neither a death by signal nor a normal exit maps to a non-signal exit with
// code 0.
ChildExit exitFromStatus(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) return {true, WTERMSIG(waitStatus)};
  return {false, WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 0};
}

pid_t waitForPid(pid_t pid, int& status, int options) {
  while (true) {
    const pid_t r = ::waitpid(pid, &status, options);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// ---- Spawned children and their waiter --------------------------------------

struct SpawnedState {
  // pidfd stays -1 when pidfd_open is unavailable; the destructor closes it once the handle and
  // the waiter have both dropped the state.
  pid_t pid = -1;
  int pidfd = -1;
  ExitHandler onExit;
  mutable std::mutex mutex;
  std::condition_variable ended;
  // Set only by the waiter thread, under mutex, right after reaping; ended is notified after that.
  std::optional<ChildExit> exit;

  ~SpawnedState() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

class SpawnedHandle final : public SpawnedProcess {
 public:
  explicit SpawnedHandle(std::shared_ptr<SpawnedState> state) : state_(std::move(state)) {}
  pid_t pid() const override { return state_->pid; }
  bool isRunning() const override {
    std::lock_guard lock(state_->mutex);
    return !state_->exit.has_value();
  }
  std::optional<ChildExit> exit() const override {
    std::lock_guard lock(state_->mutex);
    return state_->exit;
  }
  bool terminate() override {
    // Under the lock: the waiter marks the exit under it right after reaping,
    // so a signal is never sent to a pid that was reaped (and maybe reused).
    std::lock_guard lock(state_->mutex);
    if (state_->exit) return false;
    return signalChild(state_->pidfd, state_->pid, SIGTERM) == 0;
  }
  // True once the exit is recorded, false if the timeout passes first; the predicate also covers
  // an exit recorded before the call.
  bool waitForExit(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(state_->mutex);
    return state_->ended.wait_for(lock, timeout, [&] { return state_->exit.has_value(); });
  }

 private:
  std::shared_ptr<SpawnedState> state_;
};

/// One thread that reaps every spawned child as soon as it ends.
class Waiter {
 public:
  // The eventfd wakes the poll loop when a child is added or the waiter stops.
  Waiter() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { loop(); });
  }
  // stopping_ is set before the poke, so the loop, woken from poll, sees it and ends before the
  // join.
  ~Waiter() {
    stopping_ = true;
    poke();
    thread_.join();
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void add(std::shared_ptr<SpawnedState> state) {
    {
      std::lock_guard lock(mutex_);
      children_.push_back(std::move(state));
    }
    // The poke makes the loop rebuild its poll set, so the new child's pidfd is watched.
    poke();
  }

 private:
  void poke() {
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_.fd, &one, sizeof one);
  }

  void reapIfEnded(const std::shared_ptr<SpawnedState>& child, std::vector<std::shared_ptr<SpawnedState>>& done) {
    int status = 0;
    std::unique_lock lock(child->mutex);
    const pid_t r = waitForPid(child->pid, status, WNOHANG);
    if (r < 0 && errno == ECHILD) {
      child->exit = ChildExit{};  // reaped elsewhere: the status is lost
    } else if (r != child->pid) {
      // A result of 0 means the child still runs, and it stays in the list for the next round.
      return;
    } else {
      child->exit = exitFromStatus(status);
    }
    // The lock is released before notifying, so woken waiters can take it at once.
    lock.unlock();
    child->ended.notify_all();
    done.push_back(child);
  }

  void loop() {
    while (!stopping_) {
      std::vector<std::shared_ptr<SpawnedState>> watched;
      {
        std::lock_guard lock(mutex_);
        // The loop polls a copy of the list, so add can run while it sleeps in poll.
        watched = children_;
      }
      std::vector<pollfd> fds{{wake_.fd, POLLIN, 0}};
      bool pollingByTime = false;
      for (const auto& c : watched) {
        if (c->pidfd >= 0) {
          fds.push_back({c->pidfd, POLLIN, 0});
        } else {
          // A child without a pidfd can only be noticed by trying waitpid, so poll then times out
          // every 100 ms instead of waiting for ever.
          pollingByTime = true;
        }
      }
      ::poll(fds.data(), fds.size(), pollingByTime ? 100 : -1);
      uint64_t drained = 0;
      // Reading resets the eventfd's counter; when nothing was poked, the nonblocking read just
      // fails with EAGAIN.
      [[maybe_unused]] const auto n = ::read(wake_.fd, &drained, sizeof drained);

      std::vector<std::shared_ptr<SpawnedState>> done;
      for (const auto& c : watched) reapIfEnded(c, done);
      if (done.empty()) continue;
      {
        std::lock_guard lock(mutex_);
        std::erase_if(children_, [&](const auto& c) { return std::ranges::find(done, c) != done.end(); });
      }
      // Exit handlers run on the waiter thread, after their children are removed from the list and
      // without mutex_ held, so a handler that spawns again does not deadlock on it.
      for (const auto& c : done) {
        if (c->onExit) c->onExit(*c->exit);
      }
    }
  }

  OwnedFd wake_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<SpawnedState>> children_;
  std::thread thread_;
};

class SystemChildProcesses final : public ChildProcesses {
 public:
  RunOutcome run(const RunRequest& request, std::stop_token stop) override;
  std::shared_ptr<SpawnedProcess> spawn(const SpawnRequest& request, ExitHandler onExit) override;

 private:
  Waiter waiter_;
};

/// Grace between SIGTERM and SIGKILL for a cancelled run.
constexpr auto cancelGrace = std::chrono::seconds(2);

RunOutcome SystemChildProcesses::run(const RunRequest& request, std::stop_token stop) {
  RunOutcome outcome;
  if (auto problem = workingFolderProblem(request.workingDirectory)) {
    outcome.launchError = *problem;
    return outcome;
  }
  int outPipe[2];
  int errPipe[2];
  // Both pipes are O_CLOEXEC; the child gets its ends only through the dup2 actions, whose copies
  // do not carry the flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    outcome.launchError = std::string("Could not create a pipe: ") + std::strerror(errno) + ".";
    return outcome;
  }
  OwnedFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    outcome.launchError = std::string("Could not create a pipe: ") + std::strerror(errno) + ".";
    return outcome;
  }
  OwnedFd errRead(errPipe[0]), errWrite(errPipe[1]);

  SpawnStrings strings(request.executable, request.arguments, request.environment);
  SpawnSetup setup;
  // With group 0 the child leads a new process group whose id equals its pid, which kill(-pid,
  // ...) in killGroup relies on.
  setup.baseAttributes(POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, outWrite.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, errWrite.fd, STDERR_FILENO);
  setup.workingFolderAndClose(request.workingDirectory);

  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, strings.storage.front().c_str(), &setup.actions, &setup.attr,
                                strings.argv.data(), strings.envp.data());
  if (err != 0) {
    outcome.launchError = launchErrorText(err, request.executable);
    return outcome;
  }
  // The parent's write ends are closed at once; while this process holds a writer, read would
  // never see the end of the stream.
  outWrite.reset();
  errWrite.reset();
  setNonBlocking(outRead.fd);
  setNonBlocking(errRead.fd);

  OwnedFd pidfd(openPidfd(pid));
  OwnedFd stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The callback only writes to the eventfd, so a stop from any thread becomes a readable
  // descriptor in the poll set; a stop already requested runs it at once here.
  std::stop_callback onStop(stop, [&] {
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(stopFd.fd, &one, sizeof one);
  });

  // A zero timeLimit makes the first round of the loop time out at once.
  const SteadyTime deadline = std::chrono::steady_clock::now() + request.timeLimit;
  SteadyTime killAt = SteadyTime::max();  // SIGKILL after the grace of a cancellation
  bool outOpen = true, errOpen = true;
  std::optional<int> waitStatus;

  // A status is recorded only when waitpid returns this pid; 0 means the child still runs.
  const auto checkExit = [&] {
    int status = 0;
    const pid_t r = waitForPid(pid, status, WNOHANG);
    if (r == pid) waitStatus = status;
    // Reaped by someone else (SIGCHLD ignored by the process): its status is lost.
    if (r < 0 && errno == ECHILD) waitStatus = 0;
  };
  const auto killGroup = [&](int sig) {
    // The whole process group: the tool's own children go with it. Only while
    // the child is unreaped, so that its pid (the group's id) is still ours.
    if (!waitStatus) ::kill(-pid, sig);
  };

  while (!waitStatus) {
    const auto now = std::chrono::steady_clock::now();
    // The deadline fires only once and never overrides a cancellation: a cancelled run that passes
    // its deadline stays cancelled.
    if (outcome.ending != RunEnding::timedOut && outcome.ending != RunEnding::cancelled && now >= deadline) {
      outcome.ending = RunEnding::timedOut;
      killGroup(SIGKILL);
    }
    // killAt is set only by a cancellation, cancelGrace after its SIGTERM, and is reset so that
    // SIGKILL goes out once.
    if (now >= killAt) {
      killGroup(SIGKILL);
      killAt = SteadyTime::max();
    }
    std::vector<pollfd> fds;
    if (outOpen) fds.push_back({outRead.fd, POLLIN, 0});
    if (errOpen) fds.push_back({errRead.fd, POLLIN, 0});
    if (pidfd.fd >= 0) fds.push_back({pidfd.fd, POLLIN, 0});
    // Once the run is cancelled the stop eventfd is left out, since it stays readable and would
    // end every poll at once.
    if (stopFd.fd >= 0 && outcome.ending != RunEnding::cancelled) fds.push_back({stopFd.fd, POLLIN, 0});
    // After a timeout the loop wakes every 50 ms to reap the killed child; without a pidfd it
    // wakes at least every 20 ms to try waitpid.
    SteadyTime wakeAt = outcome.ending == RunEnding::timedOut ? now + std::chrono::milliseconds(50) : deadline;
    wakeAt = std::min(wakeAt, killAt);
    if (pidfd.fd < 0) wakeAt = std::min(wakeAt, now + std::chrono::milliseconds(20));
    // Rounded up to whole milliseconds and clamped to 0–60000, so a deadline already passed polls
    // without blocking and a far one waits at most a minute.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 60'000)));
    // A poll error other than EINTR leaves the loop without a status; the code after the loop then
    // kills and reaps the child.
    if (ready < 0 && errno != EINTR) break;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      // A pipe leaves the poll set once readAvailable reports the end of the stream or an error.
      if (p.fd == outRead.fd) outOpen = readAvailable(outRead.fd, outcome.standardOutput);
      if (p.fd == errRead.fd) errOpen = readAvailable(errRead.fd, outcome.standardError);
      if (p.fd == stopFd.fd && outcome.ending != RunEnding::cancelled && outcome.ending != RunEnding::timedOut) {
        outcome.ending = RunEnding::cancelled;
        killGroup(SIGTERM);
        killAt = std::chrono::steady_clock::now() + cancelGrace;
      }
    }
    // Tried after every round, so the loop ends as soon as the child is reaped, even while a pipe
    // is still open.
    checkExit();
  }
  if (!waitStatus) {
    // poll itself failed: make sure the child ends and is reaped.
    killGroup(SIGKILL);
    int status = 0;
    waitForPid(pid, status, 0);
    waitStatus = status;
  }
  fillFromStatus(*waitStatus, outcome);
  // What the child wrote before it ended is all in the pipes now. Whatever
  // still holds a write end (a descendant) cannot keep this run waiting.
  if (outOpen) readAvailable(outRead.fd, outcome.standardOutput);
  if (errOpen) readAvailable(errRead.fd, outcome.standardError);
  return outcome;
}

// Unlike run, failures are thrown as SystemError of the posix domain; a bad working folder is
// reported as ENOENT whatever stat said.
std::shared_ptr<SpawnedProcess> SystemChildProcesses::spawn(const SpawnRequest& request, ExitHandler onExit) {
  if (auto problem = workingFolderProblem(request.workingDirectory)) {
    throw SystemError(std::string(domain::posix), ENOENT, *problem, request.workingDirectory.string());
  }
  SpawnStrings strings(request.executable, request.arguments, request.environment);
  SpawnSetup setup;
  // A session of its own: no terminal signal or group kill of ours reaches it.
  setup.baseAttributes(POSIX_SPAWN_SETSID);
  // The child reads from /dev/null; without outputDescriptor its stdout opens /dev/null and stderr
  // becomes a copy of that stdout.
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (request.outputDescriptor >= 0) {
    // The descriptor is copied onto 1 and 2 before the action that closes 3 and up, so the output
    // still reaches it although its own number is closed.
    posix_spawn_file_actions_adddup2(&setup.actions, request.outputDescriptor, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, request.outputDescriptor, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  }
  setup.workingFolderAndClose(request.workingDirectory);

  auto state = std::make_shared<SpawnedState>();
  state->onExit = std::move(onExit);
  const int err = ::posix_spawn(&state->pid, strings.storage.front().c_str(), &setup.actions, &setup.attr,
                                strings.argv.data(), strings.envp.data());
  if (err != 0) {
    throw SystemError(std::string(domain::posix), err, launchErrorText(err, request.executable),
                      request.executable.string());
  }
  // A failed pidfd_open leaves -1, and the waiter then polls this child by time; FD_CLOEXEC is set
  // by hand since pidfd_open gets no flags.
  state->pidfd = openPidfd(state->pid);
  if (state->pidfd >= 0) ::fcntl(state->pidfd, F_SETFD, FD_CLOEXEC);
  // The state goes to the waiter before the handle is returned, so the exit handler may run on the
  // waiter thread before the caller holds the handle.
  waiter_.add(state);
  return std::make_shared<SpawnedHandle>(std::move(state));
}

}  // namespace

std::shared_ptr<ChildProcesses> makeSystemChildProcesses() { return std::make_shared<SystemChildProcesses>(); }

// Splits each entry at its first '=', so a value may itself hold '='; entries without '=' or with
// an empty name are skipped.
EnvironmentMap currentEnvironment() {
  EnvironmentMap out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

}  // namespace platform::system
