/*
 * Reads the kernel's TCP tables and per-process directories under a given proc root to find
 * sockets listening on a port, the processes holding them and their owners; the port probe and the
 * signal call the system directly. listeningSockets feeds both portListeners, which matches socket
 * inodes against each process's descriptor links, and portListenerOwnership, which compares socket
 * owners with a user id. Nothing is cached: each call rereads the files, so results describe the
 * moment of the call.
 */
#include "Platform/System/SystemTools.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace platform::system {

namespace {

// The kernel writes the socket state as two hexadecimal digits; 0A is the listening state.
constexpr std::string_view tcpListenState = "0A";

// Closes the descriptor on every return path of probeTCPPort.
struct SocketFd {
  int fd = -1;
  ~SocketFd() {
    if (fd >= 0) ::close(fd);
  }
};

/// Parses a hexadecimal number; absent unless the whole text is one.
template <typename T>
std::optional<T> hexValue(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // from_chars fails on empty text and on overflow; the end check also rejects trailing characters
  // such as a space.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

template <typename T>
std::optional<T> decimalValue(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A missing file yields no rows, since the first getline already fails. The local address reads as
// address, colon, hexadecimal port, split at the last colon: "0100007F:1F90" gives port 0x1F90 =
// 8080 and address "0100007F". Rows with fewer than ten fields, unreadable numbers or another port
// are skipped silently.
void readTable(const std::filesystem::path& file, bool ipv6, int port, std::vector<ListeningSocket>& out) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != tcpListenState) continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    const auto localPort = hexValue<unsigned>(std::string_view(local).substr(colon + 1));
    const auto owner = decimalValue<uid_t>(uid);
    const auto inodeNumber = decimalValue<unsigned long>(inode);
    if (!localPort || !owner || !inodeNumber || static_cast<int>(*localPort) != port) continue;
    out.push_back({*inodeNumber, *owner, ipv6, local.substr(0, colon)});
  }
}

}  // namespace

// Only numeric addresses parse: a host name fails both inet_pton calls and returns false without a
// lookup. v4 and v6 view the same storage; whichever family parses fills it.
bool probeTCPPort(const std::string& host, int port, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > 65535) return false;
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  SocketFd sock{::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return false;
  // A connect that completes at once returns true; EINPROGRESS means the handshake goes on and
  // poll waits for writability, any other error fails.
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{sock.fd, POLLOUT, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The remaining time is recomputed after each EINTR and rounded up, never below 0; a deadline
    // already passed gives poll a single non-waiting check.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (r > 0) break;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
  // Writability also signals a failed connect, so SO_ERROR decides: 0 means connected, while a
  // refusal leaves a non-zero error.
  int error = 0;
  socklen_t errorLength = sizeof error;
  if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0) return false;
  return error == 0;
}

// IPv4 rows come before IPv6 rows, each in file order.
std::vector<ListeningSocket> listeningSockets(int port, const std::filesystem::path& procRoot) {
  std::vector<ListeningSocket> out;
  readTable(procRoot / "net" / "tcp", false, port, out);
  readTable(procRoot / "net" / "tcp6", true, port, out);
  return out;
}

// Each NUL ends one argument, so "ls\0-l\0" gives {"ls", "-l"} and an empty argument between two
// NULs is kept; trailing text without a NUL becomes a final argument. An empty file gives nothing.
std::optional<std::vector<std::string>> processCommandLine(pid_t pid, const std::filesystem::path& procRoot) {
  std::ifstream in(procRoot / std::to_string(pid) / "cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return std::nullopt;
  std::vector<std::string> args;
  std::string current;
  for (const char c : bytes) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

// Arguments are joined as they are, without quoting, so one containing a blank cannot be told from
// two.
std::string joinedCommandLine(const std::vector<std::string>& arguments) {
  std::string out;
  for (const auto& a : arguments) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Process directories are those with a positive numeric name, visited by ascending pid. A process
// whose fd directory cannot be read is skipped. Each process appears once, for its first
// descriptor that links to a wanted "socket:[<inode>]", with that socket's owner; an unreadable
// command line becomes an empty list.
std::vector<PortListener> portListeners(int port, const std::filesystem::path& procRoot) {
  const auto sockets = listeningSockets(port, procRoot);
  std::vector<PortListener> out;
  if (sockets.empty()) return out;
  std::set<std::string> wanted;
  for (const auto& s : sockets) wanted.insert("socket:[" + std::to_string(s.inode) + "]");
  const auto ownerOf = [&](const std::string& link) {
    for (const auto& s : sockets) {
      if (link == "socket:[" + std::to_string(s.inode) + "]") return s.uid;
    }
    return uid_t{0};
  };

  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(procRoot, ec)) {
    if (const auto pid = decimalValue<pid_t>(entry.path().filename().string()); pid && *pid > 0) pids.push_back(*pid);
  }
  std::ranges::sort(pids);
  for (const pid_t pid : pids) {
    std::error_code fdError;
    for (const auto& fd : std::filesystem::directory_iterator(procRoot / std::to_string(pid) / "fd", fdError)) {
      std::error_code linkError;
      const auto target = std::filesystem::read_symlink(fd.path(), linkError);
      if (linkError || !wanted.contains(target.string())) continue;
      out.push_back({pid, ownerOf(target.string()), processCommandLine(pid, procRoot).value_or(std::vector<std::string>{})});
      break;
    }
  }
  return out;
}

// A single listener of another user decides otherUser, whatever the order; currentUid lets tests
// fix the user, otherwise the effective uid is used.
ListenerOwnership portListenerOwnership(int port, const std::filesystem::path& procRoot,
                                        std::optional<uid_t> currentUid) {
  const auto sockets = listeningSockets(port, procRoot);
  if (sockets.empty()) return ListenerOwnership::none;
  const uid_t me = currentUid.value_or(::geteuid());
  for (const auto& s : sockets) {
    if (s.uid != me) return ListenerOwnership::otherUser;
  }
  return ListenerOwnership::currentUser;
}

int sendSignal(pid_t pid, int signal) {
  // kill(2) with 0 or a negative pid means a whole group: never that here.
  if (pid <= 0) return 1;
  // Any failure of kill maps to 1; errno stays as kill set it. Signal 0 only checks that the
  // process can be signalled.
  return ::kill(pid, signal) == 0 ? 0 : 1;
}

}  // namespace platform::system
