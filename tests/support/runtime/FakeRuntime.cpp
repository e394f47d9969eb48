/*
 * Builds a throwaway runtime tree under the temporary directory, starts the fake servers as real
 * child processes and reads back what they record. The constructor writes the project files and sh
 * wrappers that exec the fake-kestrow binary, plus symlinks to the built sidecar and to a model
 * set shared by the whole test program. environment() hands every child the journal and scenario
 * paths. start() spawns a command with a port variable, sends its output to a log under the root,
 * and polls until the port is served by that very pid; the FakeServer it returns ends the process
 * when destroyed. Tests steer the fake through writeScenario and inspect it through journal().
 */
#include "tests/support/runtime/FakeRuntime.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/System/SystemTools.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tests/support/BuildFiles.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

/// The fixture set, written once per test program and linked into each bundle.
fs::path sharedModelSet() {
  static std::once_flag once;
  static fs::path folder;
  // call_once makes concurrent first calls wait for one writer; later calls return the same folder
  // without writing again.
  std::call_once(once, [] {
    folder = platform::paths::temporaryDirectory() / "fake-runtime-models" / parakeetV2FolderName;
    // Clears any set left by an earlier run so no stale files survive next to what writeModelSet
    // writes now.
    fs::remove_all(folder);
    fixtures::parakeet::writeModelSet(folder, fixtures::parakeet::Version::v2);
  });
  return folder;
}

void writeExecutable(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  // The stream is a temporary, so the file is flushed and closed before its mode is changed.
  std::ofstream(file) << text;
  // The resulting mode is 0755, which lets the wrappers be run by exec.
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// Single-quotes the text for sh and turns each embedded quote into '\'' (close, escaped quote,
// reopen); for example, it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// Binding to port 0 lets the kernel choose; getsockname reads the choice back and the socket is
// closed, so another process may take the port before it is used, which start() detects by
// checking the listener's pid.
int freeLocalPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

fs::path fakeKestrowPath() { return FAKE_KESTROW_PATH; }
fs::path quorrinPath() { return QUORRIN_BIN_PATH; }

FakeServer::FakeServer(std::shared_ptr<platform::system::SpawnedProcess> process, int port)
    : process_(std::move(process)), port_(port) {}

// The process first gets SIGTERM with the 20 s wait of stop(); only if it is still running is it
// sent SIGKILL and waited on for up to another 20 s.
FakeServer::~FakeServer() {
  if (!stop()) {
    platform::system::sendSignal(process_->pid(), SIGKILL);
    process_->waitForExit(20s);
  }
}

std::string FakeServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool FakeServer::stop(std::chrono::milliseconds timeout) {
  process_->terminate();
  // False means the process was still running at the timeout, which the destructor takes as the
  // cue for SIGKILL.
  return process_->waitForExit(timeout);
}

FakeRuntime::FakeRuntime(const std::string& name) : FakeRuntime(name, Options{}) {}

FakeRuntime::FakeRuntime(const std::string& name, Options options)
    : children_(platform::system::makeSystemChildProcesses()) {
  root_ = platform::paths::temporaryDirectory() / "fake-runtime" / name;
  // The root is wiped on each construction, so two runtimes built with the same name share and
  // reset one folder.
  fs::remove_all(root_);
  // A project root the application recognises as one.
  fs::create_directories(projectRoot() / "src" / "parlowen");
  std::ofstream(projectRoot() / "pyproject.toml") << "[project]\nname = \"parlowen\"\n";
  std::ofstream(projectRoot() / "src" / "parlowen" / "cli.py") << "";
  const std::string fake = fakeKestrowPath().string();
  // The fake interpreter passes all its arguments through, so "python -m parlowen.cli <args>"
  // reaches the fake's main as "-m parlowen.cli <args>"; the two start scripts pass the fixed
  // arguments of the server modes.
  writeExecutable(python(), "#!/bin/sh\nexec " + shellQuoted(fake) + " \"$@\"\n");
  writeExecutable(kestrowStartScript(), "#!/bin/sh\nexec " + shellQuoted(fake) + " -m parlowen.kestrow_server\n");
  writeExecutable(whisperStartScript(), "#!/bin/sh\nexec " + shellQuoted(fake) + " --whisper-server\n");
  if (options.configFolder) fs::create_directories(projectRoot() / "config");
  if (options.modelsFolder) fs::create_directories(projectRoot() / "models");
  fs::create_directories(resources());
  if (options.bundleSidecar) {
    fs::create_directories(sidecar().parent_path());
    // A symlink, not a copy, so the runtime always points at the current build of the sidecar.
    fs::create_symlink(quorrinPath(), sidecar());
  }
  if (options.bundleWarmFile) {
    fs::create_directories(resources() / "ane-sidecar");
    fixtures::parakeet::writeWav(resources() / "ane-sidecar" / "warm.wav", fixtures::parakeet::renderWords({"yes"}));
  }
  if (options.bundleModel) {
    fs::create_directories(modelBundle().parent_path());
    // A directory symlink to the shared set, so no runtime writes the model files itself.
    fs::create_directory_symlink(sharedModelSet(), modelBundle());
  }
}

FakeRuntime::~FakeRuntime() = default;

platform::system::EnvironmentMap FakeRuntime::environment() const {
  auto env = platform::system::currentEnvironment();
  // The sidecar and model variables are set only when those paths exist; otherwise whatever the
  // test process inherited stays in place.
  if (fs::exists(sidecar())) env["PARLOWEN_ANE_SIDECAR_BIN"] = sidecar().string();
  if (fs::exists(modelBundle())) env["PARLOWEN_ANE_MODEL_BUNDLE"] = modelBundle().string();
  env["FAKE_KESTROW_JOURNAL"] = journalPath().string();
  env["FAKE_KESTROW_SCENARIO"] = scenarioPath().string();
  return env;
}

void FakeRuntime::writeScenario(const nlohmann::ordered_json& scenario) {
  std::ofstream(scenarioPath()) << scenario.dump();
  std::error_code ec;
  // Removing the ".consumed" sibling is how the fake's record of used answers is reset; the
  // error_code overload keeps a missing sibling from throwing.
  fs::remove(scenarioPath().string() + ".consumed", ec);
}

std::vector<nlohmann::ordered_json> FakeRuntime::journal() const {
  std::vector<nlohmann::ordered_json> out;
  // A missing journal opens as a failed stream and yields an empty list; a line that is not valid
  // JSON makes parse throw.
  std::ifstream in(journalPath());
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
  }
  return out;
}

std::vector<nlohmann::ordered_json> FakeRuntime::journal(const std::string& kind) const {
  auto all = journal();
  // Entries without a "kind" field count as kind "", so they are dropped unless the empty kind is
  // asked for.
  std::erase_if(all, [&](const auto& e) { return e.value("kind", "") != kind; });
  return all;
}

std::unique_ptr<FakeServer> FakeRuntime::start(const std::vector<std::string>& command,
                                               const std::string& portVariable, int port,
                                               const platform::system::EnvironmentMap& extra,
                                               const std::string& logName) {
  platform::system::SpawnRequest request;
  // command must not be empty: its first element is the executable and the rest are its arguments.
  request.executable = command.front();
  request.arguments.assign(command.begin() + 1, command.end());
  request.workingDirectory = projectRoot();
  request.environment = environment();
  request.environment[portVariable] = std::to_string(port);
  // extra is applied last, so it overrides any inherited or harness variable, the port variable
  // included.
  for (const auto& [k, v] : extra) request.environment[k] = v;
  const auto log = root_ / logName;
  // The log is truncated on each start; the parent's descriptor is only needed for the spawn and
  // is closed right after it.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  request.outputDescriptor = fd;
  auto process = children_->spawn(request);
  if (fd >= 0) ::close(fd);
  auto server = std::make_unique<FakeServer>(std::move(process), port);
  // Polls every 20 ms for up to 30 s; each probe may itself take up to 1 s.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Up when the port answers and its listener is this very process (not
  // something else that took the port in the meantime).
  const auto listensHere = [&] {
    if (!platform::system::probeTCPPort("127.0.0.1", port, 1s)) return false;
    for (const auto& l : platform::system::portListeners(port)) {
      if (l.pid == server->pid()) return true;
    }
    return false;
  };
  while (!listensHere()) {
    // A child that has already exited fails at once instead of waiting out the deadline, and the
    // error carries the whole log so a crash at startup shows its output.
    if (!server->isRunning() || std::chrono::steady_clock::now() > deadline) {
      std::ifstream in(log);
      throw std::runtime_error("the fake server did not come up on port " + std::to_string(port) + ": " +
                               std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    std::this_thread::sleep_for(20ms);
  }
  return server;
}

std::unique_ptr<FakeServer> FakeRuntime::startKestrowServer(int port, bool throughScript,
                                                            const platform::system::EnvironmentMap& extra) {
  // throughScript picks the start script; otherwise the python wrapper is run with the module
  // arguments, which reach the fake the same way.
  const std::vector<std::string> command =
      throughScript ? std::vector<std::string>{kestrowStartScript().string()}
                    : std::vector<std::string>{python().string(), "-m", "parlowen.kestrow_server"};
  return start(command, "FAKE_KESTROW_PORT", port, extra, "kestrow-server.log");
}

std::unique_ptr<FakeServer> FakeRuntime::startWhisperServer(int port, const platform::system::EnvironmentMap& extra) {
  return start({whisperStartScript().string()}, "FAKE_WHISPER_PORT", port, extra, "whisper-server.log");
}

fs::path FakeRuntime::renderWords(const std::string& name, const std::vector<std::string>& words) const {
  // A later call with the same name overwrites the earlier file.
  const auto file = root_ / (name + ".wav");
  fixtures::parakeet::writeWav(file, fixtures::parakeet::renderWords(words));
  return file;
}

}  // namespace testsupport
