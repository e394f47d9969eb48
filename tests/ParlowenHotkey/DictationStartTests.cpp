/*
 * Drives AppDelegate::startDictation through a RecordingAppDelegate on fake services and checks
 * the gates that stop a run: a press while transcribing, missing Accessibility, an unanswered or
 * denied microphone, an open working folder and a capture that fails to start. For runs that do
 * start, tests check the clip folder, the recording_started event, streaming chunk settings, the
 * order of companion calls, the HUD and start sound, and the automatic stop timer. Each test
 * builds its own DictationRig, and endRun clears a run before the next case. Time moves only
 * through rig.advance, which runs the fake main loop.
 */
#include "DictationFixtures.hpp"
#include "Platform/App/SettingsStore.hpp"
#include "tests/support/HostileFiles.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace parlowen;
using parlowen::testing::Call;
using parlowen::testing::DictationRig;
using platform::audio::MicrophoneAuthorization;

namespace {

// Grants both permissions so a test reaches the capture step.
void allowEverything(DictationRig& rig) {
  rig.fakes.capture->fakeMicrophone().setStatus(MicrophoneAuthorization::authorized);
  rig.fakes.desktop->accessibility().trusted = true;
}

/// Stops the run's recorders as the stop would, without transcribing.
void endRun(AppDelegate& d) {
  // Both recorders are stopped before their pointers are dropped. Clearing activeRun as well lets
  // the next startDictation begin a new run rather than only set the held flag.
  if (d.pipeline.recorder) d.pipeline.recorder->stop();
  if (d.pipeline.streamingRecorder) d.pipeline.streamingRecorder->stop();
  d.pipeline.recorder.reset();
  d.pipeline.streamingRecorder.reset();
  d.pipeline.activeRun.reset();
}

void fileCapture(DictationRig& rig) {
  // With both stream sessions off, useStreamingCapture is false and the run records to a file
  // through pipeline.recorder.
  rig.fakes.environment->set("PARLOWEN_HOTKEY_ENGLISH_STREAM_TRANSCRIBE", "0");
  rig.fakes.environment->set("PARLOWEN_HOTKEY_HINDI_STREAM_POLISH", "0");
}

int countCalls(const std::vector<Call>& calls, const std::string& name) {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.name == name; }));
}

// Matches an exact title and body among all delivered notices, in any order.
bool notified(const DictationRig& rig, const std::string& title, const std::string& body) {
  const auto all = rig.fakes.notifier->delivered();
  return std::find(all.begin(), all.end(), std::make_pair(title, body)) != all.end();
}

}  // namespace

// isTranscribing is checked before any permission, so not even the Accessibility check runs.
TEST(DictationStart, PressWhileBusyOnlySetsTheHeldFlag) {
  DictationRig rig;
  allowEverything(rig);
  const auto d = rig.make();
  d->pipeline.isTranscribing = true;
  d->startDictation();
  EXPECT_TRUE(d->shell.hotkeyHeld);
  EXPECT_FALSE(d->pipeline.activeRun);
  EXPECT_TRUE(rig.fakes.notifier->delivered().empty());
  EXPECT_EQ(rig.fakes.desktop->accessibility().trustChecks, 0);
  EXPECT_TRUE(d->events.empty());
}

// Accessibility is checked before the microphone, so no microphone request is made even though its
// status is undetermined, and the system prompt is not shown. Each press opens onboarding, but the
// preparing notice is counted once across both presses and the loop advance.
TEST(DictationStart, WithoutAccessibilityNothingRecordsAndOnboardingOpens) {
  DictationRig rig;
  allowEverything(rig);
  rig.fakes.capture->fakeMicrophone().setStatus(MicrophoneAuthorization::notDetermined);
  rig.fakes.desktop->accessibility().trusted = false;
  const auto d = rig.make();
  d->startDictation();
  d->startDictation();
  rig.advance(1);
  EXPECT_FALSE(d->pipeline.activeRun);
  EXPECT_FALSE(d->pipeline.recorder || d->pipeline.streamingRecorder);
  EXPECT_EQ(rig.fakes.desktop->accessibility().prompts, 0);
  EXPECT_TRUE(notified(rig, "Parlowen needs Accessibility",
                       "Enable Accessibility so Parlowen can paste into the active app."));
  EXPECT_EQ(countCalls(d->calls, "presentOnboardingIfPermissionsMissing"), 2);
  EXPECT_EQ(rig.fakes.capture->fakeMicrophone().requests(), 0);
  // The engine is not ready yet: the preparing notice comes once per process.
  const auto all = rig.fakes.notifier->delivered();
  EXPECT_EQ(std::count(all.begin(), all.end(),
                       std::make_pair(std::string("Parlowen"),
                                      std::string("Preparing engine \u2014 your first clip may take a moment."))),
            1);
}

// The permission answer arrives off the main loop. joinAnswers waits for it, but startDictation
// acts on it only when the loop runs, and a granted answer starts recording only if the key is
// still held.
TEST(DictationStart, MicrophoneAnswerHandledOnTheMainLoop) {
  struct Case {
    const char* name;
    bool granted;
    bool releasedBeforeAnswer;
    bool records;
    bool microphoneNotice;
  };
  for (const Case& c : std::vector<Case>{
           {"granted while held", true, false, true, false},
           {"granted after release", true, true, false, false},
           {"denied", false, false, false, true},
       }) {
    SCOPED_TRACE(c.name);
    DictationRig rig;
    fileCapture(rig);
    auto& microphone = rig.fakes.capture->fakeMicrophone();
    microphone.setStatus(MicrophoneAuthorization::notDetermined);
    microphone.answer = c.granted;
    const auto d = rig.make();
    d->startDictation();
    microphone.joinAnswers();
    EXPECT_TRUE(d->pipeline.permissionRequestPending);  // the answer waits for the main loop
    EXPECT_FALSE(d->pipeline.activeRun);
    // Releasing the key between the answer and the loop turn is the case where a grant must not
    // start a run.
    if (c.releasedBeforeAnswer) d->shell.hotkeyHeld = false;
    // Advancing by zero runs the queued main-loop work without moving the clock.
    rig.advance(0);
    EXPECT_FALSE(d->pipeline.permissionRequestPending);
    EXPECT_EQ(d->pipeline.activeRun.has_value(), c.records);
    EXPECT_EQ(d->pipeline.recorder != nullptr, c.records);
    EXPECT_EQ(notified(rig, "Parlowen needs Microphone", "Enable Microphone to record dictation."),
              c.microphoneNotice);
    EXPECT_EQ(countCalls(d->calls, "presentOnboardingIfPermissionsMissing"), c.microphoneNotice ? 1 : 0);
    endRun(*d);
  }
}

// A restricted status is final, so no request is made and the notice and onboarding come at once.
TEST(DictationStart, DeniedMicrophoneGivesTheNoticeAndOnboarding) {
  DictationRig rig;
  allowEverything(rig);
  rig.fakes.capture->fakeMicrophone().setStatus(MicrophoneAuthorization::restricted);
  const auto d = rig.make();
  d->startDictation();
  EXPECT_FALSE(d->pipeline.activeRun);
  EXPECT_FALSE(d->pipeline.permissionRequestPending);
  EXPECT_TRUE(notified(rig, "Parlowen needs Microphone", "Enable Microphone to record dictation."));
  EXPECT_EQ(countCalls(d->calls, "presentOnboardingIfPermissionsMissing"), 1);
  EXPECT_EQ(rig.fakes.capture->fakeMicrophone().requests(), 0);
}

// Kept clips go under logs/hotkey_audio in the data root and temporary ones in the private working
// folder. Each clip is named by its run id, and the folder is created on start.
TEST(DictationStart, ClipFolderFollowsTheRetentionReason) {
  struct Case {
    const char* name;
    const char* variable;  // set to "1"
    bool evalCapture;
    std::optional<std::string> reason;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{
           {"temporary", nullptr, false, std::nullopt, false},
           {"retain switch", "PARLOWEN_HOTKEY_RETAIN_AUDIO", false, "env_retain_audio", true},
           {"test mode", "PARLOWEN_HOTKEY_TEST_MODE", false, "test_mode", true},
           {"evaluation", nullptr, true, "eval_capture", true},
       }) {
    SCOPED_TRACE(c.name);
    DictationRig rig;
    allowEverything(rig);
    fileCapture(rig);
    if (c.variable) rig.fakes.environment->set(c.variable, "1");
    const auto d = rig.make();
    d->captureEvalAudio = c.evalCapture;
    EXPECT_EQ(d->hotkeyAudioRetentionReason(RunMode::dictation), c.reason);
    // A missing mode is treated like dictation.
    EXPECT_EQ(d->hotkeyAudioRetentionReason(std::nullopt), c.reason);
    // Meeting mode always retains its audio, whatever the switches say.
    EXPECT_EQ(d->hotkeyAudioRetentionReason(RunMode::meeting), "meeting");
    d->startDictation();
    ASSERT_TRUE(d->pipeline.activeRun);
    const auto& run = *d->pipeline.activeRun;
    const auto folder = c.kept ? rig.dataRoot() / "logs" / "hotkey_audio" : rig.workingFolder();
    EXPECT_EQ(run.audioURL, folder / (run.runID + ".wav"));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    endRun(*d);
  }
}

// The working folder is given mode 0777 beforehand. Start must refuse it and report a setup
// failure instead of recording there.
TEST(DictationStart, TemporaryClipsRefuseAWorkingFolderOthersCanRead) {
  DictationRig rig;
  allowEverything(rig);
  fileCapture(rig);
  std::filesystem::create_directories(rig.workingFolder());
  ::chmod(rig.workingFolder().c_str(), 0777);
  const auto d = rig.make();
  d->startDictation();
  EXPECT_FALSE(d->pipeline.activeRun);
  EXPECT_FALSE(d->pipeline.recorder);
  const auto all = rig.fakes.notifier->delivered();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().first, "Parlowen setup failed");
}

// Streaming is the default, and the fake capture script supplies a 48 kHz, two-channel input. Only
// streaming runs put the input format keys into recording_started and get a stream chunk folder.
TEST(DictationStart, RecordingStartedCarriesTheInputFormatOnlyWithStreamingCapture) {
  for (const bool streaming : {true, false}) {
    SCOPED_TRACE(streaming ? "streaming" : "file");
    DictationRig rig;
    allowEverything(rig);
    rig.fakes.capture->setScript(platform::app::fake::CaptureScript::silence(48000, 2, 1));
    if (!streaming) fileCapture(rig);
    const auto d = rig.make();
    EXPECT_EQ(d->useStreamingCapture(RunMode::dictation), streaming);
    // Meeting mode does not use streaming capture.
    EXPECT_FALSE(d->useStreamingCapture(RunMode::meeting));
    d->startDictation();
    ASSERT_TRUE(d->pipeline.activeRun);
    const auto& run = *d->pipeline.activeRun;
    const auto* fields = rig.lastEvent("recording_started");
    ASSERT_TRUE(fields);
    EXPECT_EQ(std::get<std::string>(fields->at("run_id")), run.runID);
    EXPECT_EQ(std::get<std::string>(fields->at("mode")), "dictation");
    EXPECT_EQ(std::get<std::string>(fields->at("audio_path")), run.audioURL.string());
    EXPECT_EQ(std::get<bool>(fields->at("streaming_capture")), streaming);
    EXPECT_EQ(fields->count("input_sample_rate"), streaming ? 1u : 0u);
    EXPECT_EQ(fields->count("input_channel_count"), streaming ? 1u : 0u);
    EXPECT_EQ(fields->count("input_common_format"), streaming ? 1u : 0u);
    if (streaming) {
      EXPECT_DOUBLE_EQ(std::get<double>(fields->at("input_sample_rate")), 48000);
      EXPECT_EQ(std::get<int64_t>(fields->at("input_channel_count")), 2);
      EXPECT_EQ(run.streamChunkDirectory, rig.dataRoot() / "logs" / "stream_chunks" / run.runID);
      ASSERT_TRUE(d->pipeline.streamingRecorder);
      EXPECT_FALSE(d->pipeline.recorder);
      // English streaming on: the server follows 30 s chunks.
      const auto& s = d->pipeline.streamingRecorder->settings();
      EXPECT_DOUBLE_EQ(s.targetChunkSeconds, 30);
      EXPECT_FALSE(s.silenceChunkingEnabled);
      EXPECT_DOUBLE_EQ(s.minChunkSeconds, 30);
      EXPECT_DOUBLE_EQ(s.maxChunkSeconds, 30);
    } else {
      EXPECT_FALSE(run.streamChunkDirectory);
      EXPECT_TRUE(d->pipeline.recorder);
      EXPECT_FALSE(d->pipeline.streamingRecorder);
    }
    endRun(*d);
  }
}

// With English streaming off, the Hindi session sets the chunking: a 4 s target with silence
// chunking on.
TEST(DictationStart, StreamingSettingsWithoutTheEnglishSession) {
  DictationRig rig;
  rig.fakes.environment->set("PARLOWEN_HOTKEY_ENGLISH_STREAM_TRANSCRIBE", "0");
  rig.fakes.environment->set("PARLOWEN_HOTKEY_STREAMING_MAX_CHUNK_SECONDS", "2");  // below the target: raised to it
  // A negative silence threshold is expected to come out as 0.
  rig.fakes.environment->set("PARLOWEN_HOTKEY_STREAMING_SILENCE_LEVEL_THRESHOLD", "-1");
  const auto d = rig.make();
  EXPECT_TRUE(d->useStreamingCapture(RunMode::dictation));  // the Hindi session still streams
  const auto s = d->streamingCaptureSettings();
  EXPECT_DOUBLE_EQ(s.targetChunkSeconds, 4);
  EXPECT_TRUE(s.silenceChunkingEnabled);
  EXPECT_DOUBLE_EQ(s.minChunkSeconds, 2);
  EXPECT_DOUBLE_EQ(s.maxChunkSeconds, 4);
  EXPECT_DOUBLE_EQ(s.silenceLookaroundSeconds, 1.5);
  EXPECT_DOUBLE_EQ(s.silenceLevelThreshold, 0);
}

// The run takes the frontmost app as its paste target and stamps its start with the clock's wall
// time.
TEST(DictationStart, ARunBringsUpItsCompanionsInOrder) {
  DictationRig rig;
  allowEverything(rig);
  fileCapture(rig);
  const auto app = rig.fakes.desktop->launch(321, "org.gnome.TextEditor", "Text Editor");
  rig.fakes.desktop->bringToFront(app);
  const auto d = rig.make();
  d->localServices.englishEngineReady = true;
  d->startDictation();
  ASSERT_TRUE(d->pipeline.activeRun);
  const auto& run = *d->pipeline.activeRun;
  EXPECT_EQ(run.targetPID, 321);
  EXPECT_EQ(run.targetBundleID, "org.gnome.TextEditor");
  EXPECT_EQ(run.targetName, "Text Editor");
  EXPECT_EQ(run.mode, RunMode::dictation);
  EXPECT_EQ(run.startedAt, rig.fakes.loop->clock().now());

  // isCaptureEvalAudioEnabled is left out of the sequence and only required to be the first call;
  // every other call must come in exactly this order.
  std::vector<std::string> order;
  for (const auto& c : d->calls) {
    if (c.name != "isCaptureEvalAudioEnabled") order.push_back(c.name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"captureEditForLearningIfNeeded", "focusedTextElement",
                                             "appendNativeEvent", "sampleSystemHealth", "applyMenuBarSymbol",
                                             "startEnglishStreamIfNeeded", "startHindiStreamIfNeeded",
                                             "stopLivePartialTimer", "startLivePartialTimerIfNeeded"}));
  EXPECT_EQ(d->calls[0].name, "isCaptureEvalAudioEnabled");
  EXPECT_TRUE(std::count(d->calls.begin(), d->calls.end(), Call{"applyMenuBarSymbol", {"recording"}}));
  EXPECT_TRUE(std::count(d->calls.begin(), d->calls.end(), Call{"startEnglishStreamIfNeeded", {run.runID}}));
  EXPECT_TRUE(rig.fakes.notifier->delivered().empty());
  // The HUD shows the recording signal; the first available start sound plays softly.
  ASSERT_TRUE(d->shell.hudStateLabel);
  EXPECT_EQ(d->shell.hudStateLabel->text, "REC");
  ASSERT_EQ(rig.fakes.sounds->plays.size(), 1u);
  EXPECT_EQ(rig.fakes.sounds->plays[0].name, "Tink");
  // Of the available sounds, the first one, Tink, plays at volume 0.16.
  EXPECT_FLOAT_EQ(rig.fakes.sounds->plays[0].volume, 0.16f);
  // HalfwayRandom returns the midpoint of each draw, which gives 0.5 here.
  EXPECT_DOUBLE_EQ(d->shell.hudRecipeSeed, 0.5);
  EXPECT_FALSE(d->shell.hudDualLanguageRoute);

  // A second press during the run changes nothing but the held flag.
  const auto calls = d->calls.size();
  // The flag is cleared first so the second press can be seen setting it again.
  d->shell.hotkeyHeld = false;
  d->startDictation();
  EXPECT_TRUE(d->shell.hotkeyHeld);
  EXPECT_EQ(d->calls.size(), calls);
  EXPECT_EQ(d->pipeline.activeRun->runID, run.runID);
  endRun(*d);
}

// Variants step from 0 to 3 and wrap, and each run records its variant as the last one for the
// next run. PARLOWEN_HOTKEY_START_SOUND=0 silences the start sound.
TEST(DictationStart, MotionVariantsCycleOverConsecutiveRuns) {
  DictationRig rig;
  allowEverything(rig);
  fileCapture(rig);
  rig.fakes.environment->set("PARLOWEN_HOTKEY_START_SOUND", "0");
  const auto d = rig.make();
  std::vector<int> variants;
  for (int i = 0; i < 5; ++i) {
    d->startDictation();
    ASSERT_TRUE(d->pipeline.activeRun);
    variants.push_back(d->shell.hudMotionVariant);
    EXPECT_EQ(d->shell.hudLastMotionVariant, d->shell.hudMotionVariant);
    endRun(*d);
    rig.advance(1.1);  // run ids are stamped to the second
  }
  EXPECT_EQ(variants, (std::vector<int>{0, 1, 2, 3, 0}));
  EXPECT_TRUE(rig.fakes.sounds->plays.empty());
}

TEST(DictationStart, AutomaticStopEndsItsOwnRunOnly) {
  DictationRig rig;
  allowEverything(rig);
  fileCapture(rig);
  rig.fakes.environment->set("PARLOWEN_HOTKEY_MAX_SECONDS", "60");
  const auto d = rig.make();
  d->startDictation();
  // At 59.9 s nothing has stopped; 0.2 s later the 60 s limit has passed.
  rig.advance(59.9);
  EXPECT_EQ(countCalls(d->calls, "stopDictationAndTranscribe"), 0);
  rig.advance(0.2);
  EXPECT_EQ(countCalls(d->calls, "stopDictationAndTranscribe"), 1);

  // A run that ended early is not stopped again, and the next run is not
  // stopped by the earlier run's step.
  endRun(*d);
  // Calls are cleared so the counts below concern only runs A and B.
  d->calls.clear();
  d->startDictation();  // run A at 60.1 s
  rig.advance(10);
  endRun(*d);
  rig.advance(10);
  d->startDictation();  // run B at 80.1 s
  const std::string runB = d->pipeline.activeRun->runID;
  rig.advance(45);  // A's step fires at 120.1 s
  EXPECT_EQ(countCalls(d->calls, "stopDictationAndTranscribe"), 0);
  EXPECT_EQ(d->pipeline.activeRun->runID, runB);
  rig.advance(20);  // B's at 140.1 s
  EXPECT_EQ(countCalls(d->calls, "stopDictationAndTranscribe"), 1);
  endRun(*d);
}

TEST(DictationStart, MaximumLengthFallsBackToFifteenMinutes) {
  // Zero, non-numeric, space-padded and negative values all fall back to 900 s, checked on either
  // side at 899 s and 901 s.
  for (const char* value : {"0", "abc", " 60", "-5"}) {
    SCOPED_TRACE(value);
    DictationRig rig;
    allowEverything(rig);
    fileCapture(rig);
    rig.fakes.environment->set("PARLOWEN_HOTKEY_MAX_SECONDS", value);
    const auto d = rig.make();
    d->startDictation();
    rig.advance(899);
    EXPECT_EQ(countCalls(d->calls, "stopDictationAndTranscribe"), 0);
    rig.advance(2);
    EXPECT_EQ(countCalls(d->calls, "stopDictationAndTranscribe"), 1);
    endRun(*d);
  }
}

TEST(DictationStart, CaptureThatCannotStartLeavesNoRun) {
  for (const bool streaming : {true, false}) {
    SCOPED_TRACE(streaming ? "streaming" : "file");
    DictationRig rig;
    allowEverything(rig);
    if (!streaming) fileCapture(rig);
    // failingStart makes the recorder's start fail, in both streaming and file mode.
    rig.fakes.capture->setScript(platform::app::fake::CaptureScript::silence().failingStart());
    const auto d = rig.make();
    d->startDictation();
    EXPECT_FALSE(d->pipeline.activeRun);
    EXPECT_FALSE(d->pipeline.recorder || d->pipeline.streamingRecorder);
    EXPECT_FALSE(rig.lastEvent("recording_started"));
    const auto all = rig.fakes.notifier->delivered();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().first, "Parlowen capture failed");
    // The held flag set by the press survives the failure.
    EXPECT_TRUE(d->shell.hotkeyHeld);
  }
}

TEST(DictationStart, CaptureSignalAccumulatesPeakAndSmoothedMean) {
  DictationRig rig;
  const auto d = rig.make();
  // The qualified call runs AppDelegate's version even if the recording double overrides it. The
  // first level seeds the mean. Later levels blend 0.14 of the new level with 0.86 of the mean, so
  // 0.1 after 0.5 gives 0.444, while the peak keeps the highest level seen.
  d->AppDelegate::updateCaptureSignal(0.5);
  EXPECT_DOUBLE_EQ(d->pipeline.captureMeanLevel, 0.5);
  d->AppDelegate::updateCaptureSignal(0.1);
  EXPECT_DOUBLE_EQ(d->pipeline.capturePeakLevel, 0.5);
  EXPECT_DOUBLE_EQ(d->pipeline.captureMeanLevel, 0.14 * 0.1 + 0.86 * 0.5);
  EXPECT_EQ(d->pipeline.captureLevelSamples, 2);
}

TEST(DictationStart, EvaluationSwitchTogglesTheStoredPreference) {
  DictationRig rig;
  const auto d = rig.make();
  EXPECT_FALSE(d->AppDelegate::isCaptureEvalAudioEnabled());

  // The toggle writes the inverse of the current state to parlowen.captureEvalAudio and shows an
  // INFO notice on the HUD.
  d->toggleCaptureEvalAudio();
  EXPECT_EQ(rig.fakes.settings->boolValue("parlowen.captureEvalAudio"), true);
  EXPECT_TRUE(d->AppDelegate::isCaptureEvalAudioEnabled());
  EXPECT_EQ(d->shell.hudTitleLabel->text, "Eval audio on \u00b7 Successful clips are saved locally for scoring.");
  EXPECT_EQ(d->shell.hudStateLabel->text, "INFO");
  // The recording double answers its own flag; the real switch reads the store.
  d->captureEvalAudio = true;
  d->toggleCaptureEvalAudio();
  EXPECT_EQ(rig.fakes.settings->boolValue("parlowen.captureEvalAudio"), false);
  EXPECT_EQ(d->shell.hudTitleLabel->text, "Eval audio off \u00b7 Successful clips will be cleaned after dictation.");
}

// A switch that cannot be saved (a settings file that can be neither read
// nor kept aside) is reported and never announced as made.
TEST(DictationStart, AnEvaluationSwitchThatCannotBeSavedIsNotAnnounced) {
  DictationRig rig;
  auto services = rig.fakes.services();
  const auto file = rig.root / "config" / "settings.json";
  // Puts a FIFO at the settings path.
  testsupport::placeHostile(testsupport::HostileKind::fifo, file);
  services.settings = std::make_shared<platform::app::JsonFileSettingsStore>(file);
  // Built by hand rather than with make() so that the delegate uses this settings store. It is put
  // in the rig so lastEvent can read its events.
  const auto d = std::make_shared<parlowen::testing::RecordingAppDelegate>(services, makeAppGlobals(services), rig.root);
  rig.delegate = d;
  d->toggleCaptureEvalAudio();
  const auto* failure = rig.lastEvent("settings_write_failed");
  ASSERT_TRUE(failure);
  EXPECT_EQ(std::get<std::string>(failure->at("key")), "parlowen.captureEvalAudio");
  // The HUD label may not exist at all; when it does, it must not mention eval audio.
  EXPECT_TRUE(!d->shell.hudTitleLabel || d->shell.hudTitleLabel->text.find("Eval audio") == std::string::npos)
      << d->shell.hudTitleLabel->text;
  // symlink_status checks the path itself, so this shows the FIFO was left where it was.
  EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(file)));
}
