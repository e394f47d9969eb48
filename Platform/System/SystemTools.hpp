#pragma once

// Native stand-ins for the small system tools the application once ran as
// children: a TCP port probe (for `nc -z`), the listeners of a port with
// their process and owner (for `lsof` and `ps`, from /proc) and a signal to a
// process (for `kill`). The /proc readers take the proc root as an argument,
// so tests hand them crafted files.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::system {

/// Whether something accepts TCP connections at host:port: a non-blocking
/// connect bounded by `timeout`. `host` is a numeric IPv4 or IPv6 address.
bool probeTCPPort(const std::string& host, int port,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// A listening TCP socket of /proc/net/tcp or /proc/net/tcp6.
struct ListeningSocket {
  unsigned long inode = 0;
  uid_t uid = 0;
  bool ipv6 = false;
  std::string localAddress;  ///< in the kernel's hexadecimal form
  bool operator==(const ListeningSocket&) const = default;
};

/// Every socket in the LISTEN state on `port`, IPv4 entries first.
std::vector<ListeningSocket> listeningSockets(int port, const std::filesystem::path& procRoot = "/proc");

/// A process that holds a listening socket of the port.
struct PortListener {
  pid_t pid = 0;
  uid_t uid = 0;  ///< the socket's owner
  std::vector<std::string> commandLine;
  bool operator==(const PortListener&) const = default;
};

/// The processes holding a listening socket of `port`, by ascending pid (as
/// far as their descriptors can be read: another user's usually cannot).
std::vector<PortListener> portListeners(int port, const std::filesystem::path& procRoot = "/proc");

/// The arguments of a process from <procRoot>/<pid>/cmdline; absent when
/// the process is gone or has none (a kernel thread).
std::optional<std::vector<std::string>> processCommandLine(pid_t pid,
                                                           const std::filesystem::path& procRoot = "/proc");
/// The arguments joined with blanks, as `ps -o command=` shows them.
std::string joinedCommandLine(const std::vector<std::string>& arguments);

/// Who listens on a port, for the check before talking to it.
enum class ListenerOwnership {
  none,         ///< nothing listens
  currentUser,  ///< every listener belongs to this process's user
  otherUser,    ///< at least one listener belongs to someone else
};
ListenerOwnership portListenerOwnership(int port, const std::filesystem::path& procRoot = "/proc",
                                        std::optional<uid_t> currentUid = std::nullopt);

/// Sends `signal` to `pid` and answers as the kill tool's exit status would:
/// 0 sent, 1 refused (no such process, not permitted, a bad pid).
int sendSignal(pid_t pid, int signal);

}  // namespace platform::system
