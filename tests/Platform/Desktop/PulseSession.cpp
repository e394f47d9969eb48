/*
 * Gives the tests one private PulseAudio server per process and plays WAV files into it. The
 * function-local static in enterPulseSession makes startPulse run once, so every later call sees
 * the same outcome. A directory named by PARLOWEN_X_SESSION_DIR is reused when present. Otherwise
 * a temporary directory is started with the session script and recorded in OwnPulse so teardown
 * stops it. In both cases the server's settings come from the directory's env file.
 */
#include "tests/Platform/Desktop/PulseSession.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace desktoptest {

namespace {

// Registered with gtest below, so TearDown runs once after all tests. dir stays empty when the
// server came from a fixture directory, and then there is nothing to stop.
class OwnPulse : public ::testing::Environment {
 public:
  std::string dir;
  void TearDown() override {
    if (dir.empty()) return;
    const std::string command = std::string("bash '") + PARLOWEN_PULSE_SESSION_SCRIPT + "' stop '" + dir + "'";
    (void)!std::system(command.c_str());
    dir.clear();
  }
};

// gtest owns the environment; the raw pointer only lets startPulse hand over the directory it
// created.
OwnPulse* ownPulse = static_cast<OwnPulse*>(::testing::AddGlobalTestEnvironment(new OwnPulse));

enum class PulseState { ready, unavailable, failed };

bool readPulseEnv(const fs::path& dir) {
  std::ifstream in(dir / "env");
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Each KEY=VALUE line overwrites any existing variable. Lines without '=' are skipped, and a
    // file with none counts as a failed start.
    setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    any = true;
  }
  return any;
}

PulseState startPulse() {
  const char* session = std::getenv("PARLOWEN_X_SESSION_DIR");
  if (session && *session) {
    const fs::path fixture = fs::path(session) / "pulse";
    if (fs::exists(fixture / "unavailable")) return PulseState::unavailable;
    if (fs::exists(fixture / "env")) return readPulseEnv(fixture) ? PulseState::ready : PulseState::failed;
  }
  std::string dir = (fs::temp_directory_path() / "pulse-session-XXXXXX").string();
  if (!mkdtemp(dir.data())) return PulseState::failed;
  const std::string command = std::string("bash '") + PARLOWEN_PULSE_SESSION_SCRIPT + "' start '" + dir + "'";
  const int rc = std::system(command.c_str());
  // Recorded before rc is checked, so teardown still runs the stop step for a server whose start
  // failed.
  ownPulse->dir = dir;
  if (rc != 0) return PulseState::failed;
  if (fs::exists(fs::path(dir) / "unavailable")) return PulseState::unavailable;
  return readPulseEnv(dir) ? PulseState::ready : PulseState::failed;
}

}  // namespace

bool enterPulseSession() {
  static const PulseState state = startPulse();
  // Only a failed start marks the test failed; unavailable just returns false, which
  // REQUIRE_PULSE_SESSION turns into a skip.
  if (state == PulseState::failed) ADD_FAILURE() << "the private PulseAudio server did not start";
  return state == PulseState::ready;
}

bool playIntoSink(const std::string& wavFile) {
  const std::string command = "paplay '" + wavFile + "'";
  return std::system(command.c_str()) == 0;
}

}  // namespace desktoptest
