// The key-up and the recognition routes: the too-short hold, the English
// stream, the local server and the command-line tool, against the fake local
// runtime (its server on a free port, its tool as the interpreter) with real
// children; waits in virtual time.

#include "RecorderFixtures.hpp"
#include "RecordingAppDelegate.hpp"
#include "tests/support/runtime/FakeRuntime.hpp"

#include "ParlowenHotkey/AppEntry.hpp"
#include "ParlowenHotkey/HistoryEntry.hpp"
#include "Platform/AppFakes/FakeServices.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/System/ChildProcesses.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace stoprouting_tests {

namespace fs = std::filesystem;
using namespace parlowen;
using nlohmann::ordered_json;
using platform::app::fake::FakeServices;
using platform::app::fake::WorkerMode;

/// The recording double with the stop and the routes given their real
/// bodies; the English stream scripted when a result is set; the readiness
/// checks recorded only (the test decides whether a server runs); HUD texts
/// and a trace of what the routes did kept.
class RoutingDelegate : public parlowen::testing::RecordingAppDelegate {
 public:
  using RecordingAppDelegate::RecordingAppDelegate;

  // When set, englishStreamTranscribe returns this instead of running the real stream, so a test
  // can script an accepted, rejected, failed or empty stream result.
  std::optional<PassResult> streamResult;
  // Names in call order: "english_stream" for each stream attempt, "native_ready" or
  // "whisper_ready" for readiness checks, and then every native event name. Tests compare the
  // whole sequence to show which routes ran and in what order.
  std::vector<std::string> trace;
  struct HUDShown {
    std::string title, subtitle, state;
    std::optional<double> autoHide;
  };
  // One entry per showHUD call, holding only the fields the tests check. Key-up tests clear it
  // just before the stop so that earlier recording HUDs are not counted.
  std::vector<HUDShown> huds;

  // Returns the fields of every recorded event with this name, in order. Tests use `.at(0)` or a
  // size check because an event may be missing or repeated.
  std::vector<EventFields> named(const std::string& name) const {
    std::vector<EventFields> out;
    for (const auto& [event, fields] : events) {
      if (event == name) out.push_back(fields);
    }
    return out;
  }
  // Counts calls with this name in the base double's call log. Comparing a bool with a string adds
  // 1 for each match.
  size_t callCount(const std::string& name) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.name == name;
    return n;
  }

  // Records the attempt before deciding anything. With no scripted result it falls through to the
  // AppDelegate body, skipping any override in RecordingAppDelegate.
  PassResult englishStreamTranscribe(const ActiveRun& run, const fs::path& chunkDirectory) override {
    trace.push_back("english_stream");
    if (streamResult) return *streamResult;
    return AppDelegate::englishStreamTranscribe(run, chunkDirectory);
  }
  // Readiness is only traced and never checked or started here. Whether the local server answers
  // depends only on whether the test called startServer.
  void ensureNativeASRServerReady(const platform::net::Url&, const std::optional<std::string>&) override {
    trace.push_back("native_ready");
  }
  void ensureWhisperSidecarReady(const platform::net::Url&, const std::optional<std::string>&) override {
    trace.push_back("whisper_ready");
  }
  // Keeps the base double's event record and adds the name to the trace, so events interleave with
  // the stream and readiness entries in one ordered list.
  void appendNativeEvent(const std::string& event, const EventFields& fields) override {
    RecordingAppDelegate::appendNativeEvent(event, fields);
    trace.push_back(event);
  }
  // Calls the AppDelegate body directly, skipping any override in RecordingAppDelegate, so the
  // real key-up logic runs.
  void stopDictationAndTranscribe() override { AppDelegate::stopDictationAndTranscribe(); }
  // Captures the HUD and then still shows it through AppDelegate, so the app's own HUD handling
  // runs as usual.
  void showHUD(const std::string& title, const std::string& subtitle, const std::string& state, const Color& accent,
               std::optional<double> level, std::optional<double> autoHide, std::optional<std::string> copyText,
               std::optional<std::string> undoText, std::optional<int32_t> undoTargetPID,
               const std::string& undoTargetBundleID) override {
    huds.push_back(HUDShown{title, subtitle, state, autoHide});
    AppDelegate::showHUD(title, subtitle, state, accent, level, autoHide, copyText, undoText, undoTargetPID,
                         undoTargetBundleID);
  }
};

std::string fieldText(const EventFields& f, const std::string& key) {
  const auto it = f.find(key);
  return it != f.end() && std::holds_alternative<std::string>(it->second) ? std::get<std::string>(it->second) : "<none>";
}
// Empty when the key is absent or holds another alternative. A double-valued field does not match,
// even if it is whole.
std::optional<int64_t> fieldWhole(const EventFields& f, const std::string& key) {
  const auto it = f.find(key);
  if (it == f.end() || !std::holds_alternative<int64_t>(it->second)) return std::nullopt;
  return std::get<int64_t>(it->second);
}
std::optional<bool> fieldFlag(const EventFields& f, const std::string& key) {
  const auto it = f.find(key);
  if (it == f.end() || !std::holds_alternative<bool>(it->second)) return std::nullopt;
  return std::get<bool>(it->second);
}

/// 16 kHz mono: a quiet 440 Hz tone (clearly not silence) of `seconds`.
void writeToneClip(const fs::path& file, double seconds) {
  std::vector<float> samples(static_cast<size_t>(seconds * 16000));
  // Amplitude 0.2 stays well below full scale. At 16000 samples per second the default 2 s run
  // gives 32000 samples.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000);
  fs::create_directories(file.parent_path());
  fixtures::parakeet::writeWav(file, samples);
}

// Builds a stream payload stamped with the english_stream route and engine. Only a rejected
// payload carries the quality flag english_stream_complete=false, which is what marks it
// incomplete.
DictationPayload streamPayload(const std::string& text, bool accepted) {
  DictationPayload p;
  p.rawText = text;
  p.text = text;
  p.engine = "kestrow.english-stream";
  p.processor = "english-stream";
  p.route = "english_stream";
  p.safeUpdate = true;
  p.seconds = 0.25;
  if (!accepted) p.quality["english_stream_complete"] = false;
  return p;
}

class Routing : public ::testing::Test {
 protected:
  explicit Routing(WorkerMode workers = WorkerMode::immediate) : fakes(workers) {}

  void SetUp() override {
    // Each test picks its own ports, and the loop repeats until the whisper port differs from the
    // server port, so the two fake services never collide.
    config.kestrowPort = testsupport::freeLocalPort();
    do config.whisperPort = testsupport::freeLocalPort();
    while (config.whisperPort == config.kestrowPort);
    // Points the app's roots, home, temp folder and the fake services' journal, scenario and ports
    // into this test's fake runtime, so children started by the app write to the journal the test
    // reads.
    auto& env = *fakes.environment;
    env.set("PARLOWEN_ROOT", rt.projectRoot().string());
    env.set("PARLOWEN_APP_DATA_ROOT", dataRoot().string());
    env.set("HOME", (rt.root() / "home").string());
    env.set("FAKE_KESTROW_JOURNAL", rt.journalPath().string());
    env.set("FAKE_KESTROW_SCENARIO", rt.scenarioPath().string());
    env.set("FAKE_KESTROW_PORT", std::to_string(config.kestrowPort));
    env.set("FAKE_WHISPER_PORT", std::to_string(config.whisperPort));
    env.set("TMPDIR", platform::paths::temporaryDirectory().string());
    fakes.bundle->resources = rt.resources();
    fakes.sounds->available = {"Tink", "Glass"};
    make();
  }
  // Builds a fresh delegate from the current fakes and config. Tests call it again after changing
  // the environment, scenario or procRoot, so each case starts with an empty trace, empty HUD list
  // and empty event record.
  void make() {
    auto services = fakes.services();
    // Child processes are real, not faked, so the tool and server paths start actual children
    // against the fake runtime.
    services.childProcesses = platform::system::makeSystemChildProcesses();
    auto globals = makeAppGlobals(services);
    globals.localServices = config;
    d = std::make_shared<RoutingDelegate>(services, globals, rt.projectRoot());
  }
  fs::path dataRoot() const { return rt.root() / "data"; }
  void startServer() { server = rt.startKestrowServer(config.kestrowPort); }

  /// A run whose clip is `clip` (or a tone of `seconds`) with `chunks` chunk files.
  ActiveRun run(const std::string& id, std::optional<int> chunks, double seconds = 2) const {
    // For example, id "accepted" with 3 chunks writes data/audio/accepted.wav plus
    // data/logs/stream_chunks/accepted/chunk-001.wav through chunk-003.wav, each 0.1 s long. A
    // std::nullopt chunk count leaves streamChunkDirectory unset.
    ActiveRun r;
    r.runID = id;
    r.audioURL = dataRoot() / "audio" / (id + ".wav");
    writeToneClip(r.audioURL, seconds);
    if (chunks) {
      r.streamChunkDirectory = dataRoot() / "logs" / "stream_chunks" / id;
      fs::create_directories(*r.streamChunkDirectory);
      for (int i = 1; i <= *chunks; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "chunk-%03d.wav", i);
        writeToneClip(*r.streamChunkDirectory / name, 0.1);
      }
    }
    // The start is taken from the virtual clock, so a time a test derives from the same clock
    // compares exactly.
    r.startedAt = fakes.loop->clock().now();
    return r;
  }
  // Counts "request" journal entries whose path matches, meaning HTTP calls the fake server
  // received. It stays 0 when no server was started.
  size_t requests(const std::string& path) const {
    size_t n = 0;
    for (const auto& e : rt.journal("request")) n += e["path"] == path;
    return n;
  }
  // Each run of the fake tool adds one "cli" journal entry. The journal lives in rt, which
  // outlives make(), so counts accumulate across cases in a test.
  size_t toolRuns() const { return rt.journal("cli").size(); }
  // A missing history file leaves the stream failed and yields no rows. Blank lines are skipped,
  // and every other line must be valid JSON or parse throws.
  std::vector<ordered_json> historyRows() const {
    std::vector<ordered_json> rows;
    std::ifstream in(dataRoot() / "logs" / "history.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) rows.push_back(ordered_json::parse(line));
    }
    return rows;
  }

  // The runtime root is named after the current test, so tests do not share journals, scenarios or
  // data folders.
  testsupport::FakeRuntime rt{"routing-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
  FakeServices fakes;
  LocalServiceConfiguration config;
  std::shared_ptr<RoutingDelegate> d;
  std::unique_ptr<testsupport::FakeServer> server;
};

// ---- Routes -------------------------------------------------------------------------

TEST_F(Routing, AnAcceptedStreamPayloadIsTheResultWithItsOwnTimesAndNothingElseIsCalled) {
  startServer();
  const ActiveRun r = run("accepted", 3);
  // The scripted stream times lie 7 s in the past and span 1.5 s, so they cannot be mistaken for
  // times taken during transcribe.
  const auto streamStart = fakes.loop->clock().now() - std::chrono::seconds(7);
  const auto streamEnd = streamStart + std::chrono::milliseconds(1500);
  d->streamResult = PassResult{streamPayload("one two three", true), std::nullopt, streamStart, streamEnd};
  const PassResult result = d->transcribe(r);
  ASSERT_TRUE(result.payload);
  EXPECT_EQ(result.payload->text, "one two three");
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.startedAt, streamStart);
  EXPECT_EQ(result.endedAt, streamEnd);
  // An accepted stream ends the route: no server inference request and no tool run.
  EXPECT_EQ(requests("/inference"), 0u);
  EXPECT_EQ(toolRuns(), 0u);
  EXPECT_EQ(d->trace, (std::vector<std::string>{"english_stream", "english_stream_transcribed"}));
  const auto done = d->named("english_stream_transcribed").at(0);
  EXPECT_EQ(fieldWhole(done, "stream_chunk_count"), 3);
  EXPECT_EQ(fieldText(done, "route"), "english_stream");
  EXPECT_EQ(fieldText(done, "run_id"), "accepted");
}

TEST_F(Routing, ARejectedStreamPayloadOnALongClipWithManyChunksIsKeptWithTheAudioMetrics) {
  startServer();
  const ActiveRun r = run("long", 10, 60);
  std::string forty;
  // Builds "word word … word" with 40 words, separated by single spaces.
  for (int i = 0; i < 40; ++i) forty += (i ? " word" : "word");
  const auto t0 = fakes.loop->clock().now();
  d->streamResult = PassResult{streamPayload(forty, false), std::nullopt, t0, t0 + std::chrono::seconds(2)};
  const PassResult result = d->transcribe(r);
  ASSERT_TRUE(result.payload);
  EXPECT_EQ(result.payload->text, forty);
  // A rejected stream still returns its text as the payload, with an error attached, and quality
  // gains the audio metrics of the 60 s clip.
  EXPECT_EQ(result.error, d->globals().appName + " English stream incomplete.");
  EXPECT_EQ(result.startedAt, t0);
  for (const char* key : {"audio_duration_seconds", "audio_peak", "audio_silent_window_ratio"}) {
    EXPECT_TRUE(result.payload->quality.contains(key)) << key;
  }
  EXPECT_EQ(requests("/inference"), 0u);
  EXPECT_EQ(toolRuns(), 0u);
  // The fallback event reports full-file fallback as not allowed, which is why neither the server
  // nor the tool is called.
  const auto fallback = d->named("english_stream_fallback_full_file").at(0);
  EXPECT_EQ(fieldWhole(fallback, "stream_word_count"), 40);
  EXPECT_EQ(fieldWhole(fallback, "stream_chunk_count"), 10);
  EXPECT_EQ(fieldFlag(fallback, "base_full_file_fallback_allowed"), false);
  EXPECT_EQ(fieldFlag(fallback, "full_file_fallback_allowed"), false);
  EXPECT_EQ(fieldFlag(fallback, "stream_degenerate"), false);
  EXPECT_EQ(fieldText(fallback, "error"), "");
  EXPECT_TRUE(fallback.contains("audio_peak"));
}

TEST_F(Routing, AfterATriedStreamAServerFailureEndsWithTheStreamsTextAndNoTool) {
  struct Case {
    std::string name;
    std::optional<PassResult> stream;  // none: no chunk folder, so the stream is not tried
    std::optional<std::string> error;  // none: the tool ran
  };
  // Expected outcome per case: a stream error keeps its own text, a missing payload gets the
  // generic stream text, and an empty payload reports its fallbackReason.
  const auto t0 = fakes.loop->clock().now();
  DictationPayload empty = streamPayload("", false);
  empty.fallbackReason = "stream_empty";
  const std::vector<Case> cases{
      {"stream error", PassResult{std::nullopt, "stream broke", t0, t0}, "stream broke"},
      {"no payload, no error", PassResult{std::nullopt, std::nullopt, t0, t0},
       d->globals().appName + " English stream produced no usable text."},
      {"empty payload", PassResult{empty, std::nullopt, t0, t0}, "stream_empty"},
      {"no chunk folder", std::nullopt, std::nullopt},
  };
  startServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every /inference call answers 500 in every case, so the server route always fails and the
    // test observes what follows that failure.
    rt.writeScenario({{"/inference", {{{"status", 500}, {"body", {{"error", "model crashed"}}}}}}});
    // Rebuilt after the scenario is written so that trace, events and the scripted stream start
    // fresh for each case.
    make();
    d->streamResult = c.stream;
    const size_t toolsBefore = toolRuns();
    // The id suffix is the case's index (0 to 3), taken from the element's address, so each case
    // writes its own clip. Only cases with a stream get a one-chunk folder.
    const ActiveRun r = run("failed-" + std::to_string(&c - cases.data()), c.stream ? std::optional<int>(1) : std::nullopt);
    const auto before = fakes.loop->clock().now();
    const PassResult result = d->transcribe(r);
    const auto inference = d->named("native_asr_server_inference_error");
    ASSERT_EQ(inference.size(), 1u);
    EXPECT_EQ(fieldFlag(inference[0], "retry"), false);
    EXPECT_NE(fieldText(inference[0], "error").find("500"), std::string::npos) << fieldText(inference[0], "error");
    EXPECT_EQ(fieldText(d->named("native_whisper_server_fallback").at(0), "error"), fieldText(inference[0], "error"));
    // When the stream was tried, the server failure ends the route with the stream's error and no
    // payload, and startedAt is the route's start rather than the scripted stream time.
    if (c.error) {
      EXPECT_FALSE(result.payload);
      EXPECT_EQ(result.error, c.error);
      EXPECT_EQ(toolRuns(), toolsBefore);
      EXPECT_EQ(result.startedAt, before) << "the route's start, before the stream";
    } else {
      // Without a chunk folder the stream is skipped, so the first trace entry is the server
      // readiness check and the tool runs once.
      EXPECT_EQ(toolRuns(), toolsBefore + 1);
      EXPECT_EQ(d->trace.front(), "native_ready") << "no stream without a chunk folder";
    }
  }
}

TEST_F(Routing, OnAnotherPortOnlyTheWhisperReadinessAndTheFallbackComeBeforeTheTool) {
  // Pointing the whisper server URL at the whisper port, with no server started on the kestrow
  // port, makes the route take the whisper path.
  fakes.environment->set("PARLOWEN_WHISPER_CPP_SERVER_URL",
                         "http://127.0.0.1:" + std::to_string(config.whisperPort) + "/inference");
  // A chunk folder and the stream switch on: the stream is still not tried.
  const ActiveRun r = run("whisper", 2);
  const std::vector<std::string> words{"one", "two", "yes"};
  // Overwrites the tone written by run() with rendered speech, so the tool's transcript can be
  // checked word for word.
  fixtures::parakeet::writeWav(r.audioURL, fixtures::parakeet::renderWords(words));
  const PassResult result = d->transcribe(r);
  // Only whisper readiness and the fallback event appear, so neither the stream nor native
  // readiness ran, even though chunks exist.
  EXPECT_EQ(d->trace, (std::vector<std::string>{"whisper_ready", "native_whisper_server_fallback"}));
  ASSERT_EQ(toolRuns(), 1u);
  // The tool is started as dictate-audio on the clip with JSON output and no cleanup, from the
  // project root.
  EXPECT_EQ(rt.journal("cli")[0]["argv"],
            ordered_json({"dictate-audio", r.audioURL.string(), "--json", "--no-cleanup", "--skip-process-fallback"}));
  EXPECT_EQ(rt.journal("cli")[0]["cwd"], rt.projectRoot().string());
  ASSERT_TRUE(result.payload) << result.error.value_or("");
  EXPECT_EQ(result.payload->text, "one two yes");
  EXPECT_FALSE(result.error);
}

TEST_F(Routing, TheToolsExitStatusAndOutputsMapToTheErrorTexts) {
  struct Case {
    std::string name;
    ordered_json answer;
    std::optional<std::string> text;
    std::optional<std::string> error;
  };
  // Exit 1 yields standard error, or standard output when standard error is empty. Exit 0 yields
  // the text of the JSON on the output, and a blank or missing text becomes the "produced no text"
  // error.
  const std::vector<Case> cases{
      {"exit 1 with standard error", {{"exit", 1}, {"stdout", "partial"}, {"stderr", "model missing"}}, std::nullopt,
       "model missing"},
      {"exit 1, empty standard error", {{"exit", 1}, {"stdout", "only stdout"}}, std::nullopt, "only stdout"},
      {"exit 0, blank text", {{"exit", 0}, {"stdout", "log\n{\"text\": \"  \\n \"}\n"}}, std::nullopt,
       d->globals().appName + " produced no text."},
      {"exit 0, no JSON", {{"exit", 0}, {"stdout", "nothing here"}}, std::nullopt, d->globals().appName + " produced no text."},
      {"exit 0, a text", {{"exit", 0}, {"stdout", "{\"text\": \"hello there\", \"route\": \"cli\"}"}}, "hello there",
       std::nullopt},
  };
  // With the server switch off every dictation goes straight to the tool.
  fakes.environment->set("PARLOWEN_HOTKEY_NATIVE_WHISPER_SERVER", "0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tool's answer is scripted before make(), so each fresh delegate's child sees this case's
    // scenario.
    rt.writeScenario({{"dictate-audio", {c.answer}}});
    make();
    const auto before = fakes.loop->clock().now();
    const PassResult result = d->transcribe(run("tool", 2));
    EXPECT_EQ(result.payload ? std::optional<std::string>(result.payload->text) : std::nullopt, c.text);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.startedAt, before);
    EXPECT_TRUE(d->trace.empty()) << "no stream, no server";
  }
  // One tool run per case: five in total, since the journal persists across make().
  EXPECT_EQ(toolRuns(), cases.size());
}

TEST_F(Routing, AnotherUsersListenerGetsNothingAndTheRouteGoesOnAsAfterAServerError) {
  startServer();
  const auto proc = rt.root() / "crafted-proc";
  // The fd of this pid in the crafted tree links to the socket inode listed below for the server
  // port.
  const pid_t ghost = 4194002;
  fs::create_directories(proc / "net");
  fs::create_directories(proc / std::to_string(ghost) / "fd");
  char port[8];
  // The tcp table lists ports as four uppercase hex digits, so the server port is written the same
  // way to match the listener entry.
  std::snprintf(port, sizeof port, "%04X", config.kestrowPort);
  const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // The uid column is the test's effective uid plus one, so the listener appears to belong to a
  // different user.
  std::ofstream(proc / "net" / "tcp") << header << "   0: 0100007F:" << port
                                      << " 00000000:0000 0A 00000000:00000000 00:00000000 00000000  " << ::geteuid() + 1
                                      << "        0 4545 1 0000000000000000 100 0 0 10 0\n";
  std::ofstream(proc / "net" / "tcp6") << header;
  fs::create_symlink("socket:[4545]", proc / std::to_string(ghost) / "fd" / "3");
  // Reading sockets from the crafted tree instead of the real one makes the ownership check see
  // the foreign listener.
  config.procRoot = proc;
  make();
  const PassResult result = d->transcribe(run("foreign", std::nullopt));
  // No request reaches the running server: the ownership check stops the route before any
  // inference call, and it falls back to the tool as it would after a server error.
  EXPECT_EQ(requests("/inference"), 0u);
  const auto fallback = d->named("native_whisper_server_fallback");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_NE(fieldText(fallback[0], "error").find("belongs to another user"), std::string::npos);
  EXPECT_EQ(toolRuns(), 1u);
  // Either outcome is accepted, because the tool's answer is not scripted in this test.
  EXPECT_TRUE(result.payload || result.error);
}

// ---- The key-up -----------------------------------------------------------------------

class KeyUp : public Routing {
 protected:
  /// A dictation recording from the fake capture (the tone words), held
  /// for `seconds` of virtual time.
  void recordFor(double seconds, const std::vector<std::string>& words = {"one", "two", "three", "yes"}) {
    // Scripts the fake capture with the rendered words, grants microphone and accessibility so
    // startDictation can proceed, then starts the run.
    const auto source = recorder_fixtures::wordSource(words, rt.root());
    fakes.capture->setScript(source.script);
    fakes.capture->fakeMicrophone().setStatus(platform::audio::MicrophoneAuthorization::authorized);
    fakes.desktop->accessibility().trusted = true;
    d->startDictation();
    // These are fatal assertions inside a helper, so a failure returns from recordFor only.
    ASSERT_TRUE(d->pipeline.activeRun);
    ASSERT_TRUE(d->pipeline.streamingRecorder);
    started = *d->pipeline.activeRun;
    // Delivers all scripted audio first and then advances virtual time, so the hold lasts
    // `seconds` whatever the audio length.
    fakes.capture->shared()->deliverAll();
    fakes.loop->advance(platform::app::Seconds(seconds));
  }
  ActiveRun started;
};

TEST_F(KeyUp, AHoldBelowTheMinimumIsTooShortAndNothingIsRecognised) {
  struct Case {
    std::optional<std::string> minimum;
    double held;
    bool tooShort;
  };
  // The default minimum is above 0.3 s, because 0.3 s is too short under it. A set minimum applies
  // only when the whole value parses as a number, and a 0 minimum lets even a zero-length hold
  // through.
  const std::vector<Case> cases{
      {std::nullopt, 0.3, true},
      {"0.2", 0.3, false},
      {" 0.2", 0.3, true},  // not wholly a number: the default
      {"0", 0.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minimum.value_or("default"));
    fakes.environment->set("PARLOWEN_HOTKEY_NATIVE_WHISPER_SERVER", "0");
    rt.writeScenario({{"dictate-audio", {{{"exit", 0}, {"stdout", "{\"text\": \"fine\"}"}}}}});
    // Unset so that the default case does not see a minimum set earlier.
    if (c.minimum) {
      fakes.environment->set("PARLOWEN_HOTKEY_MIN_SECONDS", *c.minimum);
    } else {
      fakes.environment->unset("PARLOWEN_HOTKEY_MIN_SECONDS");
    }
    make();
    const size_t rowsBefore = historyRows().size();
    const size_t toolsBefore = toolRuns();
    recordFor(c.held);
    // Cleared so that only HUDs shown by the stop are counted.
    d->huds.clear();
    d->stopDictationAndTranscribe();
    EXPECT_FALSE(d->pipeline.activeRun);
    EXPECT_FALSE(d->pipeline.streamingRecorder);
    EXPECT_EQ(d->named("dictation_stopped").size(), 1u);
    EXPECT_EQ(d->named("recording_capture_signal").size(), 1u);
    if (c.tooShort) {
      ASSERT_EQ(d->huds.size(), 1u);
      EXPECT_EQ(d->huds[0].title, "Too short");
      EXPECT_EQ(d->huds[0].subtitle, "Hold a little longer. Nothing pasted.");
      EXPECT_EQ(d->huds[0].state, "SKIP");
      EXPECT_EQ(d->huds[0].autoHide, 2.5);
      EXPECT_FALSE(d->pipeline.isTranscribing);
      const auto rows = historyRows();
      ASSERT_EQ(rows.size(), rowsBefore + 1);
      EXPECT_EQ(rows.back()["status"], "too_short");
      EXPECT_EQ(rows.back()["error_type"], "too_short_capture");
      EXPECT_EQ(d->callCount("retainAudioForDebugIfNeeded"), 1u);
      EXPECT_EQ(d->callCount("cleanupAudioIfNeeded"), 1u);
      // Advancing time shows that nothing finishes later and the tool never runs for a too-short
      // hold.
      fakes.loop->advance(platform::app::Seconds(1));
      EXPECT_TRUE(d->finished.empty());
      EXPECT_EQ(toolRuns(), toolsBefore);
    } else {
      ASSERT_FALSE(d->huds.empty());
      EXPECT_EQ(d->huds[0].title, "Transcribing");
      EXPECT_EQ(d->huds[0].subtitle, "Running locally. Text will paste after this.");
      EXPECT_EQ(d->huds[0].state, "WORK");
      EXPECT_FALSE(d->huds[0].autoHide);
      EXPECT_TRUE(d->pipeline.isTranscribing);
      // The slow-processing timer is armed for the run that just stopped.
      EXPECT_EQ(d->shell.slowProcessingRunID, started.runID);
      // Transcription runs through the loop's workers, and its finish arrives only once the loop
      // drains.
      fakes.loop->runUntilIdle();
      ASSERT_EQ(d->finished.size(), 1u);
      EXPECT_EQ(d->finished[0].run.runID, started.runID);
      ASSERT_TRUE(d->finished[0].result.payload);
      EXPECT_EQ(d->finished[0].result.payload->text, "fine");
      EXPECT_EQ(d->callCount("cleanupAudioIfNeeded"), 0u) << "finishing cleans up";
    }
  }
}

TEST_F(KeyUp, RecordedWordsSentToTheServerComeBackToFinish) {
  startServer();
  fakes.environment->set("PARLOWEN_HOTKEY_ENGLISH_STREAM_TRANSCRIBE", "0");
  make();
  recordFor(2.0);
  d->stopDictationAndTranscribe();
  // Recognition is posted once to a user-initiated worker.
  EXPECT_EQ(fakes.loop->workerPostsByQuality()[platform::app::QualityOfService::userInitiated], 1u);
  EXPECT_TRUE(d->finished.empty()) << "finish runs on the main loop";
  fakes.loop->runUntilIdle();
  ASSERT_EQ(d->finished.size(), 1u);
  const auto& done = d->finished[0];
  EXPECT_EQ(done.run, started);
  ASSERT_TRUE(done.result.payload) << done.result.error.value_or("");
  EXPECT_EQ(done.result.payload->text, "one two three yes");
  EXPECT_FALSE(done.result.error);
  EXPECT_EQ(requests("/inference"), 1u);
  EXPECT_EQ(toolRuns(), 0u);
  EXPECT_LE(done.result.startedAt, done.result.endedAt);
  // The order of times is audio saved, then recognition start, then recognition end.
  EXPECT_LE(done.audioSavedAt, done.result.startedAt);
  EXPECT_EQ(d->named("native_whisper_server_transcribed").size(), 1u);
}

TEST_F(KeyUp, ReleasingDuringAMeetingOrWithoutARunDoesNothing) {
  // With no active run, releasing logs nothing.
  d->stopDictationAndTranscribe();
  EXPECT_TRUE(d->events.empty());
  ActiveRun meeting = run("meeting", std::nullopt);
  meeting.mode = RunMode::meeting;
  d->pipeline.activeRun = meeting;
  d->pipeline.recorder = fakes.capture->makeFileRecorder(meeting.audioURL);
  // A meeting run with its recorder and a held hotkey: the release clears the held flag but leaves
  // the run and recorder running, and emits no events.
  d->shell.hotkeyHeld = true;
  d->stopDictationAndTranscribe();
  EXPECT_FALSE(d->shell.hotkeyHeld);
  EXPECT_TRUE(d->pipeline.activeRun);
  EXPECT_TRUE(d->pipeline.recorder);
  EXPECT_TRUE(d->events.empty());
}

TEST_F(KeyUp, TheSlowProcessingNoticeComesAfterFiveSecondsWhileStillTranscribing) {
  d->pipeline.isTranscribing = true;
  d->startSlowProcessingFeedback("slow-1");
  // The notice is not shown at 4.9 s and is shown by 5.1 s, so the threshold is between them.
  fakes.loop->advance(platform::app::Seconds(4.9));
  EXPECT_TRUE(d->huds.empty());
  fakes.loop->advance(platform::app::Seconds(0.2));
  ASSERT_EQ(d->huds.size(), 1u);
  EXPECT_EQ(d->huds[0].title, "Still working");
  EXPECT_EQ(d->huds[0].state, "WAIT");
  // A newer run's timer replaces the old one; a finished run shows nothing.
  d->startSlowProcessingFeedback("slow-2");
  d->startSlowProcessingFeedback("slow-3");
  d->pipeline.isTranscribing = false;
  fakes.loop->advance(platform::app::Seconds(10));
  EXPECT_EQ(d->huds.size(), 1u);
}

}  // namespace stoprouting_tests
