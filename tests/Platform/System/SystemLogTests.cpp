// The syslog sink and its mirror to standard error where no system log
// listens.

#include "Platform/System/SystemLog.hpp"

#include "Platform/Core/Environment.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace platform::system {
namespace {

namespace fs = std::filesystem;

class SyslogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A uuid in the folder name keeps repeated or concurrent runs apart.
    dir_ = platform::paths::temporaryDirectory() / ("syslog-sink-" + platform::uuidString());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The sockets are closed here and their files go with the folder. The error_code form of
    // remove_all does not throw.
    for (const int fd : sockets_) ::close(fd);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  /// A listening socket at `path`, as a syslog daemon or the journal has.
  fs::path socketAt(const std::string& name) {
    const fs::path path = dir_ / name;
    // Binding a datagram Unix socket to the path turns that path into a socket file the sink can
    // detect.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // strncpy leaves room for the terminating zero, which the zeroed sockaddr_un already supplies.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    sockets_.push_back(fd);
    return path;
  }

  /// What the sink made with `options` mirrors of one entry.
  std::string mirrored(SyslogSinkOptions options) {
    const fs::path file = dir_ / ("mirror-" + platform::uuidString());
    // A fresh file per call means the returned text holds only the one entry emitted here.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    options.mirrorDescriptor = fd;
    // The sink is a temporary destroyed right after emit, and the descriptor is closed before the
    // file is read back.
    makeSyslogSink(options)->emit("com.example.test", "Sink", LogType::defaultType, "mic live after 12ms");
    ::close(fd);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  std::vector<int> sockets_;
};

TEST_F(SyslogSinkTest, EntriesAreMirroredOnlyWhereNoSystemLogListens) {
  const fs::path socket = socketAt("log");
  const fs::path link = dir_ / "dev-log";
  // The symlink checks that a link leading to a socket counts as the socket.
  fs::create_symlink(socket, link);
  const fs::path plainFile = dir_ / "not-a-socket";
  std::ofstream(plainFile) << "x";
  const fs::path absent = dir_ / "absent";
  const struct {
    std::string name;
    bool mirror;
    std::vector<fs::path> sockets;
    bool mirrored;
  } cases[] = {
      {"no socket", true, {absent, dir_ / "journal"}, true},
      {"a plain file where the socket belongs", true, {plainFile}, true},
      {"the journal's socket", true, {absent, socket}, false},
      {"a link to the socket", true, {link}, false},
      {"no socket, mirror not asked for", false, {absent}, false},
  };
  for (const auto& c : cases) {
    SyslogSinkOptions options;
    options.mirrorWithoutSyslog = c.mirror;
    options.sockets = c.sockets;
    // Socket detection depends only on the listed paths. It is true just in the two cases holding
    // the live socket or a link to it, which are exactly the cases where mirroring is asked for
    // but not done.
    EXPECT_EQ(syslogSocketExists(c.sockets), !c.mirrored && c.mirror) << c.name;
    const std::string out = mirrored(options);
    if (c.mirrored) {
      // A mirrored line holds the time to milliseconds in brackets, the level word, subsystem and
      // category joined by ':', then the message and a newline. defaultType is written as NOTICE.
      EXPECT_THAT(out, ::testing::MatchesRegex(
                           R"(\[[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9]\] \[NOTICE\] \[com\.example\.test:Sink\] mic live after 12ms
)"))
          << c.name;
    } else {
      EXPECT_EQ(out, "") << c.name;
    }
  }
}

TEST_F(SyslogSinkTest, EachLevelIsNamedOnItsMirroredLine) {
  const fs::path file = dir_ / "levels";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  SyslogSinkOptions options;
  options.mirrorWithoutSyslog = true;
  options.sockets = {dir_ / "absent"};
  options.mirrorDescriptor = fd;
  const auto sink = makeSyslogSink(options);
  for (const auto type : {LogType::debug, LogType::info, LogType::defaultType, LogType::error, LogType::fault}) {
    sink->emit("s", "c", type, "m");
  }
  ::close(fd);
  std::ifstream in(file);
  std::vector<std::string> words;
  // The level word lies between the first "] [" and "] [s:". Its length is the distance between
  // those two markers less the three characters of the first.
  for (std::string line; std::getline(in, line);) words.push_back(line.substr(line.find("] [") + 3, line.find("] [s:") - line.find("] [") - 3));
  EXPECT_EQ(words, (std::vector<std::string>{"DEBUG", "INFO", "NOTICE", "ERROR", "FAULT"}));
}

}  // namespace
}  // namespace platform::system
