// The sidecar's program logic with a scripted engine: the order of calls,
// what is written when, and how failures are answered.

#include "quorrin/Sidecar.hpp"

#include "Platform/Core/Error.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Gives the sidecar an error with the code "processingFailed" and a quoted detail, so tests can
// check the diagnostic form it writes in failure lines and in the start-up message.
class ScriptedError : public platform::Error {
 public:
  explicit ScriptedError(std::string detail)
      : platform::Error("processingFailed", "ASR processing failed: " + detail, {platform::diag::quoted(detail)}) {}
};

/// Everything the sidecar did, in order: "prepare", "state", "run:<path>",
/// "read", "out:<line>", "err:<text>".
struct Journal {
  // The scripted engine, input and output all append here by reference, so the order of events
  // across them is what the tests compare.
  std::vector<std::string> events;
  // Keeps only what reached the output, without its prefix: rfind at position 0 is a starts-with
  // test, so "out:READY" becomes "READY".
  std::vector<std::string> output() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.rfind("out:", 0) == 0) out.push_back(e.substr(4));
    return out;
  }
};

// Records its calls in the journal and counts live decoder states, so tests can check that the
// sidecar holds one state at a time and frees each one.
class ScriptedEngine : public quorrin::Engine {
 public:
  explicit ScriptedEngine(Journal& journal) : journal_(journal) {}

  // Hooks run after the event is journaled, so a hook that throws still leaves "prepare" or
  // "state" in the journal, as the start-up failure tests expect.
  std::function<void()> onPrepare = [] {};
  std::function<void()> onState = [] {};
  /// The transcript of a path; throws what the script says.
  std::function<std::string(const std::string&)> onRun = [](const std::string& path) { return "text of " + path; };
  // Raised when a Run is built and lowered when it is destroyed; maxLiveStates keeps the peak. Two
  // requests served in turn end with a peak of 1 and 0 live.
  int liveStates = 0;
  int maxLiveStates = 0;

  void prepare() override {
    journal_.events.push_back("prepare");
    onPrepare();
  }
  // If onState throws, no Run is made and liveStates stays unchanged.
  std::unique_ptr<quorrin::Transcription> beginTranscription() override {
    journal_.events.push_back("state");
    onState();
    return std::make_unique<Run>(*this);
  }

 private:
  // One Run stands for one decoder state handed out by beginTranscription.
  struct Run : quorrin::Transcription {
    explicit Run(ScriptedEngine& engine) : engine(engine) {
      engine.maxLiveStates = std::max(engine.maxLiveStates, ++engine.liveStates);
    }
    ~Run() override { --engine.liveStates; }
    std::string run(const std::string& path) override {
      // Fails the test if the sidecar calls run twice on the same state.
      EXPECT_FALSE(used) << "a decoder state serves one transcription";
      used = true;
      engine.journal_.events.push_back("run:" + path);
      // The "run:" event is already recorded, even when the scripted onRun throws.
      return engine.onRun(path);
    }
    ScriptedEngine& engine;
    bool used = false;
  };
  Journal& journal_;
};

// Journals "read" on every call, including the one that finds no line left. That call is the
// trailing "read" in the expected sequences, and its nullopt ends the loop.
class ScriptedInput : public quorrin::LineSource {
 public:
  ScriptedInput(Journal& journal, std::deque<std::string> lines) : journal_(journal), lines_(std::move(lines)) {}
  std::optional<std::string> readLine() override {
    journal_.events.push_back("read");
    if (lines_.empty()) return std::nullopt;
    auto line = lines_.front();
    lines_.pop_front();
    return line;
  }
  // Counts the lines never requested, which shows where the sidecar stopped reading.
  size_t unread() const { return lines_.size(); }

 private:
  Journal& journal_;
  std::deque<std::string> lines_;
};

class RecordingOutput : public quorrin::LineSink {
 public:
  explicit RecordingOutput(Journal& journal) : journal_(journal) {}
  /// Writes after this many lines fail (a reader that went away).
  size_t failAfter = SIZE_MAX;
  bool writeLine(std::string_view line) override {
    // Once written_ reaches failAfter, every later write returns false and journals nothing. With
    // failAfter at 2, "READY" and the first answer get through.
    if (written_ >= failAfter) return false;
    ++written_;
    journal_.events.push_back("out:" + std::string(line));
    return true;
  }

 private:
  Journal& journal_;
  size_t written_ = 0;
};

// Members are declared with journal first, so it is built before the engine, input, output and io
// that refer to it.
struct Harness {
  Journal journal;
  ScriptedEngine engine{journal};
  ScriptedInput input;
  RecordingOutput output{journal};
  // Only the hooks move the clock, so the reported seconds are 0.000 unless a hook advances it
  // during the run.
  double clock = 100.0;
  quorrin::SidecarIO io{input, output, [this](std::string_view e) { journal.events.push_back("err:" + std::string(e)); },
                        [this] { return clock; }};

  explicit Harness(std::deque<std::string> lines) : input(journal, std::move(lines)) {}
  // An empty warmPath, the default, is what the warm-up test uses for no warm-up path at all.
  void run(const std::string& warmPath = "") { quorrin::runSidecar(warmPath, engine, io); }
};

// Only the file's existence matters: the scripted engine never opens it, so its content need not
// be audio.
std::filesystem::path existingFile() {
  const auto path = std::filesystem::temp_directory_path() / "warm-up.wav";
  std::ofstream(path) << "not audio";
  return path;
}

TEST(Sidecar, WarmPathIsTheFirstArgumentAfterTheProgram) {
  EXPECT_EQ(quorrin::warmUpPath({"quorrin"}), "");
  EXPECT_EQ(quorrin::warmUpPath({"quorrin", "/w.wav"}), "/w.wav");
  EXPECT_EQ(quorrin::warmUpPath({"quorrin", "/w.wav", "ignored", "more"}), "/w.wav");
  EXPECT_EQ(quorrin::warmUpPath({}), "");
}

// Each request goes read, new state, run, answer. The last read finds nothing and ends the loop
// with every state freed.
TEST(Sidecar, PreparesThenSaysReadyBeforeReadingAndAnswersEachRequestInTurn) {
  Harness h({"r1\t/a.wav", "r2\t/b.wav"});
  h.run();
  EXPECT_EQ(h.journal.events,
            (std::vector<std::string>{"prepare", "out:READY", "read", "state", "run:/a.wav",
                                      R"~(out:{"runid":"r1","secs":0.000,"text":"text of /a.wav"})~", "read", "state",
                                      "run:/b.wav", R"~(out:{"runid":"r2","secs":0.000,"text":"text of /b.wav"})~",
                                      "read"}));
  EXPECT_EQ(h.engine.maxLiveStates, 1);
  EXPECT_EQ(h.engine.liveStates, 0);
}

// The 5 seconds added in onState come before the start time and are not counted. The 0.84249 added
// during the run is reported rounded to 0.842.
TEST(Sidecar, SecondsCoverTheTranscriptionOnlyInThreeDecimals) {
  Harness h({"r1\t/a.wav"});
  h.engine.onState = [&] { h.clock += 5.0; };  // not counted: before the start time
  h.engine.onRun = [&](const std::string&) {
    h.clock += 0.84249;
    return "hi";
  };
  h.run();
  EXPECT_EQ(h.journal.output().back(), R"~({"runid":"r1","secs":0.842,"text":"hi"})~");
}

// Only the exact line "QUIT" stops the loop. It writes no answer, and the request after it stays
// unread.
TEST(Sidecar, QuitEndsWithoutWritingAndLeavesTheRestUnread) {
  Harness h({"QUIT", "r1\t/a.wav"});
  h.run();
  EXPECT_EQ(h.journal.output(), std::vector<std::string>{"READY"});
  EXPECT_EQ(h.input.unread(), 1u);
}

// Lines without a non-empty run id and path are dropped without an answer, so "QUIT\t" is ignored.
// "QUIT\t/q.wav" is an ordinary request whose run id is QUIT.
TEST(Sidecar, LinesWithoutTwoFieldsAreIgnoredSilently) {
  Harness h({"", "quit", " QUIT", "QUIT\t", "no tab", "r0\t", "\t\t", "QUIT\t/q.wav", "\tr1\t/a.wav"});
  h.run();
  EXPECT_EQ(h.journal.output(), (std::vector<std::string>{"READY", R"~({"runid":"QUIT","secs":0.000,"text":"text of /q.wav"})~",
                                                          R"~({"runid":"r1","secs":0.000,"text":"text of /a.wav"})~"}));
}

// Failure lines carry secs 0 with no decimals and an empty text. A platform error appears in its
// diagnostic form, a std::exception by its message, and anything else as "unknown error". A
// repeated run id is answered each time.
TEST(Sidecar, FailedTranscriptionGivesAFailureLineWithTheDiagnosticFormAndServingGoesOn) {
  Harness h({"r1\t/bad.wav", "r1\t/bad.wav", "r2\t/std.wav", "r3\t/odd.wav", "r4\t/good.wav"});
  h.engine.onRun = [](const std::string& path) -> std::string {
    if (path == "/bad.wav") throw ScriptedError("bad \"audio\"\nhere");
    if (path == "/std.wav") throw std::runtime_error("plain \\ failure");
    if (path == "/odd.wav") throw 42;
    return "fine";
  };
  h.run();
  EXPECT_EQ(h.journal.output(),
            (std::vector<std::string>{
                "READY", R"~({"runid":"r1","secs":0,"text":"","error":"processingFailed('bad  'audio ' here')"})~",
                R"~({"runid":"r1","secs":0,"text":"","error":"processingFailed('bad  'audio ' here')"})~",
                R"~({"runid":"r2","secs":0,"text":"","error":"plain   failure"})~",
                R"~({"runid":"r3","secs":0,"text":"","error":"unknown error"})~",
                R"~({"runid":"r4","secs":0.000,"text":"fine"})~"}));
}

// A state that fails to build gets a failure line and no run. The next request gets a fresh state
// and is served.
TEST(Sidecar, FailedDecoderStateGivesAFailureLineWithoutTranscribing) {
  Harness h({"r1\t/a.wav", "r2\t/b.wav"});
  int states = 0;
  h.engine.onState = [&] {
    if (++states == 1) throw ScriptedError("Failed to allocate decoder state");
  };
  h.run();
  EXPECT_EQ(h.journal.output(),
            (std::vector<std::string>{
                "READY", R"~({"runid":"r1","secs":0,"text":"","error":"processingFailed('Failed to allocate decoder state')"})~",
                R"~({"runid":"r2","secs":0.000,"text":"text of /b.wav"})~"}));
  EXPECT_EQ(std::count(h.journal.events.begin(), h.journal.events.end(), "run:/a.wav"), 0);
}

// The run id keeps its quote JSON-escaped. In the text, per the expected line, quotes become
// apostrophes, and the backslash, newline and tab become spaces.
TEST(Sidecar, TranscriptIsEscapedAndRunIdIsAJsonString) {
  Harness h({"r\"1\t/a.wav"});
  h.engine.onRun = [](const std::string&) { return "a \"quote\", a \\ and\na break\tand tab"; };
  h.run();
  EXPECT_EQ(h.journal.output().back(),
            R"~({"runid":"r\"1","secs":0.000,"text":"a 'quote', a   and a break and tab"})~");
}

// The error text goes to standard error raw, after the SIDECAR_INIT_ERROR prefix. Then INIT_FAILED
// is written and no input is read.
TEST(Sidecar, StartUpFailureReportsOnStandardErrorThenInitFailedAndReadsNothing) {
  Harness h({"r1\t/a.wav"});
  h.engine.onPrepare = [] { throw ScriptedError("no \"models\"\nhere"); };
  h.run();
  // The message on standard error is not escaped.
  EXPECT_EQ(h.journal.events, (std::vector<std::string>{"prepare",
                                                         "err:SIDECAR_INIT_ERROR: processingFailed(\"no \\\"models\\\"\nhere\")\n",
                                                         "out:INIT_FAILED"}));
  EXPECT_EQ(h.input.unread(), 1u);
}

// Covers an empty path, a path where nothing exists, and a real file. Only the file makes a state
// and a run, and both happen before READY.
TEST(Sidecar, WarmUpRunsOnlyWhenSomethingExistsAtThePath) {
  const auto warm = existingFile();
  for (const std::string& path : {std::string(), std::string("/no/such/warm-up.wav"), warm.string()}) {
    Harness h({});
    h.run(path);
    std::vector<std::string> expected{"prepare"};
    if (path == warm.string()) {
      expected.push_back("state");
      expected.push_back("run:" + path);
    }
    expected.push_back("out:READY");
    expected.push_back("read");
    EXPECT_EQ(h.journal.events, expected) << "warm path: " << path;
  }
}

// A warm-up run that throws is swallowed: READY still follows and nothing reaches standard error.
TEST(Sidecar, FailedWarmUpTranscriptionStillSaysReadyAndNothingElse) {
  Harness h({});
  h.engine.onRun = [](const std::string&) -> std::string { throw ScriptedError("too short"); };
  h.run(existingFile().string());
  EXPECT_EQ(h.journal.output(), std::vector<std::string>{"READY"});
  for (const auto& e : h.journal.events) EXPECT_NE(e.rfind("err:", 0), 0u) << e;
}

// Unlike a failed warm-up run, a failed warm-up state ends start-up the same way a failed prepare
// does.
TEST(Sidecar, FailedWarmUpDecoderStateIsAStartUpFailure) {
  Harness h({"r1\t/a.wav"});
  h.engine.onState = [] { throw ScriptedError("state"); };
  h.run(existingFile().string());
  EXPECT_EQ(h.journal.events, (std::vector<std::string>{"prepare", "state",
                                                         "err:SIDECAR_INIT_ERROR: processingFailed(\"state\")\n",
                                                         "out:INIT_FAILED"}));
}

// r2 is read and answered, but its write fails and the loop ends before r3 is read.
TEST(Sidecar, AFailedWriteEndsTheLoopWithoutReadingFurther) {
  Harness h({"r1\t/a.wav", "r2\t/b.wav", "r3\t/c.wav"});
  h.output.failAfter = 2;  // "READY" and the first answer get through
  h.run();
  EXPECT_EQ(h.journal.output().size(), 2u);
  EXPECT_EQ(h.input.unread(), 1u);  // r2 was read and answered into the void; r3 never read
}

// When READY cannot be written, nothing is read and no state is made.
TEST(Sidecar, AFailedReadyWriteEndsAtOnce) {
  Harness h({"r1\t/a.wav"});
  h.output.failAfter = 0;
  h.run();
  EXPECT_EQ(h.journal.events, std::vector<std::string>{"prepare"});
}

}  // namespace
