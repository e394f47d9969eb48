// Children of the application and the local server's JSON client, through
// the fake local runtime: real child processes, a real server on a free port.

#include "tests/ParlowenHotkey/RecordingAppDelegate.hpp"
#include "tests/support/runtime/FakeRuntime.hpp"

#include "ParlowenHotkey/KestrowCommands.hpp"
#include "ParlowenHotkey/KestrowRoutes.hpp"
#include "Platform/AppFakes/FakeServices.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/System/ChildProcesses.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <future>
#include <fstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using parlowen::testing::RecordingAppDelegate;
using platform::app::fake::FakeServices;

namespace {

/// A delegate on fakes whose roots are a fake runtime's project and data
/// folders and whose children are real.
struct RuntimeApp {
  // Each instance gets its own fake runtime by name. The environment points the delegate at that
  // runtime's project and data roots, and carries the journal and scenario paths on to the real
  // children through the runtime environment built from these variables.
  explicit RuntimeApp(const std::string& name, testsupport::FakeRuntime::Options options = {})
      : rt(name, options) {
    fakes.environment->set("PARLOWEN_ROOT", rt.projectRoot().string());
    fakes.environment->set("PARLOWEN_APP_DATA_ROOT", (rt.root() / "data").string());
    fakes.environment->set("FAKE_KESTROW_JOURNAL", rt.journalPath().string());
    fakes.environment->set("FAKE_KESTROW_SCENARIO", rt.scenarioPath().string());
    fakes.environment->set("TMPDIR", platform::paths::temporaryDirectory().string());
    fakes.bundle->resources = rt.resources();
  }
  // Swaps the fake child-process service for the system one, so runProcess launches real
  // processes. The given configuration replaces the local service settings. Each call builds a new
  // delegate and replaces the stored one.
  std::shared_ptr<RecordingAppDelegate> make(parlowen::LocalServiceConfiguration config = {}) {
    auto services = fakes.services();
    services.childProcesses = platform::system::makeSystemChildProcesses();
    auto globals = parlowen::makeAppGlobals(services);
    globals.localServices = std::move(config);
    delegate = std::make_shared<RecordingAppDelegate>(services, globals, rt.projectRoot());
    return delegate;
  }
  // rt is declared first, so it is built before the constructor body reads its paths.
  testsupport::FakeRuntime rt;
  FakeServices fakes;
  std::shared_ptr<RecordingAppDelegate> delegate;
};

// ---- Fixed values -----------------------------------------------------------

TEST(LocalServiceConfiguration, HoldsTheServicesFixedPlaces) {
  const parlowen::LocalServiceConfiguration config;
  EXPECT_EQ(config.loopbackHost, "127.0.0.1");
  EXPECT_EQ(config.kestrowPort, 8188);
  EXPECT_EQ(config.whisperPort, 8178);
  EXPECT_EQ(config.procRoot, fs::path("/proc"));
  // The base URL joins the loopback host and the Kestrow port over http.
  EXPECT_EQ(config.kestrowBaseURL(), "http://127.0.0.1:8188");
}

// ---- The environment of every child -------------------------------------------

TEST(RuntimeEnvironment, FromInheritedVariablesBundleContentsProjectFilesAndOverrides) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    Env inherited;
    // Whether the fake bundle holds the sidecar binary, its warm file and the model.
    bool sidecar = true, warm = true, model = true;
    std::vector<std::string> projectFiles;  // created under the project root
    Env overrides;
    Env expected;                     // exactly these values
    std::vector<std::string> absent;  // and none of these names
  };
  // Placeholders for paths known only once a case's runtime exists; they are swapped in by prefix
  // before comparing.
  const std::string P = "<project>", D = "<data>", R = "<resources>";
  // The cases show these rules. Inherited data and log roots are replaced by the delegate's data
  // folder. The project's src goes before an inherited PYTHONPATH, joined by a colon. An inherited
  // PARLOWEN_PYTHON is kept even when empty. Sidecar variables come only with the bundle's
  // sidecar, and the warm file and model only alongside it. The backend "ggml" is set only when
  // the model file exists and no backend or model name is inherited. Overrides are applied last,
  // yet the log root still follows the delegate's data folder.
  const std::vector<Case> cases{
      {"a bare project",
       {{"HOME", "/home/me"}, {"PARLOWEN_APP_DATA_ROOT", "/elsewhere"}, {"PARLOWEN_LOG_ROOT", "/elsewhere/logs"}},
       false, false, false, {}, {},
       {{"HOME", "/home/me"}, {"PYTHONDONTWRITEBYTECODE", "1"}, {"PYTHONNOUSERSITE", "1"},
        {"PARLOWEN_PYTHON", P + "/.venv/bin/python"}, {"PYTHONPATH", P + "/src"},
        {"PARLOWEN_APP_DATA_ROOT", D}, {"PARLOWEN_LOG_ROOT", D + "/logs"},
        {"PARLOWEN_BASE_CONFIG_DIR", P + "/config"}, {"PARLOWEN_USER_CONFIG_DIR", D + "/config"}},
       {"PARLOWEN_ANE_SIDECAR_BIN", "PARLOWEN_ANE_SIDECAR_WARM", "PARLOWEN_ANE_MODEL_BUNDLE", "HF_HOME",
        "PARLOWEN_ORISERVE_BACKEND", "PARLOWEN_WHISPER_MODEL"}},
      {"the bundle's sidecar replaces inherited values",
       {{"PARLOWEN_ANE_SIDECAR_BIN", "/old/quorrin"}, {"PARLOWEN_PYTHON", "/usr/bin/python3"}, {"PYTHONPATH", "/lib/a"}},
       true, true, true, {}, {},
       {{"PARLOWEN_ANE_SIDECAR_BIN", R + "/ane-sidecar/quorrin"}, {"PARLOWEN_ANE_SIDECAR_WARM", R + "/ane-sidecar/warm.wav"},
        {"PARLOWEN_ANE_MODEL_BUNDLE", R + "/ane-model/parakeet-tdt-0.6b-v2"}, {"PARLOWEN_PYTHON", "/usr/bin/python3"},
        {"PYTHONPATH", P + "/src:/lib/a"}},
       {}},
      {"no sidecar: none of its variables, even with the warm file and the model",
       {}, false, true, true, {}, {}, {},
       {"PARLOWEN_ANE_SIDECAR_BIN", "PARLOWEN_ANE_SIDECAR_WARM", "PARLOWEN_ANE_MODEL_BUNDLE"}},
      {"no sidecar leaves inherited ones alone",
       {{"PARLOWEN_ANE_SIDECAR_BIN", "/old/quorrin"}}, false, false, false, {}, {},
       {{"PARLOWEN_ANE_SIDECAR_BIN", "/old/quorrin"}}, {}},
      {"the sidecar alone", {}, true, false, false, {}, {}, {{"PARLOWEN_ANE_SIDECAR_BIN", R + "/ane-sidecar/quorrin"}},
       {"PARLOWEN_ANE_SIDECAR_WARM", "PARLOWEN_ANE_MODEL_BUNDLE"}},
      {"an empty inherited PYTHONPATH and PARLOWEN_PYTHON", {{"PYTHONPATH", ""}, {"PARLOWEN_PYTHON", ""}},
       false, false, false, {}, {}, {{"PYTHONPATH", P + "/src"}, {"PARLOWEN_PYTHON", ""}}, {}},
      {"project files and the oriserve model without an inherited backend",
       {}, false, false, false,
       {"bin/whisper-server", "bin/whisper-cli", "models/ggml-small.bin",
        "models/oriserve-ggml/ggml-oriserve-hinglish-q8_0.bin", "models/hf_home/"},
       {},
       {{"PARLOWEN_WHISPER_SERVER_BINARY", P + "/bin/whisper-server"}, {"PARLOWEN_WHISPER_CPP_BINARY", P + "/bin/whisper-cli"},
        {"PARLOWEN_WHISPER_MODEL", P + "/models/ggml-small.bin"},
        {"PARLOWEN_ORISERVE_GGML_MODEL", P + "/models/oriserve-ggml/ggml-oriserve-hinglish-q8_0.bin"},
        {"PARLOWEN_ORISERVE_BACKEND", "ggml"}, {"HF_HOME", P + "/models/hf_home"}, {"HF_HUB_CACHE", P + "/models/hf_home/hub"}},
       {}},
      {"an inherited backend is kept when the model is found",
       {{"PARLOWEN_ORISERVE_BACKEND", "apex_mlx"}, {"PARLOWEN_WHISPER_MODEL", "/mine.bin"}}, false, false, false,
       {"models/oriserve-ggml/ggml-oriserve-hinglish-q8_0.bin", "models/ggml-small.bin"}, {},
       {{"PARLOWEN_ORISERVE_BACKEND", "apex_mlx"}, {"PARLOWEN_WHISPER_MODEL", "/mine.bin"}}, {}},
      {"an inherited model name leaves the backend alone",
       {{"PARLOWEN_ORISERVE_GGML_MODEL", "/m.bin"}}, false, false, false,
       {"models/oriserve-ggml/ggml-oriserve-hinglish-q8_0.bin"}, {}, {{"PARLOWEN_ORISERVE_GGML_MODEL", "/m.bin"}},
       {"PARLOWEN_ORISERVE_BACKEND"}},
      {"a folder counts where a file is looked for", {}, false, false, false, {"bin/whisper-server/"}, {},
       {{"PARLOWEN_WHISPER_SERVER_BINARY", P + "/bin/whisper-server"}}, {}},
      {"overrides always win",
       {{"PARLOWEN_ORISERVE_BACKEND", "inherited"}}, true, false, false,
       {"models/oriserve-ggml/ggml-oriserve-hinglish-q8_0.bin"},
       {{"PARLOWEN_ORISERVE_BACKEND", "apex_mlx"}, {"PARLOWEN_APP_DATA_ROOT", "/override"},
        {"PARLOWEN_ANE_SIDECAR_BIN", "/override/quorrin"}, {"PYTHONDONTWRITEBYTECODE", "0"}},
       {{"PARLOWEN_ORISERVE_BACKEND", "apex_mlx"}, {"PARLOWEN_APP_DATA_ROOT", "/override"},
        {"PARLOWEN_ANE_SIDECAR_BIN", "/override/quorrin"}, {"PYTHONDONTWRITEBYTECODE", "0"},
        {"PARLOWEN_LOG_ROOT", D + "/logs"}},
       {}},
  };
  // Gives each case a distinct runtime name and so its own folders.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeRuntime::Options options;
    options.bundleSidecar = c.sidecar;
    options.bundleWarmFile = c.warm;
    options.bundleModel = c.model;
    RuntimeApp app("environment-" + std::to_string(n++), options);
    const std::string project = app.rt.projectRoot().string(), data = (app.rt.root() / "data").string(),
                      resources = app.rt.resources().string();
    for (const auto& [k, v] : c.inherited) app.fakes.environment->set(k, v);
    if (c.inherited.contains("PARLOWEN_APP_DATA_ROOT")) {
      // The data root itself comes from the first variable; the children's copy must not.
      app.fakes.environment->set("PARLOWEN_APP_DATA_ROOT", data);
      app.make();
      // From here on, the inherited variable disagrees with the folder the delegate was built
      // with.
      app.fakes.environment->set("PARLOWEN_APP_DATA_ROOT", c.inherited.at("PARLOWEN_APP_DATA_ROOT"));
    } else {
      app.make();
    }
    // Files are created after make, so they are found when runtimeEnvironment is called, not when
    // the delegate is built. A trailing slash makes a folder, which still counts where a file is
    // looked for.
    for (const auto& f : c.projectFiles) {
      const fs::path path = app.rt.projectRoot() / f;
      if (f.back() == '/') {
        fs::create_directories(path);
      } else {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
      }
    }
    const auto env = app.delegate->runtimeEnvironment(c.overrides);
    // Taken by value so v can be rewritten; rfind at position 0 tests for a prefix.
    for (auto [k, v] : c.expected) {
      for (const auto& [mark, real] : {std::pair{P, project}, std::pair{D, data}, std::pair{R, resources}}) {
        if (v.rfind(mark, 0) == 0) v = real + v.substr(mark.size());
      }
      ASSERT_TRUE(env.contains(k)) << k;
      EXPECT_EQ(env.at(k), v) << k;
    }
    for (const auto& k : c.absent) EXPECT_FALSE(env.contains(k)) << k;
  }
}

// ---- Running the runtime's tool -------------------------------------------------

TEST(RunProcess, TheToolRunsInTheProjectRootWithTheRuntimeEnvironment) {
  RuntimeApp app("run-dictate");
  auto delegate = app.make();
  const auto wav = app.rt.renderWords("dictation", {"one", "two", "three"});
  const std::string python = parlowen::kestrow::interpreter(*app.fakes.environment, delegate->projectRoot());
  // With PARLOWEN_PYTHON unset, the interpreter is the project's .venv python, which the fake
  // runtime provides.
  EXPECT_EQ(python, app.rt.python().string());
  // No working folder is given, so the child runs in the project root, as the journal entry shows.
  const auto result = delegate->runProcess(python, parlowen::kestrow::dictateAudioArguments(wav), std::nullopt, {});
  ASSERT_EQ(result.status, 0) << result.stderrText;
  EXPECT_NE(result.stdoutText.find("\"text\":\"one two three\""), std::string::npos) << result.stdoutText;
  const auto entry = app.rt.journal("cli").back();
  // Both sides are made canonical so a symlinked temporary folder still compares equal.
  EXPECT_EQ(fs::canonical(entry["cwd"].get<std::string>()), fs::canonical(app.rt.projectRoot()));
  EXPECT_EQ(entry["env"]["PYTHONDONTWRITEBYTECODE"], "1");
  EXPECT_EQ(entry["env"]["PARLOWEN_ANE_SIDECAR_BIN"], app.rt.sidecar().string());
  EXPECT_EQ(entry["env"]["PARLOWEN_APP_DATA_ROOT"], (app.rt.root() / "data").string());
}

TEST(RunProcess, EveryCommandLineOfTheTableIsOneTheToolAccepts) {
  RuntimeApp app("run-table");
  auto delegate = app.make();
  namespace k = parlowen::kestrow;
  const fs::path a = "/tmp/a.wav", d = "/tmp/d.txt";
  const std::vector<std::vector<std::string>> lines{
      k::dictateAudioArguments(a), k::finalizeAudioArguments(a), k::termPolishAudioArguments(a, d),
      k::hindiPolishAudioArguments(a, d, false), k::hindiPolishAudioArguments(a, d, true),
      k::meetingTranscribeAudioArguments(a, "/tmp/out", "30", "fast"), k::learnPhraseArguments("teh", "the"),
      k::learnFromHistoryArguments("/tmp/history.jsonl")};
  ordered_json scenario = ordered_json::object();
  // Keyed by each line's third argument, the name the fake tool's scenario is looked up by. Two
  // answers per key let the two hindi-polish lines, which share that name, each get one.
  for (const auto& l : lines) scenario[l[2]] = ordered_json::array({{{"stdout", "ok"}}, {{"stdout", "ok"}}});
  app.rt.writeScenario(scenario);
  for (const auto& l : lines) {
    SCOPED_TRACE(l[2]);
    const auto r = delegate->runProcess(app.rt.python().string(), l, std::nullopt, {});
    // Exit 0 with "ok" shows the tool accepted the line.
    EXPECT_EQ(r, (parlowen::ProcessResult{0, "ok", ""}));
  }
  EXPECT_EQ(k::hindiPolishAudioArguments(a, d, true).back(), "--force");
  EXPECT_EQ(k::learnFromHistoryArguments("/h").size(), 13u);
  EXPECT_EQ(k::serverArguments(), (std::vector<std::string>{"-m", "parlowen.kestrow_server"}));
}

TEST(RunProcess, InterpreterChoice) {
  platform::app::MapEnvironment env;
  // Unset gives the project's .venv python; once set, even to "", the value is used as is.
  EXPECT_EQ(parlowen::kestrow::interpreter(env, "/p"), "/p/.venv/bin/python");
  env.set("PARLOWEN_PYTHON", "");
  EXPECT_EQ(parlowen::kestrow::interpreter(env, "/p"), "");
  env.set("PARLOWEN_PYTHON", "/usr/bin/python3");
  EXPECT_EQ(parlowen::kestrow::interpreter(env, "/p"), "/usr/bin/python3");
}

TEST(RunProcess, OutputThatIsNotUtf8IsEmptyLaunchFailuresAndSignals) {
  RuntimeApp app("run-edges");
  auto delegate = app.make();
  app.rt.writeScenario({{"finalize-audio", {{{"exit", 5}, {"stdout", "ok"}, {"invalid_utf8", true}, {"stderr", "warn"}}}}});
  auto r = delegate->runProcess(app.rt.python().string(), parlowen::kestrow::finalizeAudioArguments("/a.wav"),
                                std::nullopt, {});
  // Standard output that is not valid UTF-8 becomes "", while the exit status 5 and stderr are
  // kept.
  EXPECT_EQ(r, (parlowen::ProcessResult{5, "", "warn"}));

  // A launch failure gives status 1 with the missing program named in stderr; a missing working
  // folder does the same.
  r = delegate->runProcess((app.rt.root() / "no-such-python").string(), {"-m", "parlowen.cli"}, std::nullopt, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.stdoutText, "");
  EXPECT_NE(r.stderrText.find("no-such-python"), std::string::npos);
  r = delegate->runProcess("/bin/sh", {"-c", "echo hi"}, app.rt.root() / "missing-folder", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.stderrText.find("missing-folder"), std::string::npos);

  // The override reaches the child, and a death by signal gives the signal number as status, with
  // the output written before it kept.
  r = delegate->runProcess("/bin/sh", {"-c", "echo \"$X\"; kill -TERM $$"}, std::nullopt, {{"X", "override"}});
  EXPECT_EQ(r, (parlowen::ProcessResult{SIGTERM, "override\n", ""}));
}

TEST(RunProcess, AHungToolIsStoppedAtItsTimeLimitAndFails) {
  RuntimeApp app("run-limit");
  app.fakes.environment->set("PARLOWEN_CHILD_PROCESS_TIME_LIMIT_SECONDS", "1");
  auto delegate = app.make();
  EXPECT_EQ(delegate->childProcessTimeLimitSeconds(), 1);
  app.rt.writeScenario({{"term-polish-audio", {{{"stdout", "partial"}, {"hang", true}}}}});
  const auto r = delegate->runProcess(app.rt.python().string(),
                                      parlowen::kestrow::termPolishAudioArguments("/a.wav", "/d.txt"), std::nullopt, {});
  EXPECT_NE(r.status, 0);
  // Output written before the hang is kept.
  EXPECT_EQ(r.stdoutText, "partial");
  EXPECT_NE(r.stderrText.find("did not finish within 1 s"), std::string::npos) << r.stderrText;

  // The limit is read on each call, so unsetting the variable gives the default 600 on the next
  // one.
  app.fakes.environment->unset("PARLOWEN_CHILD_PROCESS_TIME_LIMIT_SECONDS");
  EXPECT_EQ(delegate->childProcessTimeLimitSeconds(), 600);
  EXPECT_EQ(parlowen::kestrow::toolTimeLimitSeconds(600), 600);
  // The results fit max(first, 3 × second + 60): 3 × 100 + 60 = 360 keeps 600, while 3 × 3600 + 60
  // = 10860 replaces it.
  EXPECT_EQ(parlowen::kestrow::toolTimeLimitSeconds(600, 100), 600);
  EXPECT_EQ(parlowen::kestrow::toolTimeLimitSeconds(600, 3600), 3 * 3600 + 60);
}

TEST(RunProcess, QuittingEndsAToolStillRunning) {
  RuntimeApp app("run-quit");
  auto delegate = app.make();
  app.rt.writeScenario({{"finalize-audio", {{{"hang", true}}}}});
  // runProcess blocks, so it runs on another thread while this one quits the delegate.
  auto pending = std::async(std::launch::async, [&] {
    return delegate->runProcess(app.rt.python().string(), parlowen::kestrow::finalizeAudioArguments("/a.wav"),
                                std::nullopt, {});
  });
  // Once the tool has started (its journal line is written), the delegate quits.
  for (int i = 0; i < 2000 && app.rt.journal("cli").empty(); ++i) std::this_thread::sleep_for(5ms);
  delegate->quit();
  // The 30 s bound keeps a child that is never stopped from hanging the test.
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  const auto r = pending.get();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.stderrText.find("quitting"), std::string::npos);
}

// ---- The JSON client ---------------------------------------------------------------

class KestrowClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The free port goes into config before make, because make copies the configuration into the
    // delegate.
    config.kestrowPort = testsupport::freeLocalPort();
    delegate = app.make(config);
  }
  // Tests write their scenario before starting the server.
  void startServer() { server = app.rt.startKestrowServer(config.kestrowPort); }
  std::vector<std::string> eventNames() const {
    std::vector<std::string> out;
    for (const auto& [name, fields] : delegate->events) out.push_back(name);
    return out;
  }
  size_t requestsTo(const std::string& path) const {
    size_t n = 0;
    // Counts journaled requests by path; each match adds 1.
    for (const auto& e : app.rt.journal("request")) n += e["path"] == path;
    return n;
  }

  // The test's name makes each test's runtime folder distinct.
  RuntimeApp app{"client-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
  parlowen::LocalServiceConfiguration config;
  std::shared_ptr<RecordingAppDelegate> delegate;
  std::unique_ptr<testsupport::FakeServer> server;
};

TEST_F(KestrowClient, RepliesFromATable) {
  const std::string path = "/hindi-polish";
  struct Case {
    std::string name;
    ordered_json answer;
    std::optional<ordered_json> reply;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {"an object", {{"body", {{"text", "hi"}, {"seconds", 1.5}}}}, ordered_json{{"text", "hi"}, {"seconds", 1.5}}, {}},
      {"an empty error text", {{"body", {{"error", ""}, {"text", "a"}}}}, ordered_json{{"error", ""}, {"text", "a"}}, {}},
      {"a number as error", {{"body", {{"error", 5}}}}, ordered_json{{"error", 5}}, {}},
      {"an error text", {{"body", {{"error", "model busy"}, {"text", "a"}}}}, {}, "model busy"},
      {"status 500 with a body", {{"status", 500}, {"body", {{"text", "a"}}}}, {}, "Kestrow returned HTTP 500."},
      {"status 404", {{"status", 404}}, {}, "Kestrow returned HTTP 404."},
      {"a list", {{"raw_body", "[1,2]"}}, {}, "Kestrow returned invalid JSON."},
      {"not JSON", {{"raw_body", "hello"}}, {}, "Kestrow returned invalid JSON."},
      {"no body", {{"raw_body", ""}}, {}, "Kestrow returned invalid JSON."},
      {"invalid UTF-8", {{"invalid_utf8", true}}, {}, "Kestrow returned invalid JSON."},
  };
  ordered_json queue = ordered_json::array();
  // One queue for one path: each post takes the next answer, so the posts below must run in the
  // cases' order.
  for (const auto& c : cases) queue.push_back(c.answer);
  app.rt.writeScenario({{path, queue}});
  startServer();
  // The table's rules: an object reply is returned even with an empty or non-string error. A
  // non-empty error text replaces the reply. Any failing status gives the HTTP message whatever
  // the body. A list, non-JSON, an empty body or invalid UTF-8 gives the invalid JSON error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = delegate->postKestrowJSON(path, ordered_json{{"audio_path", "/a.wav"}, {"force", true}}, 2);
    if (c.reply) {
      ASSERT_TRUE(r.reply) << r.error.value_or("");
      EXPECT_EQ(*r.reply, *c.reply);
      EXPECT_FALSE(r.error);
    } else {
      EXPECT_FALSE(r.reply);
      EXPECT_EQ(r.error, c.error);
    }
  }
  // No events and one request per case: none of these errors counts as a timeout, so nothing is
  // retried.
  EXPECT_TRUE(delegate->events.empty());
  EXPECT_EQ(requestsTo(path), cases.size());
  // The request: a JSON object, as given.
  const auto sent = app.rt.journal("request").front();
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["body"], (ordered_json{{"audio_path", "/a.wav"}, {"force", true}}));
}

TEST_F(KestrowClient, ARefusedConnectionIsNotRetried) {
  // Nothing listens on the configured port.
  const auto r = delegate->postKestrowJSON("/hindi-risk", ordered_json::object(), 1);
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.reply);
  // -1004 marks the refused connection; isTransientTimeout is false for it, so there is no retry
  // and no event.
  EXPECT_NE(r.error->find("-1004"), std::string::npos) << *r.error;
  EXPECT_FALSE(parlowen::AppDelegate::isTransientTimeout(*r.error));
  EXPECT_TRUE(delegate->events.empty());
}

TEST_F(KestrowClient, ADroppedConnectionIsATransportErrorWithoutRetry) {
  app.rt.writeScenario({{"/hindi-risk", {{{"drop", true}}}}});
  startServer();
  const auto r = delegate->postKestrowJSON("/hindi-risk", ordered_json::object(), 2);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("URLError("), std::string::npos) << *r.error;
  EXPECT_TRUE(delegate->events.empty());
  // A dropped connection yields a URLError text, not a timeout, so only one request is made.
  EXPECT_EQ(requestsTo("/hindi-risk"), 1u);
}

TEST_F(KestrowClient, ATimeOutThenASuccessReturnsTheSecondReply) {
  // The first answer comes 3 s late, past the 0.5 s deadline. The first try therefore times out
  // and logs a retry event, and the second answer is returned with a recovery event.
  app.rt.writeScenario({{"/english-stream/finish",
                         {{{"delay", 3}, {"body", {{"text", "late"}}}}, {{"body", {{"text", "second"}}}}}}});
  startServer();
  const auto r = delegate->postKestrowJSON("/english-stream/finish", ordered_json{{"run_id", "r1"}}, 0.5);
  ASSERT_TRUE(r.reply) << r.error.value_or("");
  EXPECT_EQ((*r.reply)["text"], "second");
  ASSERT_EQ(delegate->events.size(), 2u);
  EXPECT_EQ(delegate->events[0].first, "kestrow_timeout_retry");
  EXPECT_EQ(delegate->events[0].second,
            (parlowen::EventFields{{"path", std::string("/english-stream/finish")},
                                   {"first_error", std::string("Kestrow request timed out: /english-stream/finish")}}));
  EXPECT_EQ(delegate->events[1].first, "kestrow_timeout_retry_recovered");
  EXPECT_EQ(delegate->events[1].second, (parlowen::EventFields{{"path", std::string("/english-stream/finish")}}));
}

TEST_F(KestrowClient, ASilentServerTimesOutTwiceTheSecondTimeWithTheLongerDeadline) {
  app.rt.writeScenario({{"/english-stream/start", {{{"hang", true}}, {{"hang", true}}}}});
  startServer();
  const auto start = std::chrono::steady_clock::now();
  const auto r = delegate->postKestrowJSON("/english-stream/start", ordered_json{{"run_id", "r"}}, 0.2);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.error, "Kestrow request timed out: /english-stream/start");
  // Both tries hang: one retry event, no recovery, two requests, and the timeout text as the
  // error.
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"kestrow_timeout_retry"}));
  EXPECT_EQ(requestsTo("/english-stream/start"), 2u);
  // Deadlines: 0.2 + 0.5 s, then max(0.4, 4.2) + 0.5 s; never less.
  EXPECT_GE(elapsed, 0.7 + 4.7 - 0.05);
}

TEST_F(KestrowClient, TheOnceVariantNeverRetries) {
  app.rt.writeScenario({{"/english-stream/partial", {{{"hang", true}}}}});
  startServer();
  const auto r = delegate->postKestrowJSONOnce("/english-stream/partial", ordered_json{{"run_id", "r"}}, 0.2);
  EXPECT_EQ(r.error, "Kestrow request timed out: /english-stream/partial");
  EXPECT_TRUE(delegate->events.empty());
  // One request and no events even though the single try timed out.
  EXPECT_EQ(requestsTo("/english-stream/partial"), 1u);
}

TEST_F(KestrowClient, TheFirstErrorIsCutTo120Characters) {
  const std::string longError = "Timeout while waiting: " + std::string(300, 'x');
  // The error text holds "Timeout", which counts as transient in any case, so the reply is retried
  // and the second answer succeeds.
  app.rt.writeScenario({{"/process-second-pass", {{{"body", {{"error", longError}}}}, {{"body", {{"text", "ok"}}}}}}});
  startServer();
  const auto r = delegate->postKestrowJSON("/process-second-pass", ordered_json::object(), 1);
  ASSERT_TRUE(r.reply);
  ASSERT_FALSE(delegate->events.empty());
  // first_error keeps only the first 120 characters of the first error.
  EXPECT_EQ(std::get<std::string>(delegate->events[0].second.at("first_error")), longError.substr(0, 120));
}

TEST_F(KestrowClient, APathThatMakesNoURLIsRefused) {
  for (const std::string path : {"bad", ":x", "/a b"}) {
    // A path without a leading slash, one with a colon, or one with a space makes no URL; the
    // refusal comes before any request and logs no event.
    EXPECT_EQ(delegate->postKestrowJSONOnce(path, ordered_json::object(), 1).error, "Invalid Kestrow URL: " + path);
  }
  EXPECT_TRUE(delegate->events.empty());
}

TEST_F(KestrowClient, TextThatIsNotUtf8CannotBeSentAndNothingGoesOut) {
  startServer();
  // Two bytes that are not valid UTF-8, so encoding fails before anything is sent.
  const auto r = delegate->postKestrowJSON("/learn-edit", ordered_json{{"pasted", std::string("\xff\xfe", 2)}}, 1);
  EXPECT_EQ(r.error, "Could not encode Kestrow request JSON.");
  EXPECT_EQ(requestsTo("/learn-edit"), 0u);
}

TEST_F(KestrowClient, OwnListenersAreTalkedToAndAnotherUsersGetNothing) {
  startServer();
  // The real process table: the fake server is ours.
  EXPECT_FALSE(delegate->loopbackListenerRefusal(config.kestrowPort));
  ASSERT_TRUE(delegate->postKestrowJSON("/learn-edit", ordered_json{{"pasted", "a"}, {"edited", "b"}}, 2).reply);

  // A crafted table in which another user listens on the port.
  const auto proc = platform::paths::temporaryDirectory() / "crafted-proc";
  fs::create_directories(proc / "net");
  char port[8];
  std::snprintf(port, sizeof port, "%04X", config.kestrowPort);
  const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // One row in /proc/net/tcp layout for the configured port, written as four uppercase hex digits,
  // with its uid column one above the effective uid.
  std::ofstream(proc / "net" / "tcp") << header << "   0: 0100007F:" << port
                                      << " 00000000:0000 0A 00000000:00000000 00:00000000 00000000  " << ::geteuid() + 1
                                      << "        0 4242 1 0000000000000000 100 0 0 10 0\n";
  // tcp6 gets only the header, so the crafted row is the only listener found.
  std::ofstream(proc / "net" / "tcp6") << header;
  config.procRoot = proc;
  // A new delegate whose procRoot is the crafted table.
  auto guarded = app.make(config);
  const std::string refusal = "Kestrow listener on port " + std::to_string(config.kestrowPort) + " belongs to another user.";
  EXPECT_EQ(guarded->loopbackListenerRefusal(config.kestrowPort), refusal);
  const size_t before = requestsTo("/learn-edit");
  const auto r = guarded->postKestrowJSON("/learn-edit", ordered_json{{"pasted", "a"}, {"edited", "b"}}, 2);
  EXPECT_EQ(r.error, refusal);
  EXPECT_FALSE(parlowen::AppDelegate::isTransientTimeout(refusal));
  EXPECT_TRUE(guarded->events.empty());
  // The refusal comes before any request, so the server's count is unchanged.
  EXPECT_EQ(requestsTo("/learn-edit"), before);
}

TEST(KestrowClientRules, TransientTimeOuts) {
  const std::pair<std::string, bool> cases[] = {
      {"Kestrow request timed out: /x", true},
      {"URLError(-1001, \"http://127.0.0.1:8188/x\", \"The request timed out.\")", true},
      {"error -1001", true},
      {"Read TIMEOUT", true},
      {"Kestrow returned HTTP 504.", false},
      {"Kestrow returned invalid JSON.", false},
      {"URLError(-1004, \"http://127.0.0.1:8188/x\", \"Could not connect to the server.\")", false},
      {"", false},
  };
  // The cases fit this rule: a text is transient when it holds "timed out", "-1001" or "timeout"
  // in any case. HTTP 504, invalid JSON, a refused connection and empty text are not.
  for (const auto& [text, transient] : cases) EXPECT_EQ(parlowen::AppDelegate::isTransientTimeout(text), transient) << text;
}

TEST(KestrowClientRules, RouteIndex) {
  namespace r = parlowen::kestrowroutes;
  EXPECT_STREQ(r::englishStreamFinish, "/english-stream/finish");
  EXPECT_STREQ(r::hindiStreamFinish, "/hindi-stream/finish");
  EXPECT_STREQ(r::processSecondPass, "/process-second-pass");
  // Timeout constants are in seconds.
  EXPECT_EQ(r::englishStreamPartialTimeout, 0.5);
  EXPECT_EQ(r::englishStreamWarmEagerTimeout, 90);
  EXPECT_EQ(r::processSecondPassDefaultTimeout, 5.5);
  EXPECT_EQ(r::hindiPolishDefaultTimeout, 4.2);
}

}  // namespace
