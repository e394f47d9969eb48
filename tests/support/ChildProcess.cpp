/*
 * Starts a program through posix_spawn with its three standard streams on pipes, then lets a test
 * feed its input, read its output with deadlines, collect its error text and reap it. The
 * constructor wires the pipes and starts a thread that appends standard error to stderr_ under
 * stderrMutex_. readLine and readRest both pull from the output pipe through fillStdout into
 * stdoutBuffer_. wait caches the exit in exit_ and joins the error thread, after which stderrText
 * holds everything, and the destructor kills and reaps a child never waited for. closedLocalPort
 * gives a loopback port whose socket stays bound for the life of the process.
 */
#include "tests/support/ChildProcess.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The test program's own environment, the base that childEnvironment edits for the child.
extern char** environ;

namespace testsupport {

namespace {

// Leaves fd at -1, so calling it again is harmless and the `< 0` checks elsewhere see the stream
// as closed.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Entries without '=' are dropped and a later duplicate name overwrites an earlier one; a change
// with a value sets the variable and one without removes it, e.g. {"LANG": "C", "HOME": absent}.
// The result comes out sorted by name.
std::vector<std::string> childEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& environment,
                           const std::string& workingDirectory) {
  // Writing to a child that has gone must fail, not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  // O_CLOEXEC keeps the parent's ends out of the child; the dup2 actions give the child its three
  // streams as fresh descriptors without that flag.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (!workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto envStrings = childEnvironment(environment);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // posix_spawn does not search PATH, so program must be a path to the executable; the same text
  // is the child's argv[0].
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends were closed just above so that, once the child exits, reads here reach end of
  // file, and the child sees end of input after closeStdin.
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  // A constructor that throws runs no destructor, so the parent's ends are closed here before the
  // throw.
  if (rc != 0) {
    closeFd(stdinFd_);
    closeFd(stdoutFd_);
    closeFd(stderrFd_);
    throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
  }
  // Reads until end of file or an error other than EINTR; the end comes only once every process
  // holding the write end has closed it.
  stderrReader_ = std::thread([this] {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(stderrFd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(stderrMutex_);
      stderr_.append(chunk, static_cast<size_t>(n));
    }
  });
}

// The child is reaped before the reader is joined, and stderrFd_ is closed last because the reader
// thread reads from it.
ChildProcess::~ChildProcess() {
  if (!exit_) {
    kill(SIGKILL);
    wait(std::chrono::seconds(30));
  }
  closeFd(stdinFd_);
  closeFd(stdoutFd_);
  if (stderrReader_.joinable()) stderrReader_.join();
  closeFd(stderrFd_);
}

// Loops over partial writes; returns false after closeStdin, or when the child has closed its
// input, since SIGPIPE is ignored and write then fails with EPIPE.
bool ChildProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stdinFd_ < 0) return false;
    const ssize_t n = ::write(stdinFd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ChildProcess::closeStdin() { closeFd(stdinFd_); }
void ChildProcess::closeStdout() { closeFd(stdoutFd_); }

// Appends at most one read per call and returns true only then; false means the deadline passed,
// poll failed, or the output ended, which is recorded in stdoutEnded_.
bool ChildProcess::fillStdout(std::chrono::steady_clock::time_point deadline) {
  if (stdoutEnded_ || stdoutFd_ < 0) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{stdoutFd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::read(stdoutFd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      stdoutEnded_ = true;
      return false;
    }
    stdoutBuffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

// A final line without a line feed is still returned once output ends: with "a\nb" left and the
// pipe closed, calls give "a", then "b", then absent.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const size_t newline = stdoutBuffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = stdoutBuffer_.substr(0, newline);
      stdoutBuffer_.erase(0, newline + 1);
      return line;
    }
    if (!fillStdout(deadline)) {
      if (stdoutEnded_ && !stdoutBuffer_.empty()) {
        std::string rest = std::move(stdoutBuffer_);
        stdoutBuffer_.clear();
        return rest;
      }
      return std::nullopt;
    }
  }
}

// Returns what arrived whether the output ended or the deadline passed; the two look alike here,
// though outputEnded tells them apart.
std::string ChildProcess::readRest(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fillStdout(deadline)) {
  }
  std::string rest = std::move(stdoutBuffer_);
  stdoutBuffer_.clear();
  return rest;
}

// Polls every 5 ms without blocking; a waitpid error other than EINTR returns a default Exit (not
// exited, code -1) that is not cached. After the deadline the child gets SIGKILL and is reaped
// with a blocking wait.
ChildProcess::Exit ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (exit_) return *exit_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return Exit{};
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Exit e;
  if (WIFEXITED(status)) {
    e.exited = true;
    e.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
    e.coreDumped = WCOREDUMP(status);
  }
  exit_ = e;
  // Joining here makes stderrText complete once wait returns, provided no other process still
  // holds the error pipe.
  if (stderrReader_.joinable()) stderrReader_.join();
  return e;
}

void ChildProcess::kill(int signal) {
  // No signal goes out once the child is reaped, since its pid could then belong to another
  // process.
  if (!exit_ && pid_ > 0) ::kill(pid_, signal);
}

std::string ChildProcess::stderrText() const {
  std::lock_guard lock(stderrMutex_);
  return stderr_;
}

std::optional<long> ChildProcess::residentKilobytes() const {
  if (exit_) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmRSS:     5120 kB"; stol skips the spaces and stops at " kB", giving
    // 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

// For example SIGPIPE, signal 13, is bit 12, so a SigIgn mask of 0000000000001000 gives true.
std::optional<bool> ChildProcess::ignoresSignal(int signal) const {
  if (exit_) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // A mask in hexadecimal, signal n at bit n - 1.
    if (line.rfind("SigIgn:", 0) == 0) return ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) != 0;
  }
  return std::nullopt;
}

int closedLocalPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  // The socket stays bound, never listening, for the rest of this process:
  // connections to the port are refused, and no other test running in
  // parallel can take the port and answer in its place.
  static std::mutex m;
  // Holding the descriptors keeps each port bound; the mutex guards the list when tests call from
  // parallel threads.
  static std::vector<int> held;
  std::lock_guard lock(m);
  held.push_back(fd);
  return ntohs(addr.sin_port);
}

}  // namespace testsupport
