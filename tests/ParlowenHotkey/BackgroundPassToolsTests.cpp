// The passes that run the local runtime's tool, on the fake runtime: real
// child processes, the tool's scripted failures, and its recognition of
// rendered tone words.

#include "tests/ParlowenHotkey/RecordingAppDelegate.hpp"
#include "tests/ParlowenHotkey/RecordsFixture.hpp"
#include "tests/support/runtime/FakeRuntime.hpp"

#include "ParlowenHotkey/KestrowCommands.hpp"
#include "Platform/AppFakes/FakeServices.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/System/ChildProcesses.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using parlowen::ActiveRun;
using parlowen::DictationPayload;
using parlowen::PassResult;
using parlowen::SafeReplaceAttempt;
using parlowen::testing::RecordingAppDelegate;
using platform::app::fake::FakeServices;
using Inputs = parlowen::AppDelegate::BackgroundPolishInputs;

namespace {

/// The recording delegate with a scripted field replacement.
class ToolPassDelegate : public RecordingAppDelegate {
 public:
  using RecordingAppDelegate::RecordingAppDelegate;
  // When set, every field replacement is answered with this value and noted; when empty, the
  // recording base gives its own answer.
  std::optional<SafeReplaceAttempt> attempt;
  // Each intercepted replacement is kept as "draft -> final".
  std::vector<std::string> replacedDrafts;
  SafeReplaceAttempt replaceDraftIfUnchanged(const std::string& draft, const std::string& final,
                                             std::optional<int32_t> pid, const std::string& bundleID,
                                             const std::optional<platform::app::AccessibilityElement>& element,
                                             const std::string& runID, const std::string& action) override {
    if (!attempt) return RecordingAppDelegate::replaceDraftIfUnchanged(draft, final, pid, bundleID, element, runID, action);
    replacedDrafts.push_back(draft + " -> " + final);
    return *attempt;
  }
};

/// A delegate on fakes whose project and data roots are a fake runtime's,
/// and whose children are real.
struct ToolPassApp {
  // Points the app's project and data roots at the fake runtime, and passes the fake tool its
  // journal and scenario paths through the environment. The real child processes then read the
  // files the test writes, and write the files the test inspects.
  explicit ToolPassApp(const std::string& name) : rt(name) {
    fakes.environment->set("PARLOWEN_ROOT", rt.projectRoot().string());
    fakes.environment->set("PARLOWEN_APP_DATA_ROOT", (rt.root() / "data").string());
    fakes.environment->set("FAKE_KESTROW_JOURNAL", rt.journalPath().string());
    fakes.environment->set("FAKE_KESTROW_SCENARIO", rt.scenarioPath().string());
    fakes.environment->set("TMPDIR", platform::paths::temporaryDirectory().string());
    fakes.bundle->resources = rt.resources();
  }
  std::shared_ptr<ToolPassDelegate> make() {
    auto services = fakes.services();
    // Real child processes take the place of the fake ones, so the tool really runs; every other
    // service stays fake.
    services.childProcesses = platform::system::makeSystemChildProcesses();
    delegate = std::make_shared<ToolPassDelegate>(services, parlowen::makeAppGlobals(services), rt.projectRoot());
    return delegate;
  }
  // No file is created here: the caller passes either an existing recording or a path that is
  // meant to be missing.
  ActiveRun run(const fs::path& audio, const std::string& id = "20260301-090500-TOOL01") const {
    ActiveRun r;
    r.runID = id;
    r.audioURL = audio;
    r.targetPID = 77;
    r.targetBundleID = "org.example.editor";
    return r;
  }
  // Reads the history file one line at a time; a missing file cannot be opened and gives no rows.
  std::vector<nlohmann::json> historyRows() const {
    std::vector<nlohmann::json> rows;
    std::ifstream in(rt.root() / "data" / "logs" / "history.jsonl");
    for (std::string line; std::getline(in, line);) rows.push_back(nlohmann::json::parse(line));
    return rows;
  }
  testsupport::FakeRuntime rt;
  FakeServices fakes;
  std::shared_ptr<ToolPassDelegate> delegate;
};

DictationPayload toolDraft(const std::string& text) {
  DictationPayload p;
  p.text = text;
  p.rawText = text;
  return p;
}

/// The tool's arguments after "-m parlowen.cli".
std::vector<std::string> argvOf(const ordered_json& entry) { return entry["argv"].get<std::vector<std::string>>(); }

// ---- The tool's command lines and failures ---------------------------------------

TEST(ToolPasses, FinalizeAndRescueCommandLinesAndRecognisedText) {
  ToolPassApp app("passes-lines");
  auto d = app.make();
  // renderWords writes a clip of tone words that the fake tool recognises, so the expected text is
  // those words joined by spaces.
  const fs::path wav = app.rt.renderWords("clip", {"one", "two", "three"});
  const ActiveRun run = app.run(wav);

  const PassResult finalized = d->finalize(run);
  ASSERT_TRUE(finalized.payload) << finalized.error.value_or("");
  EXPECT_EQ(finalized.payload->text, "one two three");
  EXPECT_FALSE(finalized.error);
  EXPECT_LE(finalized.startedAt, finalized.endedAt);
  // The journal holds one entry per tool run, so its size counts the runs so far.
  auto cli = app.rt.journal("cli");
  ASSERT_EQ(cli.size(), 1u);
  const std::vector<std::string> finalizeArgv{"finalize-audio", wav.string(), "--json"};
  EXPECT_EQ(argvOf(cli[0]), finalizeArgv);
  // Both sides are canonicalised, so a symlinked temporary folder cannot make equal paths compare
  // unequal.
  EXPECT_EQ(fs::canonical(cli[0]["cwd"].get<std::string>()), fs::canonical(app.rt.projectRoot()));
  EXPECT_EQ(cli[0]["env"]["PARLOWEN_KESTROW_SERVER_URL"], "http://127.0.0.1:8188") << "base address, no path";

  // The same clip runs a second time, so the rescue's entry is `cli[1]`.
  const PassResult rescued = d->fallbackRescue(run);
  ASSERT_TRUE(rescued.payload) << rescued.error.value_or("");
  EXPECT_EQ(rescued.payload->text, "one two three");
  cli = app.rt.journal("cli");
  ASSERT_EQ(cli.size(), 2u);
  EXPECT_EQ(argvOf(cli[1]), (std::vector<std::string>{"dictate-audio", wav.string(), "--json",
                                                      "--no-cleanup", "--skip-process-fallback"}));
  EXPECT_FALSE(cli[1]["env"].contains("PARLOWEN_KESTROW_SERVER_URL")) << "the rescue has no overrides";
}

TEST(ToolPasses, FailuresGiveTheirErrorTexts) {
  // A 2,000-character error has to come back whole, not shortened.
  const std::string longError(2000, 'e');
  const struct {
    const char* name;
    ordered_json answer;
    std::string finalizeError, rescueError;  // "<app>" stands for the application's name
  } cases[] = {
      {"status 1, empty standard error", {{"exit", 1}, {"stdout", "only the output"}}, "only the output",
       "only the output"},
      {"status 3 with standard error", {{"exit", 3}, {"stdout", "out"}, {"stderr", "the error\n"}}, "the error\n",
       "the error\n"},
      {"blank text", {{"stdout", "[kestrow] x\n{\"text\": \"  \\n \"}\n"}}, "<app> finalizer produced no text.",
       "<app> rescue path produced no text."},
      {"no JSON", {{"stdout", "[kestrow] nothing to say\n"}}, "<app> finalizer produced no text.",
       "<app> rescue path produced no text."},
      {"a 2,000-character error", {{"exit", 1}, {"stderr", longError}}, longError, longError},
  };
  // From the cases: a non-zero exit gives standard error when there is any and standard output
  // otherwise. A run whose JSON text is blank, or that prints no JSON, gives the pass's own
  // "produced no text" message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app for each case keeps each case's journal and scenario apart.
    ToolPassApp app("passes-fail");
    auto d = app.make();
    // Both subcommands get the same scripted answer, so the finalizer and the rescue are compared
    // on identical output.
    app.rt.writeScenario({{"finalize-audio", {c.answer}}, {"dictate-audio", {c.answer}}});
    const fs::path wav = app.rt.renderWords("clip", {"one"});
    const auto expand = [&](std::string text) {
      // Only a leading "<app>" is replaced, by the delegate's application name.
      if (text.rfind("<app>", 0) == 0) text.replace(0, 5, d->globals().appName);
      return text;
    };
    const PassResult f = d->finalize(app.run(wav));
    EXPECT_FALSE(f.payload);
    EXPECT_EQ(f.error, expand(c.finalizeError));
    const PassResult r = d->fallbackRescue(app.run(wav));
    EXPECT_FALSE(r.payload);
    EXPECT_EQ(r.error, expand(c.rescueError));
  }
}

TEST(ToolPasses, AToolThatCannotStartEndsEveryPassCleanly) {
  ToolPassApp app("passes-nostart");
  // Points the tool's interpreter at a path that does not exist, so every launch fails before the
  // tool can run.
  app.fakes.environment->set("PARLOWEN_PYTHON", (app.rt.root() / "no-such-python").string());
  auto d = app.make();
  d->localServices.backgroundPolishJobs.erase(parlowen::BackgroundPolishAction::structure);
  const fs::path wav = app.rt.renderWords("clip", {"one"});
  const struct {
    parlowen::BackgroundPolishAction action;
    std::string status, errorType;
  } cases[] = {
      {parlowen::BackgroundPolishAction::finalizer, "finalizer_skipped", "finalizer_error"},
      {parlowen::BackgroundPolishAction::fallbackRescue, "fallback_rescue_skipped", "fallback_rescue_error"},
      {parlowen::BackgroundPolishAction::termPolish, "term_polish_skipped", "term_polish_error"},
  };
  // Each case adds one row to the same history file, so `row` counts the rows already written.
  size_t row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case gets its own copy of the clip, because each pass ends by cleaning up its clip.
    const fs::path clip = app.rt.root() / (c.status + ".wav");
    fs::copy_file(wav, clip);
    const ActiveRun run = app.run(clip, "20260301-090500-NOSTRT");
    // The flag is raised by hand so the pass has something to lower. Calls and events are cleared
    // so the checks below see this case alone.
    d->localServices.isFinalizing = true;
    d->calls.clear();
    d->events.clear();
    ASSERT_TRUE(d->submitBackgroundPolishJob(c.action, Inputs{run, toolDraft("a draft of words"), {}, {}, true, true}));
    // The job's completion is queued on the fake loop; running the loop until idle finishes it.
    app.fakes.loop->runUntilIdle();
    const auto rows = app.historyRows();
    ASSERT_EQ(rows.size(), row + 1);
    EXPECT_EQ(rows[row]["status"], c.status);
    EXPECT_EQ(rows[row]["error_type"], c.errorType);
    ++row;
    EXPECT_FALSE(d->localServices.isFinalizing);
    std::vector<parlowen::testing::Call> symbols;
    for (const auto& call : d->calls)
      if (call.name == "applyMenuBarSymbol") symbols.push_back(call);
    // Exactly one symbol change per failed pass, and it is to idle.
    EXPECT_EQ(symbols, (std::vector<parlowen::testing::Call>{{"applyMenuBarSymbol", {"idle"}}}));
    EXPECT_EQ(d->calls.back(), (parlowen::testing::Call{"cleanupAudioIfNeeded", {clip.string()}}));
    // No term polish draft file is left beside the clip, whichever action failed.
    EXPECT_FALSE(fs::exists(parlowen::AppDelegate::termPolishDraftFile(clip)));
    if (c.action == parlowen::BackgroundPolishAction::fallbackRescue) {
      std::vector<parlowen::EventFields> errors;
      for (const auto& [name, fields] : d->events)
        if (name == "fallback_rescue_error") errors.push_back(fields);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(std::get<std::string>(errors[0].at("error")).find("no-such-python"), std::string::npos);
      // A rescue that ended with no text records -1 as its final character count.
      EXPECT_EQ(errors[0].at("final_chars"), parlowen::EventFieldValue(int64_t{-1}));
    }
  }
  // Nothing reached the journal, because the interpreter never started.
  EXPECT_TRUE(app.rt.journal("cli").empty()) << "nothing ran";
}

// ---- Term polish: the draft file ---------------------------------------------------

TEST(ToolPasses, TermPolishDraftFileContentAndRemoval) {
  ToolPassApp app("passes-term");
  auto d = app.make();
  const fs::path rendered = app.rt.renderWords("clip", {"one", "two"});
  // A copy with no extension shows how the draft file is named: "recording" gives
  // "recording.draft.txt", while "clip.wav" gives "clip.draft.txt".
  const fs::path noExtension = app.rt.root() / "recording";
  fs::copy_file(rendered, noExtension);
  const std::string draft = "  one, two \n";  // written as it is, not trimmed

  // termPolish writes the draft file and runs the tool, but leaves the file behind for
  // finishTermPolish to remove.
  const PassResult result = d->termPolish(app.run(noExtension), toolDraft(draft));
  ASSERT_TRUE(result.payload) << result.error.value_or("");
  const fs::path draftFile = app.rt.root() / "recording.draft.txt";
  ASSERT_TRUE(fs::exists(draftFile)) << "left for the completion";
  EXPECT_EQ(parlowen::testing::readWholeFile(draftFile), draft);
  const auto cli = app.rt.journal("cli");
  ASSERT_EQ(cli.size(), 1u);
  EXPECT_EQ(argvOf(cli[0]), (std::vector<std::string>{"term-polish-audio", noExtension.string(),
                                                      "--draft-file", draftFile.string(), "--json"}));
  EXPECT_EQ(cli[0]["draft"], draft) << "the tool read the draft";
  EXPECT_FALSE(cli[0]["env"].contains("PARLOWEN_KESTROW_SERVER_URL"));

  // The completion both deletes the draft file and records the outcome in history.
  d->finishTermPolish(Inputs{app.run(noExtension), toolDraft(draft), {}, {}, true, true}, result);
  EXPECT_FALSE(fs::exists(draftFile));
  EXPECT_EQ(app.historyRows().at(0)["status"], "term_polish_skipped") << "the rule refuses a text without terms";
}

TEST(ToolPasses, TermPolishDraftThatCannotBeWrittenStartsNoTool) {
  ToolPassApp app("passes-term-unwritable");
  auto d = app.make();
  // The parent folder "gone" does not exist, so writing the draft file beside the clip fails.
  const fs::path missingFolder = app.rt.root() / "gone" / "clip.wav";
  const PassResult result = d->termPolish(app.run(missingFolder), toolDraft("draft"));
  EXPECT_FALSE(result.payload);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->rfind("Could not save term polish draft: ", 0), 0u) << *result.error;
  EXPECT_NE(result.error->find("clip.draft.txt"), std::string::npos) << *result.error;
  // Equal start and end times show that no tool run was timed, because the failure came before any
  // launch.
  EXPECT_EQ(result.startedAt, result.endedAt);
  EXPECT_TRUE(app.rt.journal("cli").empty());

  // Exit 2 with only standard output, so that output becomes the error text.
  app.rt.writeScenario({{"term-polish-audio", {{{"exit", 2}, {"stdout", "bad draft"}}}}});
  const fs::path wav = app.rt.renderWords("clip", {"one"});
  const PassResult failed = d->termPolish(app.run(wav), toolDraft("draft"));
  EXPECT_EQ(failed.error, "bad draft");
  // Even after a failed run, the completion deletes the draft file the pass wrote and records a
  // term polish error.
  d->finishTermPolish(Inputs{app.run(wav), toolDraft("draft"), {}, {}, true, true}, failed);
  EXPECT_FALSE(fs::exists(parlowen::AppDelegate::termPolishDraftFile(wav)));
  const auto row = app.historyRows().at(0);
  EXPECT_EQ(row["status"], "term_polish_skipped");
  EXPECT_EQ(row["error_type"], "term_polish_error");
}

}  // namespace
