// The native stand-ins of the port, process and signal tools: on real
// sockets and processes, and on crafted proc files.

#include "Platform/System/ChildProcesses.hpp"
#include "Platform/System/SystemTools.hpp"

#include "Platform/Core/Environment.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace sys = platform::system;

namespace {

/// A socket on 127.0.0.1 at a port the system picks; listening or only bound.
struct LocalSocket {
  // Stays -1 when socket creation fails; bind then fails on it and the constructor throws.
  int fd = -1;
  // Filled from getsockname after binding, in host byte order; 0 until then.
  int port = 0;
  explicit LocalSocket(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The value-initialised struct leaves sin_port at 0, so bind lets the system pick a free port,
    // which getsockname then reads back into the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // A bound-only socket holds its port without accepting connections, which the tests use as the
    // negative case next to a listening one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || (listening && ::listen(fd, 4) != 0)) {
      throw std::runtime_error("socket");
    }
    port = ntohs(a.sin_port);
  }
  // Closing releases the port; both sockets in a test live until its end, so their ports stay
  // taken while they are probed.
  ~LocalSocket() { ::close(fd); }
};

// Formats the port as at least four upper-case hex digits, the form proc net files use; for
// example, 8188 gives "1FFC".
std::string hexPort(int port) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", port);
  return buf;
}

/// A proc root with the given lines in net/tcp and net/tcp6.
fs::path craftedProc(const std::string& name, const std::vector<std::string>& tcp, const std::vector<std::string>& tcp6) {
  const auto root = platform::paths::temporaryDirectory() / "proc-roots" / name;
  // Removed first so each call starts from only the given lines; the owner test reuses the name
  // "owner" for every case.
  fs::remove_all(root);
  fs::create_directories(root / "net");
  // Matches the first line of a real net/tcp file; only the rows after it vary between tests.
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  std::ofstream t(root / "net" / "tcp");
  t << header;
  for (const auto& l : tcp) t << l << "\n";
  std::ofstream t6(root / "net" / "tcp6");
  t6 << header;
  for (const auto& l : tcp6) t6 << l << "\n";
  return root;
}

// Builds one net/tcp row: local address:port, a zero remote end, the state field, then uid and
// inode in the columns where the kernel writes them; the other fields are fixed filler.
std::string v4Line(const std::string& address, int port, const std::string& state, int uid, unsigned long inode) {
  return "   0: " + address + ":" + hexPort(port) + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) + "        0 " + std::to_string(inode) +
         " 1 0000000000000000 100 0 0 10 0";
}

// The same row for net/tcp6 with an all-zero 32-digit local address, so only port, state, uid and
// inode vary.
std::string v6Line(int port, const std::string& state, int uid, unsigned long inode) {
  return "   0: 00000000000000000000000000000000:" + hexPort(port) +
         " 00000000000000000000000000000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " +
         std::to_string(uid) + "        0 " + std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0";
}

TEST(SystemTools, PortProbeAnswersWhetherSomethingListens) {
  LocalSocket listening(true);
  LocalSocket boundOnly(false);
  // Only the listening socket accepts a connection and the bound-only one refuses it, so the two
  // ports give opposite answers.
  EXPECT_TRUE(sys::probeTCPPort("127.0.0.1", listening.port, 2s));
  EXPECT_FALSE(sys::probeTCPPort("127.0.0.1", boundOnly.port, 2s));
  // Port 0, port 70000 and an unparsable host must all give false without throwing; these calls
  // use the default timeout.
  EXPECT_FALSE(sys::probeTCPPort("127.0.0.1", 0));
  EXPECT_FALSE(sys::probeTCPPort("127.0.0.1", 70000));
  EXPECT_FALSE(sys::probeTCPPort("not-an-address", listening.port));
}

TEST(SystemTools, ARealListenerIsFoundWithItsPidOwnerAndCommandLine) {
  LocalSocket listening(true);
  LocalSocket boundOnly(false);
  // Reads the live proc tables, so only the listening socket shows up and the bound-only socket is
  // absent.
  const auto sockets = sys::listeningSockets(listening.port);
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets[0].uid, ::geteuid());
  EXPECT_FALSE(sockets[0].ipv6);
  EXPECT_EQ(sockets[0].localAddress, "0100007F");

  const auto listeners = sys::portListeners(listening.port);
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_EQ(listeners[0].pid, ::getpid());
  EXPECT_EQ(listeners[0].uid, ::geteuid());
  ASSERT_FALSE(listeners[0].commandLine.empty());
  // Only file names are compared, so the check holds however the runner was started.
  EXPECT_EQ(fs::path(listeners[0].commandLine[0]).filename(), fs::read_symlink("/proc/self/exe").filename());
  EXPECT_EQ(sys::portListenerOwnership(listening.port), sys::ListenerOwnership::currentUser);

  // A bound socket that never called listen is no listener, so no process is reported and
  // ownership is none.
  EXPECT_TRUE(sys::portListeners(boundOnly.port).empty());
  EXPECT_EQ(sys::portListenerOwnership(boundOnly.port), sys::ListenerOwnership::none);
}

TEST(SystemTools, CommandLinesAreSplitAtTheirZeroBytes) {
  auto children = sys::makeSystemChildProcesses();
  sys::SpawnRequest s;
  s.executable = "/bin/sleep";
  s.arguments = {"300"};
  s.workingDirectory = "/";
  auto child = children->spawn(s);
  // Stops the sleeper if an ASSERT returns early; after the normal SIGTERM path isRunning is false
  // and it does nothing.
  const struct EndAtExit {
    std::shared_ptr<sys::SpawnedProcess> c;
    ~EndAtExit() {
      if (c->isRunning()) c->terminate(), c->waitForExit(20s);
    }
  } ending{child};
  // Right after the spawn the new program may still be setting up its
  // arguments; they appear within moments.
  std::optional<std::vector<std::string>> args;
  // Polls up to 2000 times with 1 ms pauses, about two seconds or more, until the command line can
  // be read.
  for (int i = 0; i < 2000 && !args; ++i) {
    args = sys::processCommandLine(child->pid());
    if (!args) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"/bin/sleep", "300"}));
  EXPECT_EQ(sys::joinedCommandLine(*args), "/bin/sleep 300");
  // A signal sent is 0, as the kill tool would exit.
  EXPECT_EQ(sys::sendSignal(child->pid(), SIGTERM), 0);
  ASSERT_TRUE(child->waitForExit(20s));
  EXPECT_EQ(child->exit(), (sys::ChildExit{true, SIGTERM}));
  // Once the child has been waited for, its pid has no proc entry left and no command line is
  // returned.
  EXPECT_FALSE(sys::processCommandLine(child->pid()));
}

TEST(SystemTools, RefusedSignalsAnswerOne) {
  // Beyond any pid the kernel hands out; 0 and negatives would be groups.
  EXPECT_EQ(sys::sendSignal(0x3FFFFFFF, SIGTERM), 1);
  EXPECT_EQ(sys::sendSignal(0, SIGTERM), 1);
  EXPECT_EQ(sys::sendSignal(-1, SIGTERM), 1);
  // Signal 0 only checks that the pid can be signalled; for the test's own pid that succeeds and
  // answers 0.
  EXPECT_EQ(sys::sendSignal(::getpid(), 0), 0);
}

TEST(SystemTools, OwnerCheckOnCraftedProcFiles) {
  const int port = 8188;
  // Passed in as the current user, so ownership is judged against this uid and not the runner's
  // real one.
  const uid_t me = 1000;
  struct Case {
    std::string name;
    std::vector<std::string> tcp, tcp6;
    sys::ListenerOwnership expected;
  };
  // Only rows in state 0A on the port count, per the expected results. One listener of another uid
  // makes the answer otherUser even next to an own one, and unreadable rows are skipped.
  const Case cases[] = {
      {"own listener", {v4Line("0100007F", port, "0A", 1000, 11)}, {}, sys::ListenerOwnership::currentUser},
      {"another user's", {v4Line("0100007F", port, "0A", 1001, 12)}, {}, sys::ListenerOwnership::otherUser},
      {"none", {}, {}, sys::ListenerOwnership::none},
      {"IPv6 only, own", {}, {v6Line(port, "0A", 1000, 13)}, sys::ListenerOwnership::currentUser},
      {"IPv6 only, another user's", {}, {v6Line(port, "0A", 0, 14)}, sys::ListenerOwnership::otherUser},
      {"connections are not listeners",
       {v4Line("0100007F", port, "01", 1001, 15), v4Line("0100007F", port, "06", 1001, 16)},
       {},
       sys::ListenerOwnership::none},
      {"another port", {v4Line("0100007F", port + 1, "0A", 1001, 17)}, {}, sys::ListenerOwnership::none},
      {"any address, another user's", {v4Line("00000000", port, "0A", 1001, 18)}, {}, sys::ListenerOwnership::otherUser},
      {"own and another's", {v4Line("0100007F", port, "0A", 1000, 19)}, {v6Line(port, "0A", 1001, 20)},
       sys::ListenerOwnership::otherUser},
      {"garbage lines", {"garbage", "   1: zz:zz 00000000:0000 0A", ""}, {}, sys::ListenerOwnership::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the same root from scratch, so files from earlier cases never carry into
    // later ones.
    const auto root = craftedProc("owner", c.tcp, c.tcp6);
    EXPECT_EQ(sys::portListenerOwnership(port, root, me), c.expected);
  }
  // A root without any net files reads as no listener rather than an error.
  EXPECT_EQ(sys::portListenerOwnership(port, platform::paths::temporaryDirectory() / "no-proc", me),
            sys::ListenerOwnership::none);
}

TEST(SystemTools, ListenersAreMatchedToProcessesThroughTheirSocketDescriptors) {
  const int port = 8188;
  // The tcp row on port holds inode 4242 and uid 501; the tcp6 row is on port+1, so it must not
  // affect lookups on port.
  const auto root = craftedProc("lookup", {v4Line("0100007F", port, "0A", 501, 4242)}, {v6Line(port + 1, "0A", 501, 4343)});
  const auto makeProcess = [&](int pid, const std::string& link, const std::string& cmdline) {
    fs::create_directories(root / std::to_string(pid) / "fd");
    fs::create_symlink(link, root / std::to_string(pid) / "fd" / "3");
    std::ofstream(root / std::to_string(pid) / "cmdline", std::ios::binary) << cmdline;
  };
  // The length is given explicitly so the embedded zero bytes stay in the string; 7 + 3 + 24 bytes
  // make 34 for the three arguments with their terminators.
  makeProcess(77, "socket:[4242]", std::string("python\0-m\0parlowen.kestrow_server\0", 34));
  // Process 78 holds a socket whose inode no tcp row has, and 79 holds a non-socket descriptor, so
  // neither may be reported.
  makeProcess(78, "socket:[9999]", std::string("other\0", 6));
  makeProcess(79, "/dev/null", std::string("null\0", 5));
  const auto found = sys::portListeners(port, root);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, 77);
  // The uid comes from the tcp row, not from the crafted process directory.
  EXPECT_EQ(found[0].uid, 501u);
  EXPECT_EQ(found[0].commandLine, (std::vector<std::string>{"python", "-m", "parlowen.kestrow_server"}));
  // No row exists for port+2, so the process scan finds nothing.
  EXPECT_TRUE(sys::portListeners(port + 2, root).empty());
}

}  // namespace
