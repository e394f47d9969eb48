// The fake local runtime through real child processes and real HTTP: the
// exact argument lists of its tool, its routes' defaults and scripted
// answers, its journal, and recognition of the tone language by the sidecar.

#include "tests/support/runtime/FakeRuntime.hpp"

#include "ParlowenHotkey/KestrowCommands.hpp"
#include "ParlowenHotkeyCore/LocalWhisperServerClient.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Net/HttpClient.hpp"
#include "Platform/System/SystemTools.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using platform::system::RunEnding;
using platform::system::RunOutcome;
using testsupport::FakeRuntime;

namespace {

// Runs the tool as the Python module `parlowen.cli` under the runtime's interpreter, from the
// runtime's project root and with its environment, so the journal can later be checked against the
// same folder and variables. The two-minute default is lowered only where a hang is scripted, so
// that the outcome becomes `timedOut` rather than an exit.
RunOutcome runTool(FakeRuntime& rt, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit = std::chrono::minutes(2)) {
  platform::system::RunRequest r;
  r.executable = rt.python();
  r.arguments = {"-m", "parlowen.cli"};
  r.arguments.insert(r.arguments.end(), args.begin(), args.end());
  r.workingDirectory = rt.projectRoot();
  r.environment = rt.environment();
  r.timeLimit = limit;
  return rt.children().run(r);
}

// Splits at line feeds with getline. A final line feed adds no empty entry, so "log\n{...}\nlog\n"
// gives three lines, while an empty line in the middle is kept as an entry.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

platform::net::HttpResponse request(const testsupport::FakeServer& server, const std::string& method,
                                    const std::string& path, const std::string& body = "") {
  platform::net::HttpRequest r;
  r.method = method;
  r.url = *platform::net::Url::parse(server.url(path));
  // With an empty body, neither the Content-Type header nor a body is set, so GET requests and
  // bodyless POSTs go out bare. The 120-second timeout leaves room for recognition routes.
  r.proxy = "";
  if (!body.empty()) {
    r.headers.add("Content-Type", "application/json");
    r.body.assign(body.begin(), body.end());
  }
  r.timeout = 120s;
  return platform::net::send(r);
}

// Throws when the body is not JSON, so it is used only for answers expected to parse; the
// raw-body, oversized and invalid-UTF-8 cases compare `bodyText()` or sizes instead.
ordered_json jsonOf(const platform::net::HttpResponse& r) { return ordered_json::parse(r.bodyText()); }

// The catalogue's folder name for the version 2 model set must equal both the test support's name
// and the application's own constant.
TEST(FakeKestrow, TheBundledModelFolderIsTheSidecarCacheFolderName) {
  EXPECT_EQ(sonavek::folderName(sonavek::Repo::parakeetV2), testsupport::parakeetV2FolderName);
  // The application names the folder without linking the speech package.
  EXPECT_EQ(sonavek::folderName(sonavek::Repo::parakeetV2), parlowen::kestrow::sidecarModelFolderName);
}

// Every accepted list must exit 0 with the scripted "ok". Every refused list must exit 2 with a
// one-line usage message, which checks the grammar's order, arity and option values.
TEST(FakeKestrow, EachSubcommandAcceptsExactlyItsArgumentList) {
  FakeRuntime rt("cli-grammar");
  const std::string a = "/tmp/a.wav", d = "/tmp/draft.txt", o = "/tmp/out";
  const std::vector<std::vector<std::string>> accepted{
      {"dictate-audio", a, "--json", "--no-cleanup", "--skip-process-fallback"},
      {"finalize-audio", a, "--json"},
      {"term-polish-audio", a, "--draft-file", d, "--json"},
      {"hindi-polish-audio", a, "--draft-file", d, "--json"},
      {"hindi-polish-audio", a, "--draft-file", d, "--json", "--force"},
      {"meeting-transcribe-audio", a, "--json", "--output-dir", o, "--chunk-seconds", "30", "--mode", "fast"},
      {"learn-phrase", "--note", "Approved from Parlowen Local clipboard correction", "--", "wrong", "right"},
      {"learn-phrase", "--note", "n", "--", "--history", "-x"},
      {"learn-from-history", "--history", "/tmp/h.jsonl", "--limit", "300", "--min-count", "2", "--skip-if-busy",
       "--max-load-ratio", "0.75", "--json"},
  };
  const std::vector<std::vector<std::string>> refused{
      {},
      {"transcribe-audio", a, "--json"},
      {"dictate-audio", a, "--json", "--no-cleanup"},                                    // missing
      {"dictate-audio", a, "--no-cleanup", "--json", "--skip-process-fallback"},         // swapped
      {"dictate-audio", a, "--json", "--no-cleanup", "--skip-process-fallback", "-v"},   // extra
      {"dictate-audio", "--json", a, "--no-cleanup", "--skip-process-fallback"},         // swapped value
      {"finalize-audio", a},
      {"finalize-audio", a, "--json", "--force"},
      {"term-polish-audio", a, "--json", "--draft-file", d},
      {"term-polish-audio", a, "--draft-file", "--json"},
      {"hindi-polish-audio", a, "--draft-file", d, "--force", "--json"},
      {"hindi-polish-audio", a, "--draft-file", d, "--json", "--force", "--force"},
      {"meeting-transcribe-audio", a, "--json", "--output-dir", o, "--chunk-seconds", "thirty", "--mode", "fast"},
      {"meeting-transcribe-audio", a, "--json", "--output-dir", o, "--mode", "fast", "--chunk-seconds", "30"},
      {"learn-phrase", "wrong", "right"},
      {"learn-phrase", "wrong", "--note", "n"},
      {"learn-phrase", "wrong", "right", "--note", "n"},             // the phrases before the options
      {"learn-phrase", "--note", "n", "--history", "x"},             // an option where a phrase belongs
      {"learn-phrase", "--note", "n", "--", "wrong"},
      {"learn-from-history", "--history", "/tmp/h.jsonl", "--limit", "300", "--min-count", "2", "--max-load-ratio",
       "0.75", "--json"},
  };
  // Scripted answers stand for the work, so only the grammar is judged here.
  ordered_json scenario = ordered_json::object();
  // Each subcommand gets two queued "ok" answers because a name appears at most twice in
  // `accepted` (hindi-polish-audio and learn-phrase); assigning the same name again only replaces
  // an identical queue.
  for (const auto& args : accepted) scenario[args[0]] = ordered_json::array({{{"exit", 0}, {"stdout", "ok"}}, {{"exit", 0}, {"stdout", "ok"}}});
  rt.writeScenario(scenario);
  for (const auto& args : accepted) {
    // The argument count separates the two runs of the same subcommand, e.g. hindi-polish-audio
    // with 5 and with 6 arguments.
    SCOPED_TRACE(args[0] + " (" + std::to_string(args.size()) + " arguments)");
    const auto out = runTool(rt, args);
    EXPECT_EQ(out.status, 0) << out.standardError;
    EXPECT_EQ(out.standardOutput, "ok");
  }
  for (const auto& args : refused) {
    // The empty list has no `args[0]`, so it is traced under a placeholder.
    SCOPED_TRACE(args.empty() ? std::string("(nothing)") : args[0] + " (" + std::to_string(args.size()) + " arguments)");
    const auto out = runTool(rt, args);
    // Requiring a real exit keeps a timeout or signal from being read as status 2.
    EXPECT_EQ(out.ending, RunEnding::exited);
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(out.standardOutput, "");
    // `rfind` starting at position 0 is a prefix test: the single stderr line must begin with
    // "usage: ".
    EXPECT_EQ(out.standardError.rfind("usage: ", 0), 0u) << out.standardError;
    EXPECT_EQ(linesOf(out.standardError).size(), 1u);
  }
  // Refused runs are journaled too: 9 accepted plus 20 refused gives 29 entries. The accepted runs
  // come first, so the first entry is accepted and the last refused.
  const auto entries = rt.journal("cli");
  ASSERT_EQ(entries.size(), accepted.size() + refused.size());
  EXPECT_TRUE(entries.front()["accepted"].get<bool>());
  EXPECT_FALSE(entries.back()["accepted"].get<bool>());
}

// The JSON result must sit alone on the middle line between two log lines; the brace checks keep
// it from spilling onto them.
TEST(FakeKestrow, DictateAudioRecognisesTheRenderedWordsBetweenLogLines) {
  FakeRuntime rt("dictate");
  const auto wav = rt.renderWords("dictation", {"one", "two", "three"});
  const auto out = runTool(rt, {"dictate-audio", wav.string(), "--json", "--no-cleanup", "--skip-process-fallback"});
  ASSERT_EQ(out.status, 0) << out.standardError;
  const auto lines = linesOf(out.standardOutput);
  ASSERT_EQ(lines.size(), 3u) << out.standardOutput;
  EXPECT_EQ(lines[0].find('{'), std::string::npos);
  EXPECT_EQ(lines[2].find('}'), std::string::npos);
  const auto result = ordered_json::parse(lines[1]);
  EXPECT_EQ(result["text"], "one two three");
  // With --no-cleanup, the text and the raw text are the same recognised words.
  EXPECT_EQ(result["raw_text"], "one two three");
  for (const char* key : {"quality", "engine", "processor", "fallback_reason", "seconds", "route", "safe_update"}) {
    EXPECT_TRUE(result.contains(key)) << key;
  }

  // The journal holds the arguments, the working folder and the environment.
  const auto entry = rt.journal("cli").back();
  // The journaled argv starts at the subcommand, without the interpreter's `-m parlowen.cli`.
  EXPECT_EQ(entry["argv"][0], "dictate-audio");
  EXPECT_EQ(entry["argv"][1], wav.string());
  // Canonical paths are compared so that a symlinked temporary folder still matches.
  EXPECT_EQ(fs::canonical(entry["cwd"].get<std::string>()), fs::canonical(rt.projectRoot()));
  // The tool must be pointed at this runtime's sidecar binary and model bundle through these
  // variables.
  EXPECT_EQ(entry["env"]["PARLOWEN_ANE_SIDECAR_BIN"], rt.sidecar().string());
  EXPECT_EQ(entry["env"]["PARLOWEN_ANE_MODEL_BUNDLE"], rt.modelBundle().string());
}

TEST(FakeKestrow, PolishPassesRecogniseAndJournalTheirDraft) {
  FakeRuntime rt("polish");
  const auto wav = rt.renderWords("polish", {"yes", "no", "nine"});
  const auto draft = rt.root() / "draft.txt";
  // The draft's "line" differs from the rendered "nine", so the expected "yes no nine" can only
  // come from recognition. The draft itself must still be journaled verbatim.
  std::ofstream(draft) << "yes no line";
  const auto out = runTool(rt, {"hindi-polish-audio", wav.string(), "--draft-file", draft.string(), "--json", "--force"});
  ASSERT_EQ(out.status, 0) << out.standardError;
  const auto result = ordered_json::parse(linesOf(out.standardOutput).at(1));
  EXPECT_EQ(result["text"], "yes no nine");
  EXPECT_EQ(result["quality"]["forced"], true);
  EXPECT_EQ(rt.journal("cli").back()["draft"], "yes no line");

  // A missing audio file must fail with status 1 and name the file on standard error.
  const auto missing = runTool(rt, {"finalize-audio", (rt.root() / "missing.wav").string(), "--json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.standardError.find("missing.wav"), std::string::npos);
}

TEST(FakeKestrow, ScriptedToolAnswersAreTakenInOrderThenTheToolWorksAgain) {
  FakeRuntime rt("cli-script");
  // One scripted answer is consumed per run, in order; a sixth run finds the queue empty.
  rt.writeScenario({{"learn-phrase",
                     {{{"exit", 3}, {"stdout", "out text"}, {"stderr", "err text"}},
                      {{"exit", 0}, {"stdout_megabytes", 3}, {"stderr_megabytes", 2}},
                      {{"exit", 0}, {"stdout", "ok "}, {"invalid_utf8", true}},
                      {{"hang", true}},
                      {{"delay", 0.2}, {"exit", 4}}}}});
  const std::vector<std::string> args{"learn-phrase", "--note", "n", "--", "teh", "the"};
  auto out = runTool(rt, args);
  EXPECT_EQ(out.status, 3);
  EXPECT_EQ(out.standardOutput, "out text");
  EXPECT_EQ(out.standardError, "err text");
  out = runTool(rt, args);
  // The scripted megabytes are exact: 3 MiB and 2 MiB of output, neither cut nor padded.
  EXPECT_EQ(out.standardOutput.size(), 3u * 1024 * 1024);
  EXPECT_EQ(out.standardError.size(), 2u * 1024 * 1024);
  out = runTool(rt, args);
  // Invalid bytes must reach the caller unchanged after the scripted "ok ".
  EXPECT_EQ(out.standardOutput, "ok " + std::string("\xff\xfe\xc3(", 4));
  // The scripted hang never exits, so only the 1500 ms limit ends the run.
  out = runTool(rt, args, 1500ms);
  EXPECT_EQ(out.ending, RunEnding::timedOut);
  out = runTool(rt, args);
  EXPECT_EQ(out.status, 4);
  // The queue is used up: the tool answers by itself again.
  out = runTool(rt, args);
  // The unscripted learn-phrase answers with the two phrases after "--" as source and replacement.
  EXPECT_EQ(out.status, 0);
  const auto result = ordered_json::parse(linesOf(out.standardOutput).at(1));
  EXPECT_EQ(result["source"], "teh");
  EXPECT_EQ(result["replacement"], "the");
}

TEST(FakeKestrow, LearnFromHistoryCountsTheRowsItWasGiven) {
  FakeRuntime rt("learn-history");
  const auto history = rt.root() / "history.jsonl";
  // Three "{}" rows and one empty line: the expected count of 3 shows that the blank line is not a
  // row.
  std::ofstream(history) << "{}\n{}\n\n{}\n";
  const auto out = runTool(rt, {"learn-from-history", "--history", history.string(), "--limit", "300", "--min-count",
                                "2", "--skip-if-busy", "--max-load-ratio", "0.75", "--json"});
  ASSERT_EQ(out.status, 0) << out.standardError;
  EXPECT_EQ(ordered_json::parse(linesOf(out.standardOutput).at(1))["history_rows"], 3);
}

class FakeKestrowServer : public ::testing::Test {
 protected:
  // Each test gets its own runtime named after it, e.g. "server-ScriptedRouteAnswers", so journals
  // and scenarios never mix between tests.
  FakeRuntime rt{"server-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
};

TEST_F(FakeKestrowServer, StartedThroughItsScriptItIsFoundThroughProcAndEndsOnTerm) {
  const int port = testsupport::freeLocalPort();
  auto server = rt.startKestrowServer(port);
  // Exactly one process must listen on the port, and it must be the started server, found through
  // its command line.
  const auto listeners = platform::system::portListeners(port);
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_EQ(listeners[0].pid, server->pid());
  EXPECT_NE(platform::system::joinedCommandLine(listeners[0].commandLine).find("parlowen.kestrow_server"),
            std::string::npos);
  const auto started = rt.journal("server");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["port"], port);
  EXPECT_EQ(fs::canonical(started[0]["cwd"].get<std::string>()), fs::canonical(rt.projectRoot()));
  // Stopping sends SIGTERM; the test expects the exit record `{true, SIGTERM}`, and the port must
  // then refuse a connection within one second.
  EXPECT_TRUE(server->stop());
  EXPECT_EQ(server->exit(), (platform::system::ChildExit{true, SIGTERM}));
  EXPECT_FALSE(platform::system::probeTCPPort("127.0.0.1", port, 1s));
}

TEST_F(FakeKestrowServer, RoutesAnswerTheirDefaults) {
  // Unscripted routes answer their built-in default replies, compared as whole JSON documents.
  auto server = rt.startKestrowServer(testsupport::freeLocalPort(), false);
  const struct {
    std::string method, path, body;
    int status;
    ordered_json reply;
  } cases[] = {
      {"GET", "/health", "", 200, {{"status", "ok"}}},
      {"GET", "/warmup", "", 200, {{"started", true}}},
      {"POST", "/english-stream/warm", R"({"eager":true})", 200, {{"ready", true}}},
      {"POST", "/hindi-stream/warm", "{}", 200, {{"ready", true}}},
      {"POST", "/hindi-risk", R"({"audio_path":"/x.wav","draft_text":"hi","low_confidence_threshold":0.6})", 200,
       {{"risk", false}, {"language", "en"}, {"risk_reasons", ordered_json::array()}}},
      {"POST", "/learn-edit", R"({"pasted":"a","edited":"b"})", 200, {{"learned", 1}}},
      {"POST", "/english-stream/start", R"({"run_id":"r1","chunk_dir":"/nowhere","poll_interval_seconds":0.1})", 200,
       {{"started", true}, {"run_id", "r1"}}},
      {"POST", "/english-stream/partial", R"({"run_id":"r1"})", 200, {{"text", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = request(*server, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(jsonOf(r), c.reply);
  }
  // An unknown path gives 404, a known route with the wrong method 405, and a body that is not
  // JSON 400.
  EXPECT_EQ(request(*server, "GET", "/no-such-route").status, 404);
  EXPECT_EQ(request(*server, "GET", "/learn-edit").status, 405);
  EXPECT_EQ(request(*server, "POST", "/process-second-pass", "not json").status, 400);
  // The journal keeps each request's body.
  const auto requests = rt.journal("request");
  // 8 cases plus the 3 error requests give 11 journal entries. Index 5 is the sixth case,
  // /learn-edit, whose body is journaled as parsed JSON, while the non-JSON body is kept as its
  // raw string.
  ASSERT_EQ(requests.size(), std::size(cases) + 3);
  EXPECT_EQ(requests[5]["path"], "/learn-edit");
  EXPECT_EQ(requests[5]["body"], (ordered_json{{"pasted", "a"}, {"edited", "b"}}));
  EXPECT_EQ(requests.back()["body"], "not json");
}

TEST_F(FakeKestrowServer, ScriptedRouteAnswers) {
  rt.writeScenario({{"/hindi-polish",
                     {{{"status", 500}, {"body", {{"error", "boom"}}}},
                      {{"body", {{"error", ""}, {"text", "fine"}}}, {"delay", 0.2}},
                      {{"raw_body", "[1,2]"}},
                      {{"megabytes", 2}},
                      {{"invalid_utf8", true}},
                      {{"drop", true}}}}});
  auto server = rt.startKestrowServer(testsupport::freeLocalPort());
  const std::string body = R"({"audio_path":"/x.wav","draft_text":"d","low_confidence_threshold":0.6,"force":true})";
  // The six scripted answers are served in order: a 500 with a body, a delayed default-status
  // body, a raw array, a body over 2 MiB, invalid bytes in "text", and a dropped connection.
  auto r = request(*server, "POST", "/hindi-polish", body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(jsonOf(r), (ordered_json{{"error", "boom"}}));
  r = request(*server, "POST", "/hindi-polish", body);
  EXPECT_EQ(jsonOf(r), (ordered_json{{"error", ""}, {"text", "fine"}}));
  EXPECT_EQ(request(*server, "POST", "/hindi-polish", body).bodyText(), "[1,2]");
  EXPECT_GT(request(*server, "POST", "/hindi-polish", body).body.size(), 2u * 1024 * 1024);
  // The invalid bytes must arrive unchanged inside the "text" value.
  EXPECT_EQ(request(*server, "POST", "/hindi-polish", body).bodyText(), "{\"text\":\"" + std::string("\xff\xfe\xc3(", 4) + "\"}");
  // The dropped connection must surface as a SystemError in the URL domain, not as a response.
  try {
    request(*server, "POST", "/hindi-polish", body);
    ADD_FAILURE() << "a dropped connection must fail the transfer";
  } catch (const platform::SystemError& e) {
    EXPECT_EQ(e.domain(), platform::domain::url);
  }
  // Used up: the route works by itself again (the audio is missing here).
  EXPECT_EQ(request(*server, "POST", "/hindi-polish", body).status, 400);
}

TEST_F(FakeKestrowServer, AHangingAnswerNeverComes) {
  // The only scripted answer for this route never replies; the client's 800 ms timeout must end
  // the request with the timedOut code.
  rt.writeScenario({{"/english-stream/finish", {{{"hang", true}}}}});
  auto server = rt.startKestrowServer(testsupport::freeLocalPort());
  platform::net::HttpRequest r;
  r.method = "POST";
  r.url = *platform::net::Url::parse(server->url("/english-stream/finish"));
  r.proxy = "";
  r.body = {'{', '}'};
  r.timeout = 800ms;
  try {
    platform::net::send(r);
    ADD_FAILURE() << "no answer was expected";
  } catch (const platform::SystemError& e) {
    EXPECT_EQ(e.code(), platform::urlcode::timedOut);
  }
}

TEST_F(FakeKestrowServer, EnglishStreamFinishAnswersTheWordsOfItsChunksInNameOrder) {
  const auto chunks = rt.root() / "chunks";
  fs::create_directories(chunks);
  // Written out of order: the names decide.
  fixtures::parakeet::writeWav(chunks / "chunk-002.wav", fixtures::parakeet::renderWords({"five"}));
  // The chunks are written out of name order, and notes.txt is not audio. The answer must follow
  // the names 000, 001, 002 ("one two", "three three", "five"), and chunk_count must be 3.
  fixtures::parakeet::writeWav(chunks / "chunk-000.wav", fixtures::parakeet::renderWords({"one", "two"}));
  fixtures::parakeet::writeWav(chunks / "chunk-001.wav", fixtures::parakeet::renderWords({"three", "three"}));
  std::ofstream(chunks / "notes.txt") << "not audio";
  auto server = rt.startKestrowServer(testsupport::freeLocalPort());
  const ordered_json body = {{"run_id", "r9"}, {"audio_path", "/x.wav"}, {"chunk_dir", chunks.string()},
                             {"wait_timeout_seconds", 3}};
  const auto r = request(*server, "POST", "/english-stream/finish", body.dump());
  ASSERT_EQ(r.status, 200) << r.bodyText();
  const auto result = jsonOf(r);
  EXPECT_EQ(result["text"], "one two three three five");
  EXPECT_EQ(result["processor"], "english-stream");
  EXPECT_EQ(result["safe_update"], true);
  EXPECT_EQ(result["quality"]["english_stream_complete"], true);
  EXPECT_EQ(result["quality"]["chunk_count"], 3);

  // The partial of a started session reads the session's folder.
  request(*server, "POST", "/english-stream/start", ordered_json{{"run_id", "r9"}, {"chunk_dir", chunks.string()}}.dump());
  // After a start with the same run id and folder, the partial reads that folder and gives the
  // same joined words.
  EXPECT_EQ(jsonOf(request(*server, "POST", "/english-stream/partial", R"({"run_id":"r9"})"))["text"],
            "one two three three five");
}

TEST_F(FakeKestrowServer, BackgroundPassRoutesRecogniseTheirAudio) {
  const auto wav = rt.renderWords("pass", {"eight", "yes"});
  auto server = rt.startKestrowServer(testsupport::freeLocalPort());
  const struct {
    std::string path;
    std::string processor;
  } cases[] = {{"/process-second-pass", "process-second-pass"}, {"/hindi-polish", "hindi-polish"},
               {"/hindi-stream/finish", "hindi-stream"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each background route must recognise the same rendered audio ("eight yes") and name its own
    // processor.
    const auto r = request(*server, "POST", c.path, ordered_json{{"audio_path", wav.string()}, {"backend", "accurate_en"}}.dump());
    ASSERT_EQ(r.status, 200) << r.bodyText();
    const auto result = jsonOf(r);
    EXPECT_EQ(result["text"], "eight yes");
    EXPECT_EQ(result["processor"], c.processor);
  }
}

TEST_F(FakeKestrowServer, TheWhisperServerTranscribesForTheServerClient) {
  const auto wav = rt.renderWords("whisper", {"one", "two", "three"});
  auto server = rt.startWhisperServer(testsupport::freeLocalPort());
  const auto endpoint = *platform::net::Url::parse(server->url("/inference"));
  // The health check must pass before transcription. The journal then must show a multipart form
  // with response_format "json" and a file named after the rendered "whisper" audio.
  EXPECT_NO_THROW(parlowen::LocalWhisperServerClient::health(endpoint, 5));
  const auto transcript = parlowen::LocalWhisperServerClient::transcribe(wav, endpoint, 120);
  EXPECT_EQ(transcript.text, "one two three");
  const auto requests = rt.journal("request");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["multipart"]["response_format"], "json");
  EXPECT_EQ(requests.back()["multipart"]["file"]["filename"], "whisper.wav");
  // The whisper server has no JSON routes.
  EXPECT_EQ(request(*server, "POST", "/learn-edit", "{}").status, 404);
}

TEST_F(FakeKestrowServer, TheRecognitionServerAlsoTranscribesForTheServerClient) {
  const auto wav = rt.renderWords("kestrow-inference", {"seven", "zero"});
  auto server = rt.startKestrowServer(testsupport::freeLocalPort());
  const auto transcript =
      parlowen::LocalWhisperServerClient::transcribe(wav, *platform::net::Url::parse(server->url("/inference")), 120);
  // The recognition server's /inference route must serve the same client as the whisper server
  // does.
  EXPECT_EQ(transcript.text, "seven zero");
}

}  // namespace
