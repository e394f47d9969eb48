// Recovery of a failed dictation, meeting recording, and the main road of a
// dictation end to end, against the fake local runtime (its server on a free
// port, its tool as the interpreter) with real children; waits in virtual time.

#include "RecorderFixtures.hpp"
#include "RecordingAppDelegate.hpp"
#include "tests/support/runtime/FakeRuntime.hpp"

#include "ParlowenHotkey/AppEntry.hpp"
#include "Platform/AppFakes/FakeDesktop.hpp"
#include "Platform/AppFakes/FakeServices.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/System/ChildProcesses.hpp"
#include "Platform/Text/Text.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace recoverymeeting_tests {

namespace fs = std::filesystem;
using namespace parlowen;
using nlohmann::ordered_json;
using platform::app::fake::FakeServices;

/// The recording double with the parts under test given their real bodies;
/// the server readiness recorded only; HUD calls kept.
class RuntimeDelegate : public parlowen::testing::RecordingAppDelegate {
 public:
  using RecordingAppDelegate::RecordingAppDelegate;
  // One shown HUD, keeping only the title, subtitle, state and auto-hide delay. Colour, level and
  // undo details go to the real body but are not recorded.
  struct HUDShown {
    std::string title, subtitle, state;
    std::optional<double> autoHide;
  };
  // Every HUD in the order shown, including ones a later HUD replaced. Tests read the first one
  // and the last one.
  std::vector<HUDShown> huds;
  // The run ID of each readiness request, or an empty string when none was given. The override
  // never checks the server itself.
  std::vector<std::string> readiness;
  /// The main road: finish, paste and retention run for real.
  bool realFinish = false;

  void ensureNativeASRServerReady(const platform::net::Url&, const std::optional<std::string>& runID) override {
    readiness.push_back(runID.value_or(""));
  }
  void showHUD(const std::string& title, const std::string& subtitle, const std::string& state, const Color& accent,
               std::optional<double> level, std::optional<double> autoHide, std::optional<std::string> copyText,
               std::optional<std::string> undoText, std::optional<int32_t> undoTargetPID,
               const std::string& undoTargetBundleID) override {
    // Recorded before the real body runs, so the real HUD window still updates and tests can check
    // whether it is visible.
    huds.push_back(HUDShown{title, subtitle, state, autoHide});
    AppDelegate::showHUD(title, subtitle, state, accent, level, autoHide, copyText, undoText, undoTargetPID,
                         undoTargetBundleID);
  }
  // These overrides put back the base bodies that the recording double replaced, so recovery,
  // meeting recording and both stop paths run for real.
  void recoverLastFailedDictation() override { AppDelegate::recoverLastFailedDictation(); }
  void toggleMeetingRecording() override { AppDelegate::toggleMeetingRecording(); }
  void stopMeetingRecordingAndTranscribe() override { AppDelegate::stopMeetingRecordingAndTranscribe(); }
  void stopDictationAndTranscribe() override { AppDelegate::stopDictationAndTranscribe(); }
  void finish(const ActiveRun& run, platform::WallClock::time_point audioSavedAt, const PassResult& result) override {
    // Without `realFinish` the result is only recorded, so a test that drives the pipeline stops
    // short of paste and cleanup.
    if (realFinish) return AppDelegate::finish(run, audioSavedAt, result);
    RecordingAppDelegate::finish(run, audioSavedAt, result);
  }
  // Paste, focus lookup, retention and cleanup always run for real, even when `finish` is only
  // recorded.
  PasteAttemptResult pasteWithResult(const std::string& text, std::optional<int32_t> targetPID,
                                     const std::string& targetBundleID, const std::string& runID) override {
    return AppDelegate::pasteWithResult(text, targetPID, targetBundleID, runID);
  }
  std::optional<platform::app::AccessibilityElement> focusedTextElement() override {
    return AppDelegate::focusedTextElement();
  }
  std::optional<fs::path> retainAudioForDebugIfNeeded(const ActiveRun& run, const std::string& reason) override {
    return AppDelegate::retainAudioForDebugIfNeeded(run, reason);
  }
  void cleanupAudioIfNeeded(const fs::path& audioURL) override { AppDelegate::cleanupAudioIfNeeded(audioURL); }
  // The fields of every native event with exactly this name, in the order appended. The result is
  // empty when no such event exists.
  std::vector<EventFields> named(const std::string& name) const {
    std::vector<EventFields> out;
    for (const auto& [event, fields] : events) {
      if (event == name) out.push_back(fields);
    }
    return out;
  }
};

// Each test gets its own fake runtime, named after the test, and a delegate built in SetUp.
class RuntimeRig : public ::testing::Test {
 protected:
  // The free port is picked first so FAKE_KESTROW_PORT and the delegate's local-service
  // configuration name the same port. make() comes last, after every variable, resource and sound
  // is in place.
  void SetUp() override {
    config.kestrowPort = testsupport::freeLocalPort();
    auto& env = *fakes.environment;
    env.set("PARLOWEN_ROOT", rt.projectRoot().string());
    env.set("PARLOWEN_APP_DATA_ROOT", dataRoot().string());
    env.set("HOME", (rt.root() / "home").string());
    env.set("FAKE_KESTROW_JOURNAL", rt.journalPath().string());
    env.set("FAKE_KESTROW_SCENARIO", rt.scenarioPath().string());
    env.set("FAKE_KESTROW_PORT", std::to_string(config.kestrowPort));
    env.set("TMPDIR", platform::paths::temporaryDirectory().string());
    fakes.bundle->resources = rt.resources();
    fakes.sounds->available = {"Tink", "Glass"};
    make();
  }
  // Builds a new delegate and replaces `d`. Tests that change the environment or need meeting mode
  // call it again after their changes, which drops the SetUp delegate.
  void make(bool meetingMode = false) {
    auto services = fakes.services();
    // Real child processes replace the fake ones, so the runtime's tool actually runs and writes
    // its journal.
    services.childProcesses = platform::system::makeSystemChildProcesses();
    auto globals = makeAppGlobals(services);
    globals.localServices = config;
    globals.meetingModeEnabled = meetingMode;
    d = std::make_shared<RuntimeDelegate>(services, globals, rt.projectRoot());
  }
  fs::path dataRoot() const { return rt.root() / "data"; }
  fs::path failures() const { return dataRoot() / "logs" / "hotkey_audio" / "failures"; }
  // The server object is held in `server` until the fixture is torn down. Tests that never call
  // this have no server running.
  void startServer() { server = rt.startKestrowServer(config.kestrowPort); }
  // Journal entries of kind "request" whose path matches exactly, in journal order.
  std::vector<ordered_json> requests(const std::string& path) const {
    std::vector<ordered_json> out;
    for (const auto& e : rt.journal("request")) {
      if (e["path"] == path) out.push_back(e);
    }
    return out;
  }
  // Blank lines are skipped. A missing history file gives no rows, because the stream never yields
  // a line.
  std::vector<ordered_json> historyRows() const {
    std::vector<ordered_json> rows;
    std::ifstream in(dataRoot() / "logs" / "history.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) rows.push_back(ordered_json::parse(line));
    }
    return rows;
  }
  std::string app() const { return d->globals().appName; }

  // Each runtime folder is named after the current test, so tests do not share files.
  testsupport::FakeRuntime rt{"runtime-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
  FakeServices fakes;
  LocalServiceConfiguration config;
  std::shared_ptr<RuntimeDelegate> d;
  std::unique_ptr<testsupport::FakeServer> server;
};

// ---- Recovery -------------------------------------------------------------------------

using Recovery = RuntimeRig;

// The three clips get modification times of an hour ago plus 0, 5 and 2 minutes, so b-1005.wav is
// newest. Picking by name would choose c-1002.wav instead, and picking by list order would choose
// a-1000.wav.
TEST_F(Recovery, TheNewestClipByModificationTimeIsRecoveredOntoThePasteboard) {
  startServer();
  fs::create_directories(failures());
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const std::vector<std::pair<std::string, std::vector<std::string>>> clips{
      {"a-1000.wav", {"one"}}, {"b-1005.wav", {"two", "three", "yes"}}, {"c-1002.wav", {"four"}}};
  const std::vector<int> minutes{0, 5, 2};
  for (size_t i = 0; i < clips.size(); ++i) {
    fixtures::parakeet::writeWav(failures() / clips[i].first, fixtures::parakeet::renderWords(clips[i].second));
    fs::last_write_time(failures() / clips[i].first, base + std::chrono::minutes(minutes[i]));
  }
  // Both files are written now, so they are newer than every clip and choosing either would show
  // up in the sent filename. Neither has a .wav extension.
  std::ofstream(failures() / "z-1010.WAVE") << "not a clip";
  std::ofstream(failures() / ".parlowen-failed") << "marker";
  // Cleared so the recovered text can only come from the clip.
  d->pipeline.latestTranscript.reset();
  d->recoverLastFailedDictation();
  ASSERT_FALSE(d->huds.empty());
  EXPECT_EQ(d->huds[0].title, "Recovering");
  // The first HUD stays up for 30 seconds while the request runs.
  EXPECT_EQ(d->huds[0].autoHide, 30.0);
  // Runs queued work until nothing is left, including the inference request and its reply.
  fakes.loop->runUntilIdle();
  const auto sent = requests("/inference");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["multipart"]["file"]["filename"], "b-1005.wav");
  // Exactly one readiness request, tagged "recover" rather than a dictation run ID.
  EXPECT_EQ(d->readiness, std::vector<std::string>{"recover"});
  EXPECT_EQ(fakes.desktop->pasteboard().string(), "two three yes");
  EXPECT_EQ(d->history.latestHistoryTranscriptCache, "two three yes");
  EXPECT_EQ(d->huds.back().title, "Recovered \xE2\x80\x94 press Cmd-V");
  EXPECT_EQ(d->huds.back().subtitle, "two three yes");
  EXPECT_EQ(d->huds.back().state, "COPY");
  const auto notes = fakes.notifier->delivered();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], std::make_pair(app() + " recovered your dictation", std::string("It is on the clipboard.")));
  EXPECT_TRUE(fs::exists(failures() / "b-1005.wav")) << "the clip stays";
  EXPECT_TRUE(d->events.empty()) << "no event, no history row";
}

// The pairs pin the mapping: a 20 s clip still gets 60 s, a 100 s clip gets 150 s, and an unknown
// length gets 90 s.
TEST_F(Recovery, TheTimeOutFollowsTheClipsLength) {
  EXPECT_EQ(AppDelegate::recoveryTimeoutSeconds(20), 60);
  EXPECT_EQ(AppDelegate::recoveryTimeoutSeconds(100), 150);
  EXPECT_EQ(AppDelegate::recoveryTimeoutSeconds(std::nullopt), 90);
}

// In the first round no failures folder exists. In the second the folder holds only a non-audio
// file. No server is started, and both rounds must end with the same single INFO HUD.
TEST_F(Recovery, NothingToRecoverSendsNothing) {
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder);
    if (folder) {
      fs::create_directories(failures());
      std::ofstream(failures() / "notes.txt") << "x";
    }
    // The same delegate runs both rounds, so HUDs from the first round are cleared.
    d->huds.clear();
    d->recoverLastFailedDictation();
    fakes.loop->runUntilIdle();
    ASSERT_EQ(d->huds.size(), 1u);
    EXPECT_EQ(d->huds[0].title, "Nothing to recover");
    EXPECT_EQ(d->huds[0].subtitle, "No failed dictation is being held.");
    EXPECT_EQ(d->huds[0].state, "INFO");
    EXPECT_EQ(d->huds[0].autoHide, 2.5);
    EXPECT_TRUE(d->readiness.empty());
  }
}

TEST_F(Recovery, AFailureOrSilenceIsShownAndThePasteboardLeftAlone) {
  struct Case {
    ordered_json answer;
    std::string title;
    std::string subtitleStart;
  };
  // One case is a 500 reply with a 200-character error; the other is a reply whose text is only
  // whitespace. An empty expected subtitle selects the truncation check below.
  const std::vector<Case> cases{
      {{{"status", 500}, {"body", {{"error", std::string(200, 'x')}}}}, "Recovery failed", ""},
      {{{"body", {{"text", "  \n "}}}}, "Could not recover", "The audio produced no text."},
  };
  startServer();
  fs::create_directories(failures());
  fixtures::parakeet::writeWav(failures() / "run-x.wav", fixtures::parakeet::renderWords({"one"}));
  // Pasteboard content that both failures must leave in place.
  fakes.desktop->pasteboard().userCopies("mine");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Each round replaces the server's scenario, so that round's /inference request gets this
    // case's answer.
    rt.writeScenario({{"/inference", {c.answer}}});
    d->huds.clear();
    d->recoverLastFailedDictation();
    fakes.loop->runUntilIdle();
    EXPECT_EQ(d->huds.back().title, c.title);
    EXPECT_EQ(d->huds.back().state, "FAIL");
    if (c.subtitleStart.empty()) {
      // The 200-character error appears in the subtitle cut to 70 graphemes.
      EXPECT_EQ(platform::text::graphemeCount(d->huds.back().subtitle), 70u) << d->huds.back().subtitle;
      EXPECT_EQ(d->huds.back().autoHide, 4.0);
    } else {
      EXPECT_EQ(d->huds.back().subtitle, c.subtitleStart);
      EXPECT_EQ(d->huds.back().autoHide, 3.0);
    }
    EXPECT_EQ(fakes.desktop->pasteboard().string(), "mine");
  }
}

// ---- Meetings -------------------------------------------------------------------------

using Meeting = RuntimeRig;

// SetUp built the delegate with meeting mode off, so the toggle only reports the block and never
// starts a run.
TEST_F(Meeting, WithMeetingModeOffOnlyTheBlockIsReported) {
  d->toggleMeetingRecording();
  EXPECT_EQ(d->events.size(), 1u);
  EXPECT_EQ(d->events[0].first, "meeting_mode_blocked_v0");
  EXPECT_TRUE(d->events[0].second.empty());
  const auto notes = fakes.notifier->delivered();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, app() + " V0 is dictation only");
  EXPECT_EQ(notes[0].second, "Meeting recording is not included in the public V0 app.");
  ASSERT_EQ(d->huds.size(), 1u);
  EXPECT_EQ(d->huds[0].title, "Dictation only");
  EXPECT_EQ(d->huds[0].autoHide, 3.0);
  EXPECT_FALSE(d->pipeline.activeRun);
}

// meet-1.system.wav, beside meet-1.wav, is picked up as a second source and ordered before the
// microphone.
TEST_F(Meeting, TwoSourcesAreCombinedSystemFirst) {
  make(true);
  ActiveRun run;
  run.runID = "meet-1";
  run.mode = RunMode::meeting;
  run.audioURL = dataRoot() / "meetings" / "meet-1.wav";
  fs::create_directories(run.audioURL.parent_path());
  fixtures::parakeet::writeWav(run.audioURL, fixtures::parakeet::renderWords({"one", "two"}));
  fixtures::parakeet::writeWav(dataRoot() / "meetings" / "meet-1.system.wav",
                               fixtures::parakeet::renderWords({"three", "yes", "four", "one", "two", "three"}));
  run.startedAt = fakes.loop->clock().now();
  const auto sources = d->meetingTranscriptionSources(run);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].kind, "system");
  EXPECT_EQ(sources[1].label, "My mic");
  const PassResult result = d->transcribeMeeting(run);
  ASSERT_TRUE(result.payload) << result.error.value_or("");
  EXPECT_FALSE(result.error);
  // Each section is headed by its source label, the system audio first, with a blank line between
  // sections.
  EXPECT_EQ(result.payload->text, "[Meeting audio]\nthree yes four one two three\n\n[My mic]\none two");
  EXPECT_EQ(result.payload->route, "meeting_auto_multi_source");
  EXPECT_EQ(result.payload->engine, "parlowen_meeting_engine_v1:multi_source");
  EXPECT_EQ(*result.payload->quality.at("source_count").asInt(), 2);
  const auto cli = rt.journal("cli");
  // The tool runs once per source. The first run is the system file, with its own output folder
  // under meeting_transcripts/meet-1/system and 30-second chunks.
  ASSERT_EQ(cli.size(), 2u);
  EXPECT_EQ(cli[0]["argv"], ordered_json({"meeting-transcribe-audio", (dataRoot() / "meetings" / "meet-1.system.wav").string(),
                                          "--json", "--output-dir",
                                          (dataRoot() / "logs" / "meeting_transcripts" / "meet-1" / "system").string(),
                                          "--chunk-seconds", "30", "--mode", "auto"}));
  const auto sourcesEvent = d->named("meeting_transcription_sources").at(0);
  EXPECT_EQ(std::get<std::string>(sourcesEvent.at("sources")), "system,mic");
}

TEST_F(Meeting, AMicrophoneRunThatFailsReportsItsOutputAndAShortSystemFileIsNotUsed) {
  make(true);
  // The tool's meeting-transcribe-audio command exits with status 2 and prints this text.
  rt.writeScenario({{"meeting-transcribe-audio", {{{"exit", 2}, {"stdout", "engine exploded"}}}}});
  ActiveRun run;
  run.runID = "meet-2";
  run.mode = RunMode::meeting;
  run.audioURL = dataRoot() / "meet-2.wav";
  fs::create_directories(dataRoot());
  fixtures::parakeet::writeWav(run.audioURL, fixtures::parakeet::renderWords({"one"}));
  fixtures::parakeet::writeWav(dataRoot() / "meet-2.system.wav", std::vector<float>(8000, 0.1f));  // 0.5 s
  const PassResult result = d->transcribeMeeting(run);
  EXPECT_FALSE(result.payload);
  // The error names the failing source before the tool's output.
  EXPECT_EQ(result.error, "mic: engine exploded");
  // Only the microphone run reached the tool. The 0.5 s system file was never transcribed.
  EXPECT_EQ(rt.journal("cli").size(), 1u);
}

TEST_F(Meeting, TheTranscriptIsSavedBesideTheRecordingOrItsFailureAnnounced) {
  struct Case {
    std::string name;
    bool writable;
    std::string status, errorType, titleSuffix;
  };
  // In the unwritable case a regular file sits where the folder should be, so meeting.txt cannot
  // be created beside the recording.
  const std::vector<Case> cases{
      {"saved", true, "meeting_transcribed", "", " meeting saved"},
      {"unwritable", false, "failed", "transcript_write_failed", " meeting transcription failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new delegate, but the data root and history file carry over from the
    // previous case, hence the counts taken before each case.
    make(true);
    ActiveRun run;
    run.runID = "meet-" + c.name;
    run.mode = RunMode::meeting;
    const fs::path folder = dataRoot() / c.name;
    fs::create_directories(dataRoot());
    if (c.writable) {
      fs::create_directories(folder);
    } else {
      std::ofstream(folder) << "a file where the folder should be";
    }
    run.audioURL = folder / "meeting.wav";
    DictationPayload payload;
    payload.text = "[My mic]\nhello";
    payload.route = "meeting_auto";
    // Set beforehand so the test can see that finishing clears it.
    d->pipeline.isTranscribing = true;
    const size_t rowsBefore = historyRows().size();
    const size_t notesBefore = fakes.notifier->delivered().size();
    const auto t0 = fakes.loop->clock().now();
    // A successful result with no error and both times at t0.
    d->finishMeeting(run, t0, PassResult{payload, std::nullopt, t0, t0});
    const auto rows = historyRows();
    ASSERT_EQ(rows.size(), rowsBefore + 1);
    EXPECT_EQ(rows.back()["status"], c.status);
    EXPECT_EQ(rows.back().value("error_type", ""), c.errorType);
    // The latest transcript is set in both cases, even when writing the file fails.
    EXPECT_EQ(d->pipeline.latestTranscript, payload.text);
    const auto notes = fakes.notifier->delivered();
    ASSERT_EQ(notes.size(), notesBefore + 1);
    EXPECT_EQ(notes.back().first, app() + c.titleSuffix);
    if (c.writable) {
      EXPECT_EQ(notes.back().second, "Transcript saved to meeting.txt.");
      std::ifstream in(folder / "meeting.txt");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), payload.text);
    } else {
      EXPECT_FALSE(notes.back().second.empty());
    }
    EXPECT_FALSE(d->pipeline.isTranscribing);
  }
}

TEST_F(Meeting, AMeetingIsRecordedAndTranscribedFromTheMenu) {
  // System audio is turned off before the delegate is built, so the microphone is the only source.
  fakes.environment->set("PARLOWEN_MEETING_SYSTEM_AUDIO", "0");
  make(true);
  fakes.capture->fakeMicrophone().setStatus(platform::audio::MicrophoneAuthorization::authorized);
  // The words are rendered to a WAV under the runtime root, and the capture fake replays it as a
  // 48 kHz stereo float source.
  const auto source = recorder_fixtures::wordSource({"one", "two", "yes"}, rt.root());
  fakes.capture->setScript(source.script);
  d->toggleMeetingRecording();
  ASSERT_TRUE(d->pipeline.activeRun);
  EXPECT_EQ(d->pipeline.activeRun->mode, RunMode::meeting);
  const ActiveRun run = *d->pipeline.activeRun;
  ASSERT_TRUE(d->pipeline.recorder) << "a meeting records to a file";
  // Hands all scripted audio to the engine the meeting created, then moves virtual time on by two
  // seconds.
  fakes.capture->lastEngine()->deliverAll();
  fakes.loop->advance(platform::app::Seconds(2));
  d->stopDictationAndTranscribe();  // the dictation key leaves a meeting alone
  EXPECT_TRUE(d->pipeline.activeRun);
  // The second toggle stops the meeting and clears the active run at once; transcription then runs
  // on the loop.
  d->toggleMeetingRecording();
  EXPECT_FALSE(d->pipeline.activeRun);
  fakes.loop->runUntilIdle();
  EXPECT_FALSE(d->pipeline.isTranscribing);
  const auto rows = historyRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "meeting_transcribed");
  fs::path transcript = run.audioURL;
  // The transcript path is the recording's path with .txt in place of its extension.
  transcript.replace_extension("txt");
  std::ifstream in(transcript);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one two yes");
}

// ---- The main road --------------------------------------------------------------------

using MainRoad = RuntimeRig;

// The editor has PID 5150 and a field that already holds "Notes: ", the user's pasteboard holds
// "mine", and accessibility is trusted so the paste can be verified.
TEST_F(MainRoad, HeldKeyToAVerifiedPasteWithOneHistoryRow) {
  startServer();
  auto& desktop = *fakes.desktop;
  auto editor = desktop.launch(5150, "com.example.editor", "Editor");
  auto field = editor->addField("Notes: ");
  desktop.bringToFront(editor);
  desktop.pasteboard().userCopies("mine");
  desktop.accessibility().trusted = true;
  fakes.capture->fakeMicrophone().setStatus(platform::audio::MicrophoneAuthorization::authorized);
  const auto source = recorder_fixtures::wordSource({"one", "two", "three", "yes"}, rt.root());
  fakes.capture->setScript(source.script);
  // Streaming transcription during the recording is turned off.
  fakes.environment->set("PARLOWEN_HOTKEY_ENGLISH_STREAM_TRANSCRIBE", "0");
  // No background pass after the paste: this is the road up to the paste.
  for (const char* pass : {"PARLOWEN_HOTKEY_FALLBACK_RESCUE", "PARLOWEN_HOTKEY_PROCESS_SECOND_PASS",
                           "PARLOWEN_HOTKEY_TERM_POLISH", "PARLOWEN_HOTKEY_STRUCTURE", "PARLOWEN_HOTKEY_FINALIZER",
                           "PARLOWEN_HOTKEY_HINDI_POLISH"}) {
    fakes.environment->set(pass, "0");
  }
  // The delegate is rebuilt after the environment changes, and `realFinish` lets finish paste and
  // clean up for real.
  make();
  d->realFinish = true;

  d->startDictation();
  // A dictation records through the streaming recorder, not a file recorder.
  ASSERT_TRUE(d->pipeline.streamingRecorder);
  const ActiveRun run = *d->pipeline.activeRun;
  // The run targets the process of the front application.
  EXPECT_EQ(run.targetPID, 5150);
  // Dictation uses the shared engine, whereas the meeting test delivers to the last engine made.
  fakes.capture->shared()->deliverAll();
  fakes.loop->advance(platform::app::Seconds(2));
  d->stopDictationAndTranscribe();
  fakes.loop->runUntilIdle();

  // The words are appended after the text already in the field.
  EXPECT_EQ(field->text(), "Notes: one two three yes");
  const auto pasted = d->named("paste_attempt_result");
  ASSERT_EQ(pasted.size(), 1u);
  EXPECT_EQ(std::get<std::string>(pasted[0].at("verification")), "verified");
  const auto rows = historyRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "paste_attempted");
  EXPECT_FALSE(d->shell.hudWindow && d->shell.hudWindow->isVisible()) << "the HUD is hidden";
  EXPECT_FALSE(fs::exists(run.audioURL)) << "the clip is cleaned up";
  EXPECT_FALSE(d->pipeline.isTranscribing);
  EXPECT_EQ(d->pipeline.latestTranscript, "one two three yes");
  // One more virtual second later, the user's own pasteboard content is back.
  fakes.loop->advance(platform::app::Seconds(1));
  EXPECT_EQ(desktop.pasteboard().string(), "mine");
}

}  // namespace recoverymeeting_tests
