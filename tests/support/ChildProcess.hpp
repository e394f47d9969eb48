#pragma once

// Runs a built program as its caller would: standard input, output and error
// through pipes. Standard error is collected on a thread of its own, so a
// chatty child never blocks; standard output is read line by line with a
// deadline that only guards against a hung child.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  struct Exit {
    bool exited = false;  ///< ended by itself (else by a signal)
    int code = -1;        ///< exit status when `exited`
    int signal = 0;       ///< the ending signal otherwise
    bool coreDumped = false;
  };

  /// Starts `program` with `args` (without the program itself) in the test's
  /// environment, changed by `environment` (an absent value removes the
  /// variable), in `workingDirectory` when one is given. Throws
  /// std::runtime_error when it cannot be started.
  ChildProcess(const std::string& program, const std::vector<std::string>& args = {},
               const std::map<std::string, std::optional<std::string>>& environment = {},
               const std::string& workingDirectory = "");
  /// Kills a child still running and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  /// Writes to the child's standard input; false once the pipe is broken.
  bool write(std::string_view bytes);
  void closeStdin();
  /// Closes our end of standard output (the reader goes away).
  void closeStdout();

  /// The next line of standard output without its line feed; absent at the
  /// end of output or when nothing arrives within `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(120));
  /// Everything left on standard output up to its end.
  std::string readRest(std::chrono::milliseconds timeout = std::chrono::seconds(120));
  /// Whether standard output has ended (after a read reached its end).
  bool outputEnded() const { return stdoutEnded_; }

  /// Waits for the child to end (killing it after `timeout`).
  Exit wait(std::chrono::milliseconds timeout = std::chrono::seconds(120));
  /// Sends a signal.
  void kill(int signal);

  /// Standard error so far (all of it after `wait`).
  std::string stderrText() const;

  /// Resident memory of the running child in kB (VmRSS), absent once gone.
  std::optional<long> residentKilobytes() const;
  /// Whether the running child ignores `signal` (SIG_IGN), absent once gone.
  std::optional<bool> ignoresSignal(int signal) const;

 private:
  bool fillStdout(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::string stdoutBuffer_;
  bool stdoutEnded_ = false;
  std::optional<Exit> exit_;
  mutable std::mutex stderrMutex_;
  std::string stderr_;
  std::thread stderrReader_;
};

/// A TCP port on 127.0.0.1 where nothing listens: bound, then released.
int closedLocalPort();

}  // namespace testsupport
