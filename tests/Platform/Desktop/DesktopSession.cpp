#include "tests/Platform/Desktop/DesktopSession.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// GTK, GLib and D-Bus keep memory for the life of the process; leak reports
// would only list theirs. (Asked only by the sanitizers' leak checker.)
extern "C" int __lsan_is_turned_off() { return 1; }

namespace fs = std::filesystem;

namespace desktoptest {

namespace {

class OwnSession : public ::testing::Environment {
 public:
  std::string dir;
  void TearDown() override {
    if (dir.empty()) return;
    const std::string command = std::string("bash '") + PARLOWEN_X_SESSION_SCRIPT + "' stop '" + dir + "'";
    (void)!std::system(command.c_str());
    dir.clear();
  }
};

OwnSession* ownSession = static_cast<OwnSession*>(::testing::AddGlobalTestEnvironment(new OwnSession));

bool readEnv(const fs::path& dir) {
  std::ifstream in(dir / "env");
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
  }
  // The accessibility bus is found through the session bus, never a stale address.
  unsetenv("AT_SPI_BUS_ADDRESS");
  unsetenv("NO_AT_BRIDGE");
  return true;
}

enum class State { unknown, ready, unavailable, failed };

State start() {
  const char* fixture = std::getenv("PARLOWEN_X_SESSION_DIR");
  if (fixture && *fixture && (fs::exists(fs::path(fixture) / "env") || fs::exists(fs::path(fixture) / "unavailable"))) {
    if (fs::exists(fs::path(fixture) / "unavailable")) return State::unavailable;
    return readEnv(fixture) ? State::ready : State::failed;
  }
  std::string dir = (fs::temp_directory_path() / "x-session-XXXXXX").string();
  if (!mkdtemp(dir.data())) return State::failed;
  const std::string command = std::string("bash '") + PARLOWEN_X_SESSION_SCRIPT + "' start '" + dir + "'";
  const int rc = std::system(command.c_str());
  ownSession->dir = dir;
  if (rc != 0) return State::failed;
  if (fs::exists(fs::path(dir) / "unavailable")) return State::unavailable;
  return readEnv(dir) ? State::ready : State::failed;
}

}  // namespace

bool enterSession() {
  static const State state = start();
  if (state == State::failed) ADD_FAILURE() << "the X session did not start";
  return state == State::ready;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               const std::function<void()>& between) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (between) between();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace desktoptest
