// Feedback marks, clipboard corrections, correction capture, edit learning
// and background learning: on fakes in virtual time, and through the fake
// local runtime where the tool or the server must really answer.

#include "HistoryFixtures.hpp"
#include "tests/support/runtime/FakeRuntime.hpp"

#include "ParlowenHotkey/KestrowCommands.hpp"
#include "Platform/Core/DateText.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/System/ScriptedChildProcesses.hpp"
#include "Platform/Text/Text.hpp"
#include "Platform/System/ChildProcesses.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace parlowen;
using parlowen::testing::HistoryDelegate;
using parlowen::testing::HistoryRig;
using parlowen::testing::readJSONLines;
using platform::Json;
using platform::app::Seconds;
using nlohmann::ordered_json;

namespace {

/// A history delegate on fakes whose roots are a fake runtime's folders and
/// whose children are real.
struct LearningRuntimeApp {
  // Points every root the app reads at the fake runtime: the project root, the data root, the fake
  // Kestrow journal and scenario files, the temporary folder and the bundle resources.
  explicit LearningRuntimeApp(const std::string& name) : rt(name) {
    fakes.environment->set("PARLOWEN_ROOT", rt.projectRoot().string());
    fakes.environment->set("PARLOWEN_APP_DATA_ROOT", (rt.root() / "data").string());
    fakes.environment->set("FAKE_KESTROW_JOURNAL", rt.journalPath().string());
    fakes.environment->set("FAKE_KESTROW_SCENARIO", rt.scenarioPath().string());
    fakes.environment->set("TMPDIR", platform::paths::temporaryDirectory().string());
    fakes.bundle->resources = rt.resources();
  }
  // Builds the delegate with real child processes in place of the fake ones, so commands run the
  // fake runtime's tools. The configuration sets local services such as the Kestrow port.
  std::shared_ptr<HistoryDelegate> make(LocalServiceConfiguration config = {}) {
    auto services = fakes.services();
    services.childProcesses = platform::system::makeSystemChildProcesses();
    auto globals = makeAppGlobals(services);
    globals.localServices = std::move(config);
    // The delegate is kept in the member as well as returned, so it lives as long as the app
    // object.
    delegate = std::make_shared<HistoryDelegate>(services, globals, rt.projectRoot());
    return delegate;
  }
  // The history file below the data root that the constructor placed in the environment.
  fs::path historyFile() const { return rt.root() / "data" / "logs" / "history.jsonl"; }
  testsupport::FakeRuntime rt;
  platform::app::fake::FakeServices fakes;
  std::shared_ptr<HistoryDelegate> delegate;
};

// Searches from the end, so the newest event with that name is returned. Returns null when no such
// event was logged.
const EventFields* lastEvent(const HistoryDelegate& d, const std::string& name) {
  for (auto it = d.events.rbegin(); it != d.events.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

// Adds the result of the comparison, which converts to 1 or 0.
size_t countEvents(const HistoryDelegate& d, const std::string& name) {
  size_t n = 0;
  for (const auto& e : d.events) n += e.first == name;
  return n;
}

// std::get throws if the field does not hold text.
std::string fieldText(const EventFields& fields, const std::string& key) { return std::get<std::string>(fields.at(key)); }

// Writes each line in binary mode followed by a line feed, creating the folders first. An empty
// string gives an empty line.
void writeLearningLines(const fs::path& file, const std::vector<std::string>& lines) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  for (const auto& l : lines) out << l << "\n";
}

}  // namespace

// ---- Feedback marks ----------------------------------------------------------------

TEST(FeedbackMarks, WithoutATranscriptOnlyTheHUDSpeaks) {
  // With no latest transcript, the mark writes no feedback file and logs no event; it only shows
  // an info HUD.
  HistoryRig rig;
  auto d = rig.makeHistory();
  d->markLatestTranscriptBad();
  ASSERT_EQ(d->huds.size(), 1u);
  EXPECT_EQ(d->huds[0].title, "No transcript yet");
  EXPECT_EQ(d->huds[0].subtitle, "Dictate once, then mark it here.");
  EXPECT_EQ(d->huds[0].state, "INFO");
  EXPECT_EQ(d->huds[0].accent, PWTheme::violet);
  EXPECT_EQ(d->huds[0].autoHide, 2.0);
  EXPECT_FALSE(fs::exists(d->feedbackFile()));
  EXPECT_TRUE(d->events.empty());
}

TEST(FeedbackMarks, RowsWithAndWithoutAHistory) {
  struct Case {
    std::string name;
    std::vector<std::string> historyLines;
    Json expectedExtra;  // the keys beyond the seven base keys
  };
  // Each case seeds the history differently. Only the time of day from the row's created_at is
  // copied, and the latency comes from timings.release_to_paste_seconds. With two rows the newest
  // is used: its route falls back to asr_engine, its latency key is left out, and target_app_name
  // becomes Unknown when the row names no app.
  const std::vector<Case> cases{
      {"no history", {}, Json::object()},
      {"a row with a latency",
       {R"({"created_at":"2026-03-01T09:05:07Z","status":"paste_attempted","route":"whisper_server",)"
        R"("target_app":{"name":"Editor","bundle_id":"org.example.Editor"},"timings":{"release_to_paste_seconds":0.75},"raw_text":"older words"})"},
       {{"history_created_at", "09:05:07"},
        {"history_status", "paste_attempted"},
        {"history_route", "whisper_server"},
        {"history_latency_seconds", 0.75},
        {"target_app_name", "Editor"}}},
      {"the newest row without a latency",
       {R"({"created_at":"2026-03-01T09:05:07Z","status":"ok","raw_text":"first"})",
        R"({"created_at":"2026-03-01T10:00:00Z","status":"copy_fallback","asr_engine":"kestrow","raw_text":"second"})"},
       {{"history_created_at", "10:00:00"},
        {"history_status", "copy_fallback"},
        {"history_route", "kestrow"},
        {"target_app_name", "Unknown"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryRig rig;
    // Advances the loop clock so that created_at is computed from a non-zero time.
    rig.fakes.loop->advance(Seconds(1773000000));
    if (!c.historyLines.empty()) writeLearningLines(rig.historyFile(), c.historyLines);
    auto d = rig.makeHistory();
    // The text has a double space and a tab. The stored text keeps them, while the preview
    // collapses white space and is cut, ending in ...
    d->pipeline.latestTranscript = "the  marked\ttranscript with quite a few words in it";
    d->markLatestTranscriptBad();

    const auto rows = readJSONLines(d->feedbackFile());
    ASSERT_EQ(rows.size(), 1u);
    Json expected = {{"created_at", platform::dates::iso8601UTC(rig.fakes.loop->clock().now())},
                     {"kind", "bad_transcript"},
                     {"source", "menu_latest"},
                     {"text", "the  marked\ttranscript with quite a few words in it"},
                     {"preview", "the marked transcript with quite a ..."},
                     {"offline_mode", true},
                     {"app", d->globals().appName}};
    // Adds the case's keys after the base keys, so one comparison checks both sets.
    for (const auto& [k, v] : c.expectedExtra.items()) expected[k] = v;
    EXPECT_EQ(rows[0], expected);
    // The file holds keys in the order written: the base keys first.
    EXPECT_EQ(rows[0].begin().key(), "created_at");

    const auto* event = lastEvent(*d, "feedback_marked");
    ASSERT_TRUE(event);
    EXPECT_EQ(fieldText(*event, "kind"), "bad_transcript");
    EXPECT_EQ(fieldText(*event, "feedback_path"), d->feedbackFile().string());
    EXPECT_EQ(fieldText(*event, "preview"), "the marked transcript with quite a ...");
    // write_succeeded is true because the row was written.
    EXPECT_TRUE(std::get<bool>(event->at("write_succeeded")));
    ASSERT_EQ(d->huds.size(), 1u);
    EXPECT_EQ(d->huds[0].title, "Marked for review");
    EXPECT_EQ(d->huds[0].subtitle, "Saved locally. No data sent.");
    EXPECT_EQ(d->huds[0].accent, PWTheme::amber);
    EXPECT_EQ(d->huds[0].autoHide, 2.5);
  }
}

TEST(FeedbackMarks, AnUnwritableFeedbackFileIsNeverAnnouncedAsSaved) {
  HistoryRig rig;
  auto d = rig.makeHistory();
  // A folder in the file's place makes the append fail. The call still logs feedback_marked, with
  // write_succeeded false.
  fs::create_directories(d->feedbackFile());  // a folder where the file should be
  EXPECT_FALSE(d->appendFeedbackEvent("bad_transcript", "words"));
  ASSERT_EQ(countEvents(*d, "feedback_marked"), 1u);
  EXPECT_FALSE(std::get<bool>(lastEvent(*d, "feedback_marked")->at("write_succeeded")));
  // A text that is not UTF-8 cannot be written at all: no row, no event.
  EXPECT_FALSE(d->appendFeedbackEvent("bad_transcript", std::string("\xff\xfe", 2)));
  // The count stays at one because the text fails before any event is logged.
  EXPECT_EQ(countEvents(*d, "feedback_marked"), 1u);

  // The menu's mark says it was not kept, never "Saved locally".
  d->pipeline.latestTranscript = "words";
  // appendFeedbackEvent showed no HUD, so this is the first one. The failed write turns the mark
  // into a FAIL HUD.
  d->markLatestTranscriptBad();
  ASSERT_EQ(d->huds.size(), 1u);
  EXPECT_EQ(d->huds[0].title, "Could not mark for review");
  EXPECT_EQ(d->huds[0].subtitle, "The feedback file could not be written.");
  EXPECT_EQ(d->huds[0].state, "FAIL");
}

// ---- Clipboard corrections ------------------------------------------------------------

TEST(ClipboardCorrection, ParsesFromATable) {
  using C = AppDelegate::ClipboardCorrection;
  // A side of 120 characters is accepted and a side of 121 is rejected, whether it is the source
  // or the replacement.
  const std::string long120(120, 'x'), long121(121, 'x');
  const struct {
    std::string text;
    std::optional<C> expected;
    // Each case uses en_US unless it names a locale. The locale decides which pairs differ only in
    // case and are therefore no correction.
    std::string locale = "en_US";
  } cases[] = {
      {"teh -> the", C{"teh", "the"}},
      {"  kubernetis=>Kubernetes  ", C{"kubernetis", "Kubernetes"}},
      {"arrow => a -> b", C{"arrow", "a -> b"}},  // "=>" first, its right side keeps "->"
      {"a -> b -> c", std::nullopt},               // three parts for "->", one for the others
      {"x = y", C{"x", "y"}},
      {"colour = a => b => c", std::nullopt},       // "=>" gives three parts, "=" gives four
      {"wrong ->\nright", C{"wrong", "right"}},     // split over two lines
      {"wrong\n->\nright\n", C{"wrong", "right"}},
      {"Parlowen -> parlowen", std::nullopt},      // differs only in case
      {"STRASSE -> straße", std::nullopt},
      {"Istanbul -> istanbul", C{"Istanbul", "istanbul"}, "tr_TR"},  // Turkish: I and i differ
      {"ISTANBUL -> ıstanbul", std::nullopt, "tr_TR"},
      {"-> right", std::nullopt},
      {"wrong ->   ", std::nullopt},
      {"no separator at all", std::nullopt},
      {"", std::nullopt},
      {long120 + " -> y", C{long120, "y"}},
      {long121 + " -> y", std::nullopt},
      {"y -> " + long121, std::nullopt},
      {"naïve -> naive", C{"naïve", "naive"}},
  };
  for (const auto& c : cases) {
    // The case's text is printed on failure so that the failing row can be found.
    EXPECT_EQ(AppDelegate::parseClipboardCorrection(c.text, c.locale), c.expected) << c.text;
  }
}

TEST(ClipboardCorrection, TheUsersLocaleComesFromTheEnvironment) {
  HistoryRig rig;
  // LANG gives tr_TR, so the Turkish case rules apply and the pair counts as a correction.
  rig.fakes.environment->set("LANG", "tr_TR.UTF-8");
  auto d = rig.makeHistory();
  EXPECT_EQ(d->userLocaleID(), "tr_TR");
  EXPECT_TRUE(d->parseClipboardCorrection("Istanbul -> istanbul"));
  // LC_ALL, set afterwards, wins over LANG and is read on each call without rebuilding the
  // delegate. Under en_GB the pair differs only in case.
  rig.fakes.environment->set("LC_ALL", "en_GB.UTF-8");
  EXPECT_FALSE(d->parseClipboardCorrection("Istanbul -> istanbul"));
}

TEST(ClipboardCorrection, NothingToTeachRunsNothing) {
  HistoryRig rig;
  // Scripted child processes record every run, so the test can show that nothing was started.
  auto scripted = std::make_shared<platform::system::ScriptedChildProcesses>();
  rig.services.childProcesses = scripted;
  auto d = rig.makeHistory();
  // No clipboard text, text with no separator and a case-only pair all fail to parse, and all give
  // the same prompt HUD.
  for (const std::optional<std::string>& clipboard :
       std::vector<std::optional<std::string>>{std::nullopt, "plain words", "Same -> same"}) {
    // The pasteboard is cleared on each round so that the nullopt case really finds it empty.
    rig.fakes.desktop->pasteboard().clearContents();
    if (clipboard) rig.fakes.desktop->pasteboard().userCopies(*clipboard);
    d->huds.clear();
    d->learnClipboardCorrection();
    // Runs pending loop work so that any posted HUD appears before the check.
    rig.fakes.loop->runUntilIdle();
    ASSERT_EQ(d->huds.size(), 1u);
    EXPECT_EQ(d->huds[0].title, "Copy a correction first");
    EXPECT_EQ(d->huds[0].subtitle, "Use format: wrong -> right");
    EXPECT_EQ(d->huds[0].state, "LEARN");
    EXPECT_EQ(d->huds[0].accent, PWTheme::amber);
    EXPECT_EQ(d->huds[0].autoHide, 3.0);
  }
  EXPECT_TRUE(scripted->runs().empty());
}

TEST(ClipboardCorrection, TheToolLearnsThePairAndTheOutcomeComesAfterItEnded) {
  LearningRuntimeApp app("learn-phrase");
  auto d = app.make();
  // The clipboard holds both => and ->. The split is on =>, and the replacement keeps -> k8s, as
  // the tool's arguments show.
  app.fakes.desktop->pasteboard().userCopies("kubernetis => Kubernetes -> k8s");
  d->learnClipboardCorrection();
  EXPECT_TRUE(d->huds.empty());  // posted to the main loop, not shown from the worker
  app.fakes.loop->runUntilIdle();
  ASSERT_EQ(d->huds.size(), 1u);
  EXPECT_EQ(d->huds[0].title, "Learned correction");
  EXPECT_EQ(d->huds[0].subtitle, "kubernetis -> Kubernetes -> k8s");
  EXPECT_EQ(d->huds[0].state, "LEARN");
  EXPECT_EQ(d->huds[0].accent, PWTheme::mint);
  EXPECT_EQ(d->huds[0].autoHide, 3.0);

  const auto cli = app.rt.journal("cli");
  ASSERT_EQ(cli.size(), 1u);
  // The pair is passed after a -- marker, which follows the fixed note.
  EXPECT_EQ(cli[0]["argv"], (ordered_json{"learn-phrase", "--note", "Approved from Parlowen Local clipboard correction",
                                          "--", "kubernetis", "Kubernetes -> k8s"}));
  EXPECT_TRUE(cli[0]["accepted"].get<bool>());
  // Canonical forms are compared, so two spellings of the same folder count as equal.
  EXPECT_EQ(fs::canonical(cli[0]["cwd"].get<std::string>()), fs::canonical(app.rt.projectRoot()));
  // The tool ran once on a worker at utility quality.
  EXPECT_EQ(app.fakes.loop->workerPostsByQuality()[platform::app::QualityOfService::utility], 1u);
}

// Phrases that start with dashes, even -- itself, still arrive after the -- marker as plain
// phrases.
TEST(ClipboardCorrection, PhrasesThatLookLikeOptionsReachTheToolAsPhrases) {
  const struct {
    std::string clipboard, source, replacement;
  } cases[] = {
      {"--history -> x", "--history", "x"},
      {"-v -> --verbose", "-v", "--verbose"},
      {"--note -> --", "--note", "--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clipboard);
    LearningRuntimeApp app("learn-dash");
    auto d = app.make();
    app.fakes.desktop->pasteboard().userCopies(c.clipboard);
    d->learnClipboardCorrection();
    app.fakes.loop->runUntilIdle();
    ASSERT_EQ(d->huds.size(), 1u);
    EXPECT_EQ(d->huds[0].title, "Learned correction");
    const auto cli = app.rt.journal("cli");
    ASSERT_EQ(cli.size(), 1u);
    EXPECT_EQ(cli[0]["argv"], (ordered_json{"learn-phrase", "--note", "Approved from Parlowen Local clipboard correction",
                                            "--", c.source, c.replacement}));
    EXPECT_TRUE(cli[0]["accepted"].get<bool>());
  }
}

// When standard error is not empty, its trimmed text is the subtitle and standard output is
// ignored. When it is empty, the subtitle is the trimmed standard output cut to 96 characters.
TEST(ClipboardCorrection, AFailingToolShowsItsErrorElseTheStartOfItsOutput) {
  const std::string longOutput =
      "  Traceback: the learner could not open its phrase store because the configuration folder is read-only and "
      "more\n";
  struct Case {
    std::string name;
    ordered_json answer;
    std::string subtitle;
  };
  const std::vector<Case> cases{
      {"standard error", {{"exit", 3}, {"stdout", "ignored"}, {"stderr", "\n  store locked  \n"}}, "store locked"},
      {"empty standard error", {{"exit", 1}, {"stdout", longOutput}, {"stderr", ""}},
       platform::text::trimmed(longOutput).substr(0, 96)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LearningRuntimeApp app("learn-fail");
    // The scenario makes learn-phrase answer with this case's exit code and output.
    app.rt.writeScenario({{"learn-phrase", {c.answer}}});
    auto d = app.make();
    app.fakes.desktop->pasteboard().userCopies("teh -> the");
    d->learnClipboardCorrection();
    app.fakes.loop->runUntilIdle();
    ASSERT_EQ(d->huds.size(), 1u);
    EXPECT_EQ(d->huds[0].title, "Learning failed");
    EXPECT_EQ(d->huds[0].subtitle, c.subtitle);
    EXPECT_EQ(d->huds[0].state, "FAIL");
    EXPECT_EQ(d->huds[0].accent, PWTheme::coral);
    EXPECT_EQ(d->huds[0].autoHide, 4.0);
  }
}

// An interpreter path that does not exist makes the launch itself fail. The tool never writes to
// the journal, and the HUD carries the launch error.
TEST(ClipboardCorrection, AToolThatCannotStartFailsWithTheLaunchError) {
  LearningRuntimeApp app("learn-missing");
  app.fakes.environment->set("PARLOWEN_PYTHON", (app.rt.root() / "no-such-python").string());
  auto d = app.make();
  app.fakes.desktop->pasteboard().userCopies("teh -> the");
  d->learnClipboardCorrection();
  app.fakes.loop->runUntilIdle();
  ASSERT_EQ(d->huds.size(), 1u);
  EXPECT_EQ(d->huds[0].title, "Learning failed");
  EXPECT_FALSE(d->huds[0].subtitle.empty());
  EXPECT_TRUE(app.rt.journal("cli").empty());
}

// ---- Correction capture ---------------------------------------------------------------

namespace {

/// A delegate with a text field of another application, in virtual time;
/// edit-learning posts are recorded instead of sent.
class CaptureDelegate : public HistoryDelegate {
 public:
  using HistoryDelegate::HistoryDelegate;
  // Each call to postLearnEdit is stored here as a (pasted, edited) pair, and no request is made.
  std::vector<std::pair<std::string, std::string>> learnPosts;
  void postLearnEdit(const std::string& pasted, const std::string& edited) override {
    learnPosts.emplace_back(pasted, edited);
  }
};

struct CaptureRig : HistoryRig {
  // Launches an editor app with pid 4242 and one empty text field, focuses the field and brings
  // the app to the front, so the accessibility focus points at that field.
  CaptureRig() {
    editor = fakes.desktop->launch(4242, "org.example.Editor", "Editor");
    field = editor->addField("");
    editor->focused = field;
    fakes.desktop->bringToFront(editor);
  }
  // The delegate is stored in rig.delegate as well, so the rig holds a second strong reference
  // until it is reset.
  std::shared_ptr<CaptureDelegate> makeCapture() {
    auto made = std::make_shared<CaptureDelegate>(services, makeAppGlobals(services), project);
    delegate = made;
    return made;
  }
  // Returns the focused element, or a default element when the fake reports none.
  platform::app::AccessibilityElement element() {
    auto answer = fakes.desktop->accessibility().focusedElement();
    return answer.value.value_or(platform::app::AccessibilityElement());
  }
  // The argument is an absolute time; the loop advances by its difference from the current time
  // before step runs.
  void at(double seconds, const std::function<void()>& step) {
    fakes.loop->advance(Seconds(seconds - fakes.loop->now()));
    step();
  }
  std::shared_ptr<platform::app::fake::FakeApplication> editor;
  std::shared_ptr<platform::app::fake::FakeTextField> field;
};

}  // namespace

// A second schedule for the same run at 5 s replaces the first, so only one event appears, and its
// pasted text is the second paste.
TEST(CorrectionCapture, OfTwoPastesOfOneRunOnlyTheSecondCanEmit) {
  CaptureRig rig;
  auto d = rig.makeCapture();
  const auto el = rig.element();
  rig.field->setText("please send the report today");
  d->scheduleCorrectionCapture("run-1", "please send the report today", el);
  rig.at(5, [&] {
    rig.field->setText("please send the report today and tomorrow");
    d->scheduleCorrectionCapture("run-1", "please send the report today and tomorrow", el);
  });
  rig.at(6, [&] { rig.field->setText("please send the final report today and tomorrow"); });
  // At 25.5 s there is no event yet, because the looks now count from the second schedule at 5 s.
  rig.at(25.5, [&] { EXPECT_EQ(countEvents(*d, "correction_capture"), 0u); });
  rig.at(40, [] {});
  ASSERT_EQ(countEvents(*d, "correction_capture"), 1u);
  const auto& e = *lastEvent(*d, "correction_capture");
  EXPECT_EQ(fieldText(e, "run_id"), "run-1");
  EXPECT_EQ(fieldText(e, "pasted_text"), "please send the report today and tomorrow");
  EXPECT_EQ(fieldText(e, "edited_text"), "please send the final report today and tomorrow");
  // After the event, both the baseline and the snapshot maps are empty.
  EXPECT_TRUE(d->history.correctionCaptureBaseline.empty());
  EXPECT_TRUE(d->history.correctionCaptureSnapshots.empty());
}

TEST(CorrectionCapture, WhatTheFieldHoldsDecidesTheEvent) {
  const std::string pasted = "meet me at the station at noon";
  struct Case {
    std::string name;
    std::optional<std::string> at8, at25;  // the field's text before each snapshot (none: unchanged)
    std::optional<std::string> edited;     // the event's edited text, none for no event
  };
  // The field changes at 7 s and at 24 s, and the last look is done by 26 s. A change of only
  // white space and case, or a text unrelated to the paste, gives no event. An edit seen at the
  // first look is reported even if the field is cleared later.
  const std::vector<Case> cases{
      {"untouched", {}, {}, {}},
      {"only white space and case changed", {}, "Meet me  at the station at NOON ", {}},
      {"edited before the last look", "meet me at the main station at noon", {},
       "meet me at the main station at noon"},
      {"edited, then the field cleared", "meet me at the main station at noon", "",
       "meet me at the main station at noon"},
      {"replaced by something else", {}, "completely different words here", {}},
      {"edited after the first look", {}, "meet me at the station at one", "meet me at the station at one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRig rig;
    auto d = rig.makeCapture();
    // The field holds the paste when the capture is scheduled.
    rig.field->setText(pasted);
    d->scheduleCorrectionCapture("run-7", pasted, rig.element());
    rig.at(7, [&] {
      if (c.at8) rig.field->setText(*c.at8);
    });
    rig.at(24, [&] {
      if (c.at25) rig.field->setText(*c.at25);
    });
    rig.at(26, [] {});
    if (!c.edited) {
      EXPECT_EQ(countEvents(*d, "correction_capture"), 0u);
    } else {
      ASSERT_EQ(countEvents(*d, "correction_capture"), 1u);
      EXPECT_EQ(fieldText(*lastEvent(*d, "correction_capture"), "edited_text"), *c.edited);
    }
    // Whatever the outcome, the run's baseline is gone after the last look.
    EXPECT_TRUE(d->history.correctionCaptureBaseline.empty());
  }
}

TEST(CorrectionCapture, LongTextsAreCutInTheEvent) {
  CaptureRig rig;
  auto d = rig.makeCapture();
  std::string pasted;
  // 500 words of six characters each make 3000 characters, longer than the 2000-character cut.
  for (int i = 0; i < 500; ++i) pasted += "word" + std::to_string(i % 7) + " ";
  rig.field->setText(pasted);
  d->scheduleCorrectionCapture("run-long", pasted, rig.element());
  // The edit is made before any look, so every snapshot sees the changed text.
  rig.field->setText("start " + pasted);
  rig.at(30, [] {});
  ASSERT_EQ(countEvents(*d, "correction_capture"), 1u);
  const auto& e = *lastEvent(*d, "correction_capture");
  // Both texts are cut to their first 2000 characters.
  EXPECT_EQ(fieldText(e, "pasted_text"), pasted.substr(0, 2000));
  EXPECT_EQ(fieldText(e, "edited_text"), ("start " + pasted).substr(0, 2000));
}

TEST(CorrectionCapture, SwitchedOffOrWithoutAFieldNothingIsScheduled) {
  // Each of these values turns capture off, with letter case ignored.
  for (const std::string value : {"0", "false", "No", "OFF"}) {
    CaptureRig rig;
    rig.fakes.environment->set("PARLOWEN_CORRECTION_CAPTURE", value);
    auto d = rig.makeCapture();
    // When the switch is off, nothing is added to the loop's pending work.
    const size_t before = rig.fakes.loop->pendingLoopWork();
    d->scheduleCorrectionCapture("run-1", "words", rig.element());
    EXPECT_EQ(rig.fakes.loop->pendingLoopWork(), before) << value;
    EXPECT_TRUE(d->history.correctionCaptureBaseline.empty());
  }
  CaptureRig rig;
  auto d = rig.makeCapture();
  const size_t before = rig.fakes.loop->pendingLoopWork();
  // Without an element there is nothing to watch, so nothing is scheduled.
  d->scheduleCorrectionCapture("run-1", "words", std::nullopt);
  EXPECT_EQ(rig.fakes.loop->pendingLoopWork(), before);
  // Pending snapshots hold the delegate weakly: once it is gone they do nothing.
  d->scheduleCorrectionCapture("run-2", "words", rig.element());
  // One scheduled capture adds two pieces of loop work.
  EXPECT_EQ(rig.fakes.loop->pendingLoopWork(), before + 2);
  const std::weak_ptr<CaptureDelegate> weak = d;
  // Both strong references, the test's and the rig's, are dropped, so only the pending work's weak
  // hold remains.
  d.reset();
  rig.delegate.reset();
  EXPECT_TRUE(weak.expired());
  // Running past the snapshot times with the delegate gone must neither crash nor log.
  rig.at(30, [] {});
}

// ---- Manual accessibility ---------------------------------------------------------------

TEST(ManualAccessibility, LoggedOncePerProcessThatSucceededAndRetriedAfterAnError) {
  CaptureRig rig;
  auto d = rig.makeCapture();
  auto stubborn = rig.fakes.desktop->launch(5151, "org.example.Stubborn", "Stubborn");
  // Setting the attribute on this app fails with cannotComplete until the test switches it to
  // success.
  stubborn->setBooleanResult = platform::app::axerror::cannotComplete;

  // For one pid, a success is logged once and later calls are skipped, while every error is logged
  // and the pid is tried again.
  d->enableManualAccessibility(4242, "run-1");
  d->enableManualAccessibility(4242, "run-2");
  d->enableManualAccessibility(5151, "run-3");
  d->enableManualAccessibility(5151, "run-4");
  stubborn->setBooleanResult = platform::app::axerror::success;
  d->enableManualAccessibility(5151, "run-5");
  d->enableManualAccessibility(5151, "run-6");

  std::vector<std::tuple<std::string, int64_t, std::string>> logged;
  for (const auto& [name, fields] : d->events) {
    if (name != "manual_accessibility_enable") continue;
    logged.emplace_back(fieldText(fields, "run_id"), std::get<int64_t>(fields.at("target_pid")),
                        fieldText(fields, "result"));
  }
  // A failure's result text is error_ followed by the status number.
  const std::vector<std::tuple<std::string, int64_t, std::string>> expected{
      {"run-1", 4242, "success"}, {"run-3", 5151, "error_-25204"}, {"run-4", 5151, "error_-25204"},
      {"run-5", 5151, "success"}};
  EXPECT_EQ(logged, expected);
  // Only pids that succeeded are remembered; 5151 joins after run-5.
  EXPECT_EQ(d->history.manualAccessibilityEnabledPIDs, (std::set<int32_t>{4242, 5151}));
  // The editor's AXManualAccessibility attribute ended up true.
  EXPECT_TRUE(rig.editor->booleanAttributes.at("AXManualAccessibility"));
}

// ---- Edit learning ----------------------------------------------------------------------

TEST(EditLearning, WhatTheFieldHoldsAtTheNextRecordingDecidesThePost) {
  const std::string pasted = " fix the bug\n";  // 11 characters once trimmed
  struct Case {
    std::string name;
    std::optional<std::string> field;  // none: the field cannot be read
    bool posts;
    std::string switchValue = "";     // PARLOWEN_EDIT_LEARNING, "" for unset
  };
  // An edit posts when the trimmed field differs from the trimmed paste by more than white space
  // and is short enough. 33 characters, three times the paste's 11, still post, while 45 do not.
  // Only 0 switches learning off; false, no and off do not.
  const std::vector<Case> cases{
      {"an edit", "fix the nasty bug", true},
      {"three times as long", "fix the bug" + std::string(22, 'x'), true},
      {"the sentence plus three times as much", "fix the bug " + std::string(33, 'x'), false},
      {"cleared", "", false},
      {"only blanks", "  \n ", false},
      {"unchanged but for white space", "fix the bug  ", false},
      {"unreadable", std::nullopt, false},
      {"switched off by 0", "fix the nasty bug", false, "0"},
      {"false is not off", "fix the nasty bug", true, "false"},
      {"no is not off", "fix the nasty bug", true, "no"},
      {"off is not off", "fix the nasty bug", true, "off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRig rig;
    if (!c.switchValue.empty()) rig.fakes.environment->set("PARLOWEN_EDIT_LEARNING", c.switchValue);
    auto d = rig.makeCapture();
    // The paste and its element are what captureEditForLearningIfNeeded compares the field
    // against.
    d->pipeline.learnPastedText = pasted;
    d->pipeline.learnPastedElement = rig.element();
    if (c.field) {
      rig.field->setText(*c.field);
    } else {
      // Makes the field's value unreadable, so the capture gets no text.
      rig.field->valueReadable = false;
    }
    d->captureEditForLearningIfNeeded();
    if (c.posts) {
      ASSERT_EQ(d->learnPosts.size(), 1u);
      EXPECT_EQ(d->learnPosts[0], std::make_pair(pasted, *c.field));  // untrimmed, both
    } else {
      EXPECT_TRUE(d->learnPosts.empty());
    }
    // The pair is used once (and kept only while the switch is off).
    const bool off = c.switchValue == "0";
    // After the first call, the pair is cleared in every case but the switched-off one.
    EXPECT_EQ(d->pipeline.learnPastedText.has_value(), off);
    // A second call must not post again.
    d->captureEditForLearningIfNeeded();
    EXPECT_LE(d->learnPosts.size(), 1u);
  }
}

TEST(EditLearning, TheRepliesLearnedCountIsLogged) {
  LearningRuntimeApp app("learn-edit");
  LocalServiceConfiguration config;
  config.kestrowPort = testsupport::freeLocalPort();
  // The scenario answers four requests. Only a numeric learned in a successful reply counts: 5 is
  // logged as 5, while text, an array body and a 500 status each log 0. The fifth request gets the
  // default answer, which logs 1.
  app.rt.writeScenario({{"/learn-edit",
                         {{{"body", {{"learned", 5}}}},
                          {{"body", {{"learned", "2"}}}},
                          {{"raw_body", "[1]"}},
                          {{"status", 500}, {"body", {{"learned", 3}}}}}}});
  auto server = app.rt.startKestrowServer(config.kestrowPort);
  auto d = app.make(config);
  for (int i = 0; i < 5; ++i) d->postLearnEdit("teh cat", "the cat");  // the fifth gets the default answer
  std::vector<int64_t> learned;
  for (const auto& [name, fields] : d->events) {
    if (name == "learn_edit") learned.push_back(std::get<int64_t>(fields.at("learned")));
  }
  EXPECT_EQ(learned, (std::vector<int64_t>{5, 0, 0, 0, 1}));
  const auto requests = app.rt.journal("request");
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0]["path"], "/learn-edit");
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["body"], (ordered_json{{"pasted", "teh cat"}, {"edited", "the cat"}}));
  // Each post ran on a worker at utility quality.
  EXPECT_EQ(app.fakes.loop->workerPostsByQuality()[platform::app::QualityOfService::utility], 5u);

  // With the server gone, the post still logs learn_edit, with learned 0.
  server.reset();
  d->postLearnEdit("teh cat", "the cat");  // nobody listens
  EXPECT_EQ(std::get<int64_t>(lastEvent(*d, "learn_edit")->at("learned")), 0);
}

TEST(EditLearning, AListenerOfAnotherUserGetsNothing) {
  LearningRuntimeApp app("learn-edit-foreign");
  LocalServiceConfiguration config;
  config.kestrowPort = testsupport::freeLocalPort();
  auto server = app.rt.startKestrowServer(config.kestrowPort);
  // A crafted proc table lists the Kestrow port with a uid one above this process's effective uid.
  const auto proc = app.rt.root() / "crafted-proc";
  fs::create_directories(proc / "net");
  char port[8];
  // The port is written as four upper-case hexadecimal digits, the form the net/tcp table uses.
  std::snprintf(port, sizeof port, "%04X", config.kestrowPort);
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  std::ofstream(proc / "net" / "tcp") << header << "   0: 0100007F:" << port
                                      << " 00000000:0000 0A 00000000:00000000 00:00000000 00000000  "
                                      << ::geteuid() + 1 << "        0 4242 1 0000000000000000 100 0 0 10 0\n";
  // tcp6 holds only the header, so no other row exists for the port.
  std::ofstream(proc / "net" / "tcp6") << header;
  // procRoot makes the delegate read this folder instead of the system's proc table.
  config.procRoot = proc;
  auto d = app.make(config);
  d->postLearnEdit("my secret draft", "my secret edit");
  // No request reaches the server, yet learn_edit is still logged, with learned 0.
  EXPECT_TRUE(app.rt.journal("request").empty());
  ASSERT_TRUE(lastEvent(*d, "learn_edit"));
  EXPECT_EQ(std::get<int64_t>(lastEvent(*d, "learn_edit")->at("learned")), 0);
}

// ---- Background learning ------------------------------------------------------------------

TEST(BackgroundLearning, SwitchedOffNoTimerExists) {
  // Learning is off either way: an environment value of 0 wins over a true setting, and a false
  // setting turns it off when the environment is unset.
  for (const bool byEnvironment : {true, false}) {
    HistoryRig rig;
    if (byEnvironment) {
      rig.fakes.environment->set("PARLOWEN_BACKGROUND_LEARNING", "0");
      rig.fakes.settings->setBool("PARLOWEN_BACKGROUND_LEARNING", true);
    } else {
      rig.fakes.settings->setBool("PARLOWEN_BACKGROUND_LEARNING", false);
    }
    auto d = rig.makeHistory();
    const size_t before = rig.fakes.loop->pendingLoopWork();
    d->scheduleBackgroundLearning();
    // Switched off, it makes no timer and adds no loop work.
    EXPECT_FALSE(d->history.learningTimer);
    EXPECT_EQ(rig.fakes.loop->pendingLoopWork(), before);
  }
}

TEST(BackgroundLearning, SchedulingTwiceLeavesOneTimer) {
  HistoryRig rig;
  auto d = rig.makeHistory();
  d->scheduleBackgroundLearning();
  const auto first = d->history.learningTimer;
  ASSERT_TRUE(first);
  // Scheduling again invalidates the old timer and installs a new one.
  d->scheduleBackgroundLearning();
  ASSERT_TRUE(d->history.learningTimer);
  EXPECT_NE(d->history.learningTimer, first);
  EXPECT_FALSE(first->isValid());
  EXPECT_TRUE(d->history.learningTimer->isValid());
}

TEST(BackgroundLearning, GatesOfOneAttempt) {
  using platform::app::ThermalState;
  struct Case {
    std::string name;
    std::function<void(AppDelegate&)> busy;
    ThermalState thermal = ThermalState::nominal;
    double loadAverage = 1.0;  // on 4 processors
    bool samples;
    bool runs;
  };
  // Each case makes one gate fail. Busy states skip even the load sample, while the thermal and
  // load gates sample first and then decline. The load ratio is the load average over 4
  // processors: 2.996 gives 0.749 and runs, while 3.0 gives exactly 0.75 and does not.
  const std::vector<Case> cases{
      {"idle and cool", [](AppDelegate&) {}, ThermalState::nominal, 2.996, true, true},
      {"transcribing", [](AppDelegate& d) { d.pipeline.isTranscribing = true; }, ThermalState::nominal, 1, false, false},
      {"a run active", [](AppDelegate& d) { d.pipeline.activeRun = ActiveRun{}; }, ThermalState::nominal, 1, false,
       false},
      {"finalizing", [](AppDelegate& d) { d.localServices.isFinalizing = true; }, ThermalState::nominal, 1, false,
       false},
      {"a permission prompt open", [](AppDelegate& d) { d.pipeline.permissionRequestPending = true; },
       ThermalState::nominal, 1, false, false},
      {"still learning", [](AppDelegate& d) { d.history.isLearningTerms = true; }, ThermalState::nominal, 1, false,
       false},
      {"fair thermal state", [](AppDelegate&) {}, ThermalState::fair, 1, true, false},
      {"a load ratio of exactly 0.75", [](AppDelegate&) {}, ThermalState::nominal, 3.0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LearningRuntimeApp app("learn-history");
    // Four processors fix the denominator of the load ratio.
    app.fakes.process->processors = 4;
    app.fakes.process->loadAverage = c.loadAverage;
    app.fakes.process->thermal = c.thermal;
    auto d = app.make();
    c.busy(*d);
    const bool wasLearning = d->history.isLearningTerms;
    // One attempt. Whether it sampled the load and whether it ran are checked right after.
    d->runBackgroundLearningIfIdle();
    EXPECT_EQ(d->history.latestSystemLoadSampleAt.has_value(), c.samples);
    EXPECT_EQ(app.rt.journal("cli").size(), c.runs ? 1u : 0u);
    // The flag stays up until the main loop hears that the tool ended.
    EXPECT_EQ(d->history.isLearningTerms, c.runs || wasLearning);
    // Running the loop delivers the tool's end, which lowers the flag unless the case itself
    // raised it.
    app.fakes.loop->runUntilIdle();
    EXPECT_EQ(d->history.isLearningTerms, wasLearning);
  }
}

TEST(BackgroundLearning, TheTimersRunTheToolWithItsCommandLine) {
  LearningRuntimeApp app("learn-timers");
  app.fakes.process->processors = 4;
  app.fakes.process->loadAverage = 0.4;
  writeLearningLines(app.historyFile(), {R"({"status":"ok","raw_text":"a"})", "", R"({"status":"ok","raw_text":"b"})"});
  auto d = app.make();
  d->scheduleBackgroundLearning();
  // The first run comes at 90 s: none after 89 s, and one once a further second has passed.
  app.fakes.loop->advance(Seconds(89));
  EXPECT_TRUE(app.rt.journal("cli").empty());
  app.fakes.loop->advance(Seconds(1));
  ASSERT_EQ(app.rt.journal("cli").size(), 1u);
  const auto entry = app.rt.journal("cli")[0];
  // The arguments are fixed: the history path, limit 300, minimum count 2, skip when busy, a 0.75
  // load-ratio cap and JSON output.
  EXPECT_EQ(entry["argv"], (ordered_json{"learn-from-history", "--history", app.historyFile().string(), "--limit", "300",
                                         "--min-count", "2", "--skip-if-busy", "--max-load-ratio", "0.75", "--json"}));
  EXPECT_TRUE(entry["accepted"].get<bool>());
  EXPECT_EQ(fs::canonical(entry["cwd"].get<std::string>()), fs::canonical(app.rt.projectRoot()));
  // 90 plus 1110 brings the clock to 1200 s.
  app.fakes.loop->advance(Seconds(1110));
  EXPECT_EQ(app.rt.journal("cli").size(), 2u);  // the repeating timer's first tick at 1200 s
  // Another 1200 s reaches the next tick at 2400 s.
  app.fakes.loop->advance(Seconds(1200));
  EXPECT_EQ(app.rt.journal("cli").size(), 3u);
  // A failing tool leaves no trace in the application.
  EXPECT_TRUE(d->huds.empty());
  EXPECT_TRUE(d->events.empty());
}
