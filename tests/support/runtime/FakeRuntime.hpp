#pragma once

// A fake local runtime around the program fake-kestrow, for tests that run
// the application's children for real:
//
//   <root>/project     a project root: "pyproject.toml", ".venv/bin/python" (the fake itself),
//                      "script/start_kestrow_server.sh" and
//                      "script/start_whisper_server.sh" (which exec it), "src/parlowen/cli.py",
//                      and "config/" and "models/" entries on request
//   <root>/Resources   a bundle resource folder: "ane-sidecar/quorrin" (the
//                      built sidecar), "ane-sidecar/warm.wav" and
//                      "ane-model/parakeet-tdt-0.6b-v2" (the fixture set)
//   <root>/journal.jsonl, <root>/scenario.json
//
// Servers are started on 127.0.0.1 at free ports through the native child
// services, waited for with the native port probe, and ended by pid.

#include "Platform/System/ChildProcesses.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

/// A port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
int freeLocalPort();

/// The built fake and sidecar.
std::filesystem::path fakeKestrowPath();
std::filesystem::path quorrinPath();
/// The sidecar's folder name of the Parakeet v2 set.
inline constexpr const char* parakeetV2FolderName = "parakeet-tdt-0.6b-v2";

/// A server started by the harness; ended (SIGTERM, then SIGKILL) by pid when dropped.
class FakeServer {
 public:
  FakeServer(std::shared_ptr<platform::system::SpawnedProcess> process, int port);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  pid_t pid() const { return process_->pid(); }
  int port() const { return port_; }
  std::string url(const std::string& path = "") const;
  bool isRunning() const { return process_->isRunning(); }
  /// Sends SIGTERM and waits for the end; true when it ended.
  bool stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::optional<platform::system::ChildExit> exit() const { return process_->exit(); }

 private:
  std::shared_ptr<platform::system::SpawnedProcess> process_;
  int port_;
};

class FakeRuntime {
 public:
  struct Options {
    bool configFolder = false;       ///< project "config/"
    bool modelsFolder = false;       ///< project "models/"
    bool bundleSidecar = true;       ///< "ane-sidecar/quorrin"
    bool bundleWarmFile = true;      ///< "ane-sidecar/warm.wav"
    bool bundleModel = true;         ///< "ane-model/parakeet-tdt-0.6b-v2"
  };

  explicit FakeRuntime(const std::string& name);
  FakeRuntime(const std::string& name, Options options);
  ~FakeRuntime();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path projectRoot() const { return root_ / "project"; }
  std::filesystem::path resources() const { return root_ / "Resources"; }
  std::filesystem::path python() const { return projectRoot() / ".venv" / "bin" / "python"; }
  std::filesystem::path kestrowStartScript() const { return projectRoot() / "script" / "start_kestrow_server.sh"; }
  std::filesystem::path whisperStartScript() const { return projectRoot() / "script" / "start_whisper_server.sh"; }
  std::filesystem::path sidecar() const { return resources() / "ane-sidecar" / "quorrin"; }
  std::filesystem::path modelBundle() const { return resources() / "ane-model" / parakeetV2FolderName; }
  std::filesystem::path journalPath() const { return root_ / "journal.jsonl"; }
  std::filesystem::path scenarioPath() const { return root_ / "scenario.json"; }

  /// The environment the application would hand the runtime, as far as the
  /// fake needs it: the test's own, the sidecar variables, the journal and
  /// the scenario.
  platform::system::EnvironmentMap environment() const;

  /// Replaces the scenario (and forgets which answers were used).
  void writeScenario(const nlohmann::ordered_json& scenario);
  /// Every journal line so far.
  std::vector<nlohmann::ordered_json> journal() const;
  /// The journal lines of one kind ("cli", "request", "server").
  std::vector<nlohmann::ordered_json> journal(const std::string& kind) const;

  /// Starts the recognition server through the start script (or the
  /// interpreter with "-m parlowen.kestrow_server") on `port` and waits until
  /// it listens.
  std::unique_ptr<FakeServer> startKestrowServer(int port, bool throughScript = true,
                                                 const platform::system::EnvironmentMap& extra = {});
  std::unique_ptr<FakeServer> startWhisperServer(int port, const platform::system::EnvironmentMap& extra = {});

  /// Writes the tone words as a WAV file under the root and returns its path.
  std::filesystem::path renderWords(const std::string& name, const std::vector<std::string>& words) const;

  platform::system::ChildProcesses& children() { return *children_; }

 private:
  std::unique_ptr<FakeServer> start(const std::vector<std::string>& command, const std::string& portVariable, int port,
                                    const platform::system::EnvironmentMap& extra, const std::string& logName);

  std::filesystem::path root_;
  std::shared_ptr<platform::system::ChildProcesses> children_;
};

}  // namespace testsupport
