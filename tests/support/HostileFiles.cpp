/*
 * Sets up and probes things that stand where a file is expected. placeHostile builds a FIFO, a
 * /dev/zero link or a folder at a path, and folderWithPathRoom builds a folder deep enough that
 * file names near the path limit succeed or fail by length. resultWithin forks, runs the body in
 * the child under a raised data-size limit, and reads its string back through a pipe until end of
 * file or the deadline. A child that times out is killed, and one that does not exit normally with
 * status 0 yields nothing.
 */
#include "tests/support/HostileFiles.hpp"

#include "Platform/Core/Error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testsupport {

const char* hostileName(HostileKind kind) {
  switch (kind) {
    case HostileKind::fifo: return "a FIFO";
    case HostileKind::deviceZero: return "/dev/zero";
    case HostileKind::folder: return "a folder";
  }
  // Reached only for values outside the three enumerators.
  return "?";
}

const std::vector<HostileKind>& hostileKinds() {
  static const std::vector<HostileKind> kinds{HostileKind::fifo, HostileKind::deviceZero, HostileKind::folder};
  return kinds;
}

void placeHostile(HostileKind kind, const fs::path& path) {
  std::error_code ec;
  // The error code swallows failures such as nothing being there yet.
  fs::remove_all(path, ec);
  fs::create_directories(path.parent_path());
  switch (kind) {
    case HostileKind::fifo:
      if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string() + " failed");
      break;
    case HostileKind::deviceZero: fs::create_symlink("/dev/zero", path); break;
    case HostileKind::folder: fs::create_directories(path); break;
  }
}

fs::path folderWithPathRoom(const fs::path& base, const std::string& name, size_t room) {
  // The longest path a call takes, without its terminating zero.
  const size_t longest = PATH_MAX - 1;
  // Example with PATH_MAX 4096: longest is 4095, and with name "f.txt" and room 10, wanted is
  // 4079. Then 4079 + 1 separator + 5 name + 10 room reaches 4095.
  const size_t wanted = longest - room - name.size() - 1;  // the folder's own path
  fs::path folder = fs::absolute(base);
  // Two bytes are the least one more step needs: a separator and a one-character name.
  if (folder.string().size() + 2 > wanted) throw std::runtime_error("no room under " + base.string());
  while (folder.string().size() < wanted) {
    const size_t left = wanted - folder.string().size() - 1;  // after the separator
    // Never leave a last step too short to be a name of its own.
    size_t step = std::min<size_t>(left, 200);
    // With left at 201, a 200 step would leave exactly 0 for the next round, which would append an
    // empty name; taking 100 instead leaves 100.
    if (left > 200 && left - 200 < 2) step = 100;
    folder /= std::string(step, 'd');
  }
  fs::create_directories(folder);
  return folder;
}

namespace {

/// The process's data size now, in bytes (VmData), or 0 when unknown.
unsigned long long dataBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The line reads like "VmData:   1234 kB"; stoull skips the spaces and stops before "kB", and
    // the value in kB is turned into bytes.
    if (line.rfind("VmData:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // Gives up silently on an error or a zero write; the parent then sees a short result.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::optional<std::string> resultWithin(std::chrono::milliseconds deadline, const std::function<std::string()>& body) {
  int fds[2];
  // O_CLOEXEC keeps the pipe ends from leaking into programs that the body may exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(fds[0]);
    // A reader that reads a device until memory runs out stops at 1 GiB more.
    if (const auto now = dataBytes(); now > 0) {
      // Without a VmData reading the limit is not set at all.
      const rlimit limit{now + (1ull << 30), now + (1ull << 30)};
      ::setrlimit(RLIMIT_DATA, &limit);
    }
    std::string result;
    try {
      result = body();
    } catch (const std::exception& e) {
      result = "threw: " + platform::describeException(e);
    } catch (...) {
      result = "threw: something that is not an exception";
    }
    writeAll(fds[1], result);
    ::_exit(0);  // no exit handlers: the parent's state is not the child's to tear down
  }
  ::close(fds[1]);
  std::string result;
  bool ended = false;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file, or a read error, counts as the child having finished writing.
    if (n <= 0) {
      ended = true;
    } else {
      result.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fds[0]);
  // Killing on a timeout ensures the waitpid below returns.
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The child always exits with 0, so any other status or a signal means it died while running the
  // body.
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return result;
}

}  // namespace testsupport
