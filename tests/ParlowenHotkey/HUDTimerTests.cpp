/*
 * Tests for AppDelegate's timer-driven HUD: the recording refresh, the slow-processing notice, the
 * Copy and Undo actions, the background polish HUD and the choice of system signal colours. A fake
 * recorder with a fixed meter, a helper that arms the slow-processing timer and a call-name
 * extractor support them. Each test moves the fake clock with rig.advance and then checks shell
 * fields, the names and arguments recorded in d->calls and the logged d->events. Every case builds
 * its own rig, so timers and armed text never leak between cases.
 */
#include "HUDFixtures.hpp"
#include "ParlowenHotkey/PWLiquidGlassOverlayView.hpp"

#include <gtest/gtest.h>

using namespace parlowen;
using parlowen::testing::Call;
using parlowen::testing::HUDRig;
using platform::app::Seconds;
using platform::app::ThermalState;

namespace {

/// A file recorder whose meter reads a fixed power.
class MeterRecorder final : public platform::audio::FileRecorder {
 public:
  // The meter always reads the given power; updates counts updateMeters calls, so a test can see
  // how many refresh ticks read it.
  explicit MeterRecorder(float power) : power_(power) {}
  const std::filesystem::path& url() const override { return url_; }
  bool prepareToRecord() override { return true; }
  bool record() override { return true; }
  void stop() override {}
  bool isRecording() const override { return true; }
  void setMeteringEnabled(bool) override {}
  void updateMeters() override { ++updates; }
  float averagePower(uint32_t) override { return power_; }
  int updates = 0;

 private:
  // A path that does not exist; the recorder never writes to it.
  std::filesystem::path url_ = "/nonexistent/clip.wav";
  float power_;
};

// Builds an ActiveRun with only runID set, which is all the run-ID checks compare.
ActiveRun runWithID(const std::string& id) {
  ActiveRun run;
  run.runID = id;
  return run;
}

/// What Part of the pipeline does when transcription starts: a one-shot 5 s timer.
void armSlowProcessing(HUDRig& rig, const std::string& runID) {
  auto& d = *rig.delegate;
  // Stopping first clears any earlier timer and run ID; without it the run-2, run-4 and run-6
  // re-arms below would leave older timers that fire too.
  d.AppDelegate::stopSlowProcessingFeedback();
  d.shell.slowProcessingRunID = runID;
  // The arming time is passed to slowProcessingFeedbackFired, which ignores a firing before 5 s
  // have passed since it (see the direct call with "now" further down).
  const auto armedAt = rig.fakes.loop->clock().monotonicNow();
  // A weak reference keeps the timer from holding the delegate alive; if the delegate is gone,
  // lock fails and nothing fires.
  std::weak_ptr<AppDelegate> weak = d.weak_from_this();
  d.shell.slowProcessingFeedbackTimer =
      rig.fakes.loop->scheduleRepeating(Seconds(5), [weak, runID, armedAt](platform::app::Timer& timer) {
        // Invalidating on the first firing makes the repeating timer one-shot.
        timer.invalidate();
        if (const auto self = weak.lock()) self->slowProcessingFeedbackFired(runID, armedAt);
      });
}

// Keeps only the call names, so a test can compare the order of calls without their arguments.
std::vector<std::string> namesOf(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.name);
  return out;
}

}  // namespace

TEST(HUDTimers, RecordingRefreshIgnoresAnotherRunsID) {
  HUDRig rig;
  const auto d = rig.make();
  auto recorder = std::make_unique<MeterRecorder>(-10.0f);  // (−10 + 55) / 45 = 1
  auto* meter = recorder.get();
  d->pipeline.recorder = std::move(recorder);
  d->pipeline.activeRun = runWithID("run-2");
  d->shell.recordingHUDAccent = PWTheme::amber;
  // The timer belongs to run-1 while the active run is run-2, so the refresh must skip every tick.
  d->startRecordingHUDTimer("run-1");
  rig.advance(0.5);
  EXPECT_FALSE(d->shell.hudWindow);
  EXPECT_EQ(meter->updates, 0);
  // During the mismatched 0.5 s there is no HUD and no meter read; stopLivePartialTimer is the
  // only recorded call.
  EXPECT_EQ(namesOf(d->calls), std::vector<std::string>{"stopLivePartialTimer"});

  d->pipeline.activeRun = runWithID("run-1");
  // Two 0.08 s ticks give two meter reads, and the phase grows by 0.18 per tick: 2 × 0.18 = 0.36.
  rig.advance(0.08 * 2);
  ASSERT_TRUE(d->shell.hudWindow);
  EXPECT_EQ(meter->updates, 2);
  EXPECT_EQ(d->shell.hudStateLabel->text, "REC");
  EXPECT_EQ(d->shell.hudSignalView->accent, PWTheme::amber);
  EXPECT_DOUBLE_EQ(d->shell.hudSignalView->level, 1.0);
  EXPECT_NEAR(d->shell.hudSignalView->phase, 0.36, 1e-12);
  // The level reaches updateCaptureSignal as its std::to_string text.
  EXPECT_EQ(d->calls.back(), (Call{"updateCaptureSignal", {std::to_string(1.0)}}));
}

TEST(HUDTimers, RecordingRefreshReadsTheStreamingRecorderWithoutAFileRecorder) {
  HUDRig rig;
  const auto d = rig.make();
  d->pipeline.activeRun = runWithID("run-1");
  d->startRecordingHUDTimer("run-1");
  rig.advance(0.2);
  EXPECT_FALSE(d->shell.hudWindow);  // neither recorder: nothing

  // A streaming recorder added mid-run is read on the very next tick, even with no file recorder.
  d->pipeline.streamingRecorder = std::make_shared<StreamingAudioRecorder>(
      rig.root / "clip.wav", rig.root / "chunks", StreamingAudioRecorder::Settings{}, rig.fakes.capture,
      rig.fakes.loop, rig.fakes.loop->clock());
  rig.advance(0.08);
  ASSERT_TRUE(d->shell.hudWindow);
  EXPECT_DOUBLE_EQ(d->shell.hudSignalView->level, d->pipeline.streamingRecorder->latestNormalizedLevel());
}

TEST(HUDTimers, SlowProcessingNoticeOnlyForTheRunStillTranscribing) {
  HUDRig rig;
  const auto d = rig.make();
  d->pipeline.isTranscribing = true;
  armSlowProcessing(rig, "run-1");
  // At 4.99 s nothing shows; the next 0.01 s reaches the 5 s mark.
  rig.advance(4.99);
  EXPECT_FALSE(d->shell.hudWindow);
  rig.advance(0.01);
  ASSERT_TRUE(d->shell.hudWindow);
  EXPECT_EQ(d->shell.hudTitleLabel->text, "Still working \u00B7 Computer busy; keeping audio.");
  EXPECT_EQ(d->shell.hudStateLabel->text, "WAIT");
  EXPECT_EQ(d->shell.hudGlassOverlayView->accent(), PWTheme::cyan);  // nominal, load 1/8
  // On firing, system health is sampled first, then the menu bar symbol is set to "processing".
  const std::vector<std::string> expected = {"sampleSystemHealth", "applyMenuBarSymbol"};
  EXPECT_EQ(namesOf(d->calls), expected);
  EXPECT_EQ(d->calls[1].arguments, std::vector<std::string>{"processing"});

  // Another run took over, or the transcription ended: nothing.
  d->hideHUD();
  d->calls.clear();
  armSlowProcessing(rig, "run-2");
  // Replacing the run ID before the run-2 timer fires makes it a stale run, which is ignored.
  d->shell.slowProcessingRunID = "run-3";
  rig.advance(5);
  armSlowProcessing(rig, "run-4");
  // With transcription over, the run-4 firing is ignored even though its ID matches.
  d->pipeline.isTranscribing = false;
  rig.advance(5);
  EXPECT_TRUE(d->calls.empty());
  EXPECT_FALSE(rig.panel().isVisible());

  // A firing before 5 s have passed does nothing; stopping cancels.
  d->pipeline.isTranscribing = true;
  d->shell.slowProcessingRunID = "run-5";
  // Run and transcribing both match, but zero seconds have passed since the arming time, so
  // nothing happens.
  d->slowProcessingFeedbackFired("run-5", rig.fakes.loop->clock().monotonicNow());
  EXPECT_TRUE(d->calls.empty());
  armSlowProcessing(rig, "run-6");
  d->AppDelegate::stopSlowProcessingFeedback();
  // Stopping also clears the run ID.
  EXPECT_FALSE(d->shell.slowProcessingRunID);
  rig.advance(6);
  EXPECT_TRUE(d->calls.empty());
}

TEST(HUDTimers, CopyPutsTheTextOnThePasteboardAndHidesAfterItsDelay) {
  HUDRig rig;
  const auto d = rig.make();
  const std::string text = "dictated text \u2014 with a dash";
  // No hide delay is given here; after the press the panel hides after 1.2 s.
  d->showHUD("Paste failed", "", "COPY", PWTheme::mint, std::nullopt, std::nullopt, text);
  auto& pasteboard = rig.fakes.desktop->pasteboard();
  // The change count proves a new write happened, not just equal text left over.
  const auto before = pasteboard.changeCount();
  ASSERT_TRUE(platform::app::fake::FakeWindowServer::pressButton(rig.panel(), "Copy"));
  EXPECT_EQ(pasteboard.string(), text);
  EXPECT_GT(pasteboard.changeCount(), before);
  // Copying also stores the text as the latest transcript.
  EXPECT_EQ(d->pipeline.latestTranscript, text);
  EXPECT_EQ(d->shell.hudActionButton->title, "Copied");
  EXPECT_EQ(namesOf(d->calls), std::vector<std::string>{"playPasteDoneSound"});
  rig.advance(1.19);
  EXPECT_TRUE(rig.panel().isVisible());
  rig.advance(0.01);
  EXPECT_FALSE(rig.panel().isVisible());
  EXPECT_EQ(d->shell.hudCopyText, text);  // armed until the next HUD
}

TEST(HUDTimers, UndoSendsTheKeystrokeThenPastesOrLeavesTheTextToPaste) {
  // commandZ is what the stubbed sendCommandZ reports, paste is the stubbed paste result, and
  // success is the expected "success" event field.
  struct Case {
    bool commandZ;
    PasteAttemptResult paste;
    bool success;
  };
  // Success needs both a sent Command-Z and a verified paste; an unverified paste fails, and
  // without Command-Z there is no paste at all.
  const Case cases[] = {
      {true, {true, PasteVerificationStatus::verified, false}, true},
      {true, {true, PasteVerificationStatus::unverified, true}, false},
      {false, {true, PasteVerificationStatus::verified, false}, false},
  };
  for (const auto& c : cases) {
    HUDRig rig;
    const auto d = rig.make();
    d->commandZSent = c.commandZ;
    d->pasteResult = c.paste;
    d->showHUD("Structured", "", "UNDO", PWTheme::mint, std::nullopt, std::nullopt, std::nullopt,
               std::string("Original text"), 77, "com.example.editor");
    // The pasteboard is set to other text first: on success it is expected to still hold it, on
    // failure to hold the original text for the user to paste.
    rig.fakes.desktop->pasteboard().setString("something else");
    d->copyHUDTranscript();
    ASSERT_FALSE(d->events.empty());
    const auto& [event, fields] = d->events.back();
    EXPECT_EQ(event, "optimistic_structure_undo");
    EXPECT_EQ(fields.at("success"), EventFieldValue(c.success));
    EXPECT_EQ(fields.at("target_pid"), EventFieldValue(int64_t{77}));
    EXPECT_EQ(fields.at("target_bundle_id"), EventFieldValue(std::string("com.example.editor")));
    EXPECT_EQ(d->pipeline.latestTranscript, "Original text");
    EXPECT_EQ(rig.fakes.desktop->pasteboard().string(), c.success ? "something else" : "Original text");
    // sendCommandZ always comes first, with the pid and bundle ID as strings.
    EXPECT_EQ(d->calls.front(), (Call{"sendCommandZ", {"77", "com.example.editor"}}));
    if (c.commandZ) {
      EXPECT_EQ(d->calls[1], (Call{"pasteWithResult", {"Original text", "77", "com.example.editor", ""}}));
    }
    // The panel hides 1.2 s after Undo in every case.
    rig.advance(1.2);
    EXPECT_FALSE(rig.panel().isVisible());
  }
}

TEST(HUDTimers, BackgroundPassHUDChangesNothingWhileACopyTextIsArmed) {
  HUDRig rig;
  const auto d = rig.make();
  // The 2.0 here is a hide delay: the panel is gone after 2 s.
  d->showHUD("Paste failed", "", "COPY", PWTheme::mint, std::nullopt, 2.0, std::string("text"));
  rig.advance(2);
  ASSERT_FALSE(rig.panel().isVisible());  // hid itself; the copy text stays armed
  // The shift is saved to prove the ignored background call leaves it alone.
  const auto shift = d->shell.hudColorShift;
  // While copy text is armed, the background polish HUD makes no calls, logs nothing and stays
  // hidden.
  d->showBackgroundPolishHUD(BackgroundPolishAction::termPolish, runWithID("run-1"));
  EXPECT_FALSE(rig.panel().isVisible());
  EXPECT_TRUE(d->calls.empty());
  EXPECT_TRUE(d->events.empty());
  EXPECT_EQ(d->shell.hudColorShift, shift);

  // hideHUD disarms the copy text, so the same call now shows the panel and logs
  // background_polish_started.
  d->hideHUD();
  d->showBackgroundPolishHUD(BackgroundPolishAction::termPolish, runWithID("run-1"));
  EXPECT_TRUE(rig.panel().isVisible());
  ASSERT_EQ(d->events.size(), 1u);
  EXPECT_EQ(d->events[0].first, "background_polish_started");
  EXPECT_EQ(d->events[0].second.at("action"), EventFieldValue(std::string("termPolish")));
  EXPECT_EQ(d->events[0].second.at("visible"), EventFieldValue(true));
}

TEST(HUDTimers, BackgroundPassAccentAndVariantByAction) {
  struct Case {
    BackgroundPolishAction action;
    platform::app::Color accent;
    int variant;
    bool visible;
    double shift;  // at the low end of each range
  };
  // processSecondPass and structure stay hidden (no window) yet still log the event with visible
  // false; the Hindi-related actions get violet and variant 8.
  const Case cases[] = {
      {BackgroundPolishAction::processSecondPass, PWTheme::violet, 8, false, 0.705},
      {BackgroundPolishAction::hindiPolish, PWTheme::violet, 8, true, 0.705},
      {BackgroundPolishAction::structure, PWTheme::cyan, 0, false, 0.44},
      {BackgroundPolishAction::finalizer, PWTheme::cyan, 0, true, 0.485},
  };
  for (const auto& c : cases) {
    HUDRig rig;
    // Fraction 0 picks the low end of each random range; the recipe seed then comes out as 0.05.
    rig.random->fraction = 0;
    const auto d = rig.make();
    // A load of 0.2 stays below the 0.75 pressure line, so the action's own accent applies.
    d->history.latestSystemLoadRatio = 0.2;
    d->showBackgroundPolishHUD(c.action, runWithID("run-9"));
    EXPECT_EQ(d->shell.hudMotionVariant, c.variant);
    EXPECT_NEAR(d->shell.hudColorShift, c.shift, 1e-12);
    EXPECT_DOUBLE_EQ(d->shell.hudRecipeSeed, 0.05);
    ASSERT_EQ(d->events.size(), 1u);
    EXPECT_EQ(d->events[0].second.at("run_id"), EventFieldValue(std::string("run-9")));
    EXPECT_EQ(d->events[0].second.at("visible"), EventFieldValue(c.visible));
    EXPECT_EQ(d->shell.hudWindow != nullptr, c.visible);
    if (c.visible) {
      EXPECT_EQ(d->shell.hudSignalView->accent, c.accent);
      EXPECT_EQ(d->shell.hudSignalView->orbDualLanguage, c.variant == 8);
    }
    EXPECT_EQ(d->calls.front().name, "sampleSystemHealth");
  }
  // Under pressure the system accent stands.
  HUDRig rig;
  const auto d = rig.make();
  // A fair thermal state gives amber, overriding the action's violet.
  d->history.latestThermalState = ThermalState::fair;
  EXPECT_EQ(d->backgroundPolishAccent(BackgroundPolishAction::hindiPolish), PWTheme::amber);
}

TEST(HUDTimers, SystemSignalsTable) {
  struct Case {
    const char* name;
    ThermalState thermal;
    double load;
    int samples;
    double peak, mean;
    bool weak;
    platform::app::Color accent;
    double interval;
    double lowShift, highShift;  // colour shift at the low and high ends
    double lowSpeed, highSpeed;
  };
  // Load 0.74 stays cyan while 0.75 turns amber; serious, critical and load 1.15 give coral with a
  // 0.1 s frame interval. Coral's shift wraps past 1: from 0.955 at fraction 0 to 0.005 (1.005) at
  // fraction 1.
  const Case cases[] = {
      {"serious", ThermalState::serious, 0.1, 0, 0, 0, true, PWTheme::coral, 0.1, 0.955, 0.005, 0.14, 0.22},
      {"critical", ThermalState::critical, 0.1, 0, 0, 0, true, PWTheme::coral, 0.1, 0.955, 0.005, 0.14, 0.22},
      {"fair", ThermalState::fair, 0.1, 0, 0, 0, true, PWTheme::amber, 0.1, 0.085, 0.155, 0.16, 0.26},
      {"load", ThermalState::nominal, 1.15, 0, 0, 0, true, PWTheme::coral, 0.1, 0.955, 0.005, 0.14, 0.22},
      {"weak capture", ThermalState::nominal, 0.2, 3, 0.5, 0.05, true, PWTheme::amber, 0.06, 0.08, 0.16, 0.18, 0.28},
      {"weak capture not asked", ThermalState::nominal, 0.2, 3, 0.5, 0.05, false, PWTheme::cyan, 0.06, 0.485,
       0.555, 0.22, 0.42},
      {"two samples are not enough", ThermalState::nominal, 0.2, 2, 0.1, 0.01, true, PWTheme::cyan, 0.06, 0.485,
       0.555, 0.22, 0.42},
      {"clear", ThermalState::nominal, 0.74, 0, 0, 0, true, PWTheme::cyan, 0.06, 0.485, 0.555, 0.22, 0.42},
      {"loaded", ThermalState::nominal, 0.75, 0, 0, 0, true, PWTheme::amber, 0.06, 0.085, 0.155, 0.16, 0.28},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Running each case at fractions 0 and 1 checks both ends of the shift and speed ranges.
    for (const double fraction : {0.0, 1.0}) {
      HUDRig rig;
      rig.random->fraction = fraction;
      const auto d = rig.make();
      d->history.latestThermalState = c.thermal;
      d->history.latestSystemLoadRatio = c.load;
      d->pipeline.captureLevelSamples = c.samples;
      d->pipeline.capturePeakLevel = c.peak;
      d->pipeline.captureMeanLevel = c.mean;
      // The returned accent is checked, then the frame interval, shift and speed it wrote to the
      // shell.
      EXPECT_EQ(d->configureSystemHUDSignals(c.weak), c.accent);
      EXPECT_DOUBLE_EQ(d->shell.hudMotionFrameInterval, c.interval);
      EXPECT_NEAR(d->shell.hudColorShift, fraction == 0 ? c.lowShift : c.highShift, 1e-12);
      EXPECT_NEAR(d->shell.hudMotionSpeed, fraction == 0 ? c.lowSpeed : c.highSpeed, 1e-12);
    }
  }
}
