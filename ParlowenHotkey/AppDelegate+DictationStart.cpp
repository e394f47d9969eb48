/*
 * Starts a dictation or meeting recording when the hotkey is pressed, once Accessibility and
 * Microphone permission are in place; a microphone answer that comes later is handed back to the
 * main loop. startRecordingNow picks a folder for the clip and builds the ActiveRun. It then
 * starts either a streaming chunked recorder or a plain file recorder, logs the start, drives the
 * HUD, opens the streaming sessions and schedules an automatic stop tied to the run ID. The
 * pipeline and shell fields are read and written on the main loop only. The hotkeyHeld flag
 * decides whether a late permission answer still starts a recording.
 */
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkey/ProjectRoots.hpp"
#include "ParlowenHotkeyCore/AudioRetentionPolicies.hpp"
#include "ParlowenHotkeyCore/CapturePolicies.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

namespace parlowen {

namespace fs = std::filesystem;
using platform::audio::MicrophoneAuthorization;

// Set before any check, so that a release during a pending microphone question can clear it and
// block the late start.
void AppDelegate::startDictation() {
  shell.hotkeyHeld = true;
  // A press while any recorder runs or a transcription is underway is ignored.
  if (pipeline.recorder || pipeline.streamingRecorder || pipeline.systemAudioRecorder || pipeline.isTranscribing) return;

  // The warm-up notice is shown at most once while the English engine is not ready.
  if (!localServices.englishEngineReady && !pipeline.earlyPressNotified) {
    pipeline.earlyPressNotified = true;
    services_.notifier->deliver(globals_.appName, "Preparing engine \u2014 your first clip may take a moment.");
  }

  // Passing false checks trust without prompting; the onboarding flow is shown instead.
  if (!services_.accessibility->isProcessTrusted(false)) {
    services_.notifier->deliver(globals_.appName + " needs Accessibility",
                                "Enable Accessibility so " + globals_.appName + " can paste into the active app.");
    presentOnboardingIfPermissionsMissing();
    return;
  }

  auto microphoneNotice = [this] {
    services_.notifier->deliver(globals_.appName + " needs Microphone", "Enable Microphone to record dictation.");
    presentOnboardingIfPermissionsMissing();
  };

  // Marked pending before the switch; each branch clears it except notDetermined, whose callback
  // clears it later.
  pipeline.permissionRequestPending = true;
  auto& microphone = services_.capture->microphone();
  switch (microphone.status()) {
    case MicrophoneAuthorization::authorized:
      pipeline.permissionRequestPending = false;
      // hotkeyHeld is still true here, since it was set on entry.
      if (shell.hotkeyHeld) startRecordingNow(RunMode::dictation);
      break;
    case MicrophoneAuthorization::notDetermined: {
      // The answer comes on another thread; only the main loop touches the fields.
      std::weak_ptr<AppDelegate> weak = weak_from_this();
      auto loop = services_.mainLoop;
      // The callback may run off the main thread, so it only posts to the loop, holding a weak
      // reference that drops the answer if the delegate is gone.
      microphone.request([weak, loop](bool granted) {
        loop->post([weak, granted] {
          const auto self = weak.lock();
          if (!self) return;
          self->pipeline.permissionRequestPending = false;
          if (granted) {
            // A key let go while the question was open starts nothing.
            if (self->shell.hotkeyHeld) self->startRecordingNow(RunMode::dictation);
          } else {
            self->services_.notifier->deliver(self->globals_.appName + " needs Microphone",
                                              "Enable Microphone to record dictation.");
            self->presentOnboardingIfPermissionsMissing();
          }
        });
      });
      break;
    }
    case MicrophoneAuthorization::denied:
    case MicrophoneAuthorization::restricted:
      pipeline.permissionRequestPending = false;
      microphoneNotice();
      break;
  }
}

// The reason to keep the clip, in order of precedence; none means the clip goes to a temporary
// folder and is not kept.
std::optional<std::string> AppDelegate::hotkeyAudioRetentionReason(std::optional<RunMode> mode) {
  if (mode == RunMode::meeting) return "meeting";
  if (envFlag("PARLOWEN_HOTKEY_RETAIN_AUDIO", false)) return "env_retain_audio";
  if (envFlag("PARLOWEN_HOTKEY_TEST_MODE", false)) return "test_mode";
  if (isCaptureEvalAudioEnabled()) return "eval_capture";
  return std::nullopt;
}

bool AppDelegate::useStreamingCapture(RunMode mode) const {
  // Meetings always use the plain file recorder.
  if (mode == RunMode::meeting) return false;
  // Since the English and Hindi switches both default to on, dictation streams by default.
  return runtimeFlag("PARLOWEN_HOTKEY_ENGLISH_STREAM_TRANSCRIBE", true) ||
         envFlag("PARLOWEN_HOTKEY_STREAMING_CAPTURE", false) || runtimeFlag("PARLOWEN_HOTKEY_HINDI_STREAM_POLISH", true);
}

StreamingAudioRecorder::Settings AppDelegate::streamingCaptureSettings() const {
  // With the English session the server follows 30 s chunks; without it the
  // Hindi session gets short chunks cut at silences.
  const bool english = runtimeFlag("PARLOWEN_HOTKEY_ENGLISH_STREAM_TRANSCRIBE", true);
  StreamingAudioRecorder::Settings settings;
  // e.g. with the English session on, the defaults are a 30 s target, no silence cuts, and 30 s
  // min and max; with it off, a 4 s target, silence cuts on, 2 s min and 5 s max.
  settings.targetChunkSeconds = envDouble("PARLOWEN_HOTKEY_STREAMING_CHUNK_SECONDS", english ? 30 : 4, 1);
  settings.silenceChunkingEnabled = envFlag("PARLOWEN_HOTKEY_STREAMING_SILENCE_CHUNKS", !english);
  settings.minChunkSeconds =
      envOptionalDouble("PARLOWEN_HOTKEY_STREAMING_MIN_CHUNK_SECONDS", english ? 30.0 : 2.0, 1).value_or(1);
  // When the variable yields no value, the max falls back to the target already chosen.
  settings.maxChunkSeconds =
      envOptionalDouble("PARLOWEN_HOTKEY_STREAMING_MAX_CHUNK_SECONDS", english ? 30.0 : 5.0, settings.targetChunkSeconds)
          .value_or(settings.targetChunkSeconds);
  settings.silenceLookaroundSeconds = envDouble("PARLOWEN_HOTKEY_STREAMING_SILENCE_LOOKAROUND_SECONDS", 1.5, 0);
  settings.silenceLevelThreshold = envDouble("PARLOWEN_HOTKEY_STREAMING_SILENCE_LEVEL_THRESHOLD", 0.08, 0);
  return settings;
}

void AppDelegate::startRecordingNow(RunMode mode) {
  // The run ID is a timestamp; it names the clip, the chunk folder and the automatic stop.
  const std::string runID = timestampRunID(services_.clock());
  const auto retentionReason = hotkeyAudioRetentionReason(mode);

  // Kept clips go under the data root; a temporary clip goes to a working
  // folder only this user can read, never a shared temporary folder.
  fs::path folder;
  std::error_code ec;
  if (mode == RunMode::meeting) {
    folder = appDataRoot_ / "logs" / "meeting_audio";
  } else if (retentionReason) {
    folder = appDataRoot_ / "logs" / "hotkey_audio";
  } else if (const auto working = privateWorkingFolder(*services_.environment)) {
    folder = *working;
  } else {
    ec = std::make_error_code(std::errc::permission_denied);
  }
  // Parent folders are created as needed; a failure ends the start before any recorder or run is
  // set up.
  if (!ec) fs::create_directories(folder, ec);
  if (ec) {
    services_.notifier->deliver(globals_.appName + " setup failed",
                                folder.empty() ? "The private working folder for recordings is not usable."
                                               : folder.string() + ": " + ec.message());
    return;
  }
  const fs::path audioURL = folder / (runID + ".wav");
  std::optional<fs::path> chunkDirectory;
  // Chunks always go under the data root, apart from wherever the whole clip is written.
  if (useStreamingCapture(mode)) chunkDirectory = appDataRoot_ / "logs" / "stream_chunks" / runID;

  // The front app and focused element are read before any HUD appears, so the target is the app
  // the user was working in.
  const auto front = services_.workspace->frontmostApplication();
  captureEditForLearningIfNeeded();
  const auto focused = focusedTextElement();

  ActiveRun run;
  run.runID = runID;
  run.mode = mode;
  run.audioURL = audioURL;
  run.streamChunkDirectory = chunkDirectory;
  if (front) {
    run.targetPID = front->pid;
    run.targetBundleID = front->bundleIdentifier.value_or("");
    run.targetName = front->name;
  }
  run.focusedElement = focused;
  run.startedAt = services_.clock().now();

  // Reports a recorder that threw while starting, as an event plus a notification; the return
  // after it leaves no run recorded.
  auto captureFailed = [&](const std::string& description) {
    appendNativeEvent("recording_start_failed", EventFields{{"mode", std::string(rawValue(mode))}, {"error", description}});
    services_.notifier->deliver(globals_.appName + " capture failed", description);
  };
  if (chunkDirectory) {
    auto recorder = std::make_shared<StreamingAudioRecorder>(audioURL, *chunkDirectory, streamingCaptureSettings(),
                                                             services_.capture, services_.queues, services_.clock());
    bool started = false;
    try {
      started = recorder->start();
    } catch (const std::exception& error) {
      captureFailed(error.what());
      return;
    }
    // A recorder that returns false gets only a notification, with no event.
    if (!started) {
      services_.notifier->deliver(globals_.appName + " capture failed", "Streaming recorder did not start.");
      return;
    }
    pipeline.streamingRecorder = recorder;
    // The startup time comes from the streaming recorder only; the file-recorder path leaves the
    // old value in place.
    pipeline.lastCaptureStartupMs = recorder->captureStartupMs();
  } else {
    std::unique_ptr<platform::audio::FileRecorder> recorder;
    try {
      recorder = services_.capture->makeFileRecorder(audioURL);
    } catch (const std::exception& error) {
      captureFailed(error.what());
      return;
    }
    recorder->setMeteringEnabled(true);
    // If either step fails, the recorder is dropped and no pipeline state has changed yet.
    if (!recorder->prepareToRecord() || !recorder->record()) {
      services_.notifier->deliver(globals_.appName + " capture failed", "Recorder did not start.");
      return;
    }
    pipeline.recorder = std::move(recorder);
  }

  // The system audio recorder is added only for meetings, with meeting mode on and the variable
  // not turned off.
  if (mode == RunMode::meeting && globals_.meetingModeEnabled && envFlag("PARLOWEN_MEETING_SYSTEM_AUDIO", true)) {
    fs::path systemURL = audioURL;
    // e.g. run.wav becomes run.system.wav.
    systemURL.replace_extension("system.wav");
    auto systemRecorder = std::make_shared<SystemAudioRecorder>(systemURL);
    systemRecorder->lastError = SystemAudioRecorder::notIncludedError;
    pipeline.systemAudioRecorder = systemRecorder;
    appendNativeEvent("meeting_system_audio_started",
                      EventFields{{"run_id", runID}, {"audio_path", systemURL.string()}});
  }

  // The run is published only after a recorder has started, so every failure above leaves
  // pipeline.activeRun as it was.
  pipeline.activeRun = run;
  pipeline.runIDsInFlight.insert(runID);

  EventFields started{
      {"run_id", runID},
      {"mode", std::string(rawValue(mode))},
      {"audio_path", audioURL.string()},
      {"streaming_capture", chunkDirectory.has_value()},
  };
  // The input format fields are logged only for streaming capture.
  if (const auto& streaming = pipeline.streamingRecorder) {
    started["input_sample_rate"] = streaming->inputSampleRate();
    started["input_channel_count"] = int64_t{streaming->inputChannelCount()};
    started["input_common_format"] = streaming->inputCommonFormat();
  }
  appendNativeEvent("recording_started", started);

  // Reset for the new run; updateCaptureSignal then seeds the mean from the first sample.
  pipeline.capturePeakLevel = 0;
  pipeline.captureMeanLevel = 0;
  pipeline.captureLevelSamples = 0;

  sampleSystemHealth();
  shell.recordingHUDAccent = configureSystemHUDSignals(false);

  // The variant count is clamped to 1 through 4 and the variant rotates; e.g. with 3 variants and
  // a first run (last -1): 0, then 1, 2, 0.
  const int variants = std::min(std::max(1, globals_.hudMotionVariantCount), 4);
  const int variant = shell.hudLastMotionVariant < 0 ? 0 : (shell.hudLastMotionVariant + 1) % variants;
  shell.hudLastMotionVariant = variant;
  shell.hudMotionVariant = variant;
  shell.hudDualLanguageRoute = false;
  shell.hudRecipeSeed = random->uniform(0.05, 0.95);

  applyMenuBarSymbol(shell.statusItem, MenuBarState::recording);
  showHUD("", "", "REC", shell.recordingHUDAccent, 0.28, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "");
  playRecordingStartSound();
  // The streaming sessions and timers start after the recorder, so they see the run's chunk
  // folder.
  startEnglishStreamIfNeeded(run);
  startHindiStreamIfNeeded(run);
  startRecordingHUDTimer(runID);
  startLivePartialTimerIfNeeded(run);
  updateMenuState();

  // The automatic stop belongs to this run: fired late, it finds another run
  // or none and leaves it alone.
  const double maxSeconds =
      mode == RunMode::meeting
          ? RecordingDurationPolicy::normalizedMaxSeconds(services_.environment->value("PARLOWEN_MEETING_MAX_SECONDS"),
                                                          RecordingDurationPolicy::defaultMeetingMaxSeconds)
          : RecordingDurationPolicy::normalizedMaxSeconds(services_.environment->value("PARLOWEN_HOTKEY_MAX_SECONDS"),
                                                          RecordingDurationPolicy::defaultDictationMaxSeconds);
  // An endless limit ("inf", or more than a year) schedules nothing.
  if (!std::isfinite(maxSeconds) || maxSeconds > 366.0 * 24 * 3600) return;
  // Only the run ID and mode are captured, so the stop that fires matches the kind of run that
  // started.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  services_.mainLoop->postAfter(platform::app::Seconds(maxSeconds), [weak, runID, mode] {
    const auto self = weak.lock();
    if (!self) return;
    const auto& active = self->pipeline.activeRun;
    if (!active || active->runID != runID) return;
    // A run whose recorders have all stopped needs no automatic stop.
    if (!self->pipeline.recorder && !self->pipeline.streamingRecorder && !self->pipeline.systemAudioRecorder) return;
    if (mode == RunMode::meeting) {
      self->stopMeetingRecordingAndTranscribe();
    } else {
      self->stopDictationAndTranscribe();
    }
  });
}

void AppDelegate::playRecordingStartSound() {
  // The sound plays unless the variable turns it off.
  if (!envFlag("PARLOWEN_HOTKEY_START_SOUND", true)) return;
  if (!pipeline.recordingStartSound) {
    // The first of these named sounds that loads is cached with its volume set, so the lookup runs
    // once; if none loads, the lookup repeats on each press and nothing plays.
    for (const char* name : {"Pop", "Tink", "Glass"}) {
      if (auto sound = services_.sounds->named(name)) {
        sound->setVolume(0.16f);
        pipeline.recordingStartSound = std::move(sound);
        break;
      }
    }
  }
  if (const auto& sound = pipeline.recordingStartSound) {
    // Quick presses restart the sound instead of queueing it.
    sound->stop();
    sound->rewind();
    sound->play();
  }
}

// Tracks the peak and a smoothed mean of input levels for the current run.
void AppDelegate::updateCaptureSignal(double level) {
  pipeline.capturePeakLevel = std::max(pipeline.capturePeakLevel, level);
  // An exponential moving average seeded by the first sample; e.g. a mean of 0.5 and a level of
  // 1.0 give 0.14 + 0.43 = 0.57.
  pipeline.captureMeanLevel =
      pipeline.captureLevelSamples == 0 ? level : 0.14 * level + 0.86 * pipeline.captureMeanLevel;
  pipeline.captureLevelSamples += 1;
}

void AppDelegate::logStreamingRecorderHealth(const std::string& runID,
                                             const std::shared_ptr<StreamingAudioRecorder>& recorder) {
  // Nothing is logged for a missing recorder or for one with no write errors.
  if (!recorder || recorder->writeErrorCount() < 1) return;
  appendNativeEvent("streaming_recorder_write_error",
                    EventFields{{"run_id", runID},
                                {"error_count", int64_t{recorder->writeErrorCount()}},
                                {"last_error", recorder->lastWriteError().value_or("")}});
}

// Reads the stored setting and passes it to the policy; an absent value gives none, and a stored
// type other than bool, double or string is passed as monostate.
bool AppDelegate::isCaptureEvalAudioEnabled() {
  std::optional<CaptureEvalAudioPolicy::StoredValue> stored;
  if (const auto value = services_.settings->value(globals_.captureEvalAudioDefaultsKey)) {
    stored = std::visit(
        [](const auto& v) -> CaptureEvalAudioPolicy::StoredValue {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
            return v;
          } else {
            return std::monostate{};
          }
        },
        *value);
  }
  return CaptureEvalAudioPolicy::isEnabled(stored);
}

void AppDelegate::toggleCaptureEvalAudio() {
  const bool enabled = !isCaptureEvalAudioEnabled();
  // saveSetting reports whether the new value was stored.
  const bool saved = saveSetting(globals_.captureEvalAudioDefaultsKey, enabled);
  // The menu is refreshed whether or not the save succeeded.
  updateMenuState();
  // A choice that was not saved (already logged and recorded) is not announced as made.
  if (!saved) return;
  if (enabled) {
    showHUD("Eval audio on", "Successful clips are saved locally for scoring.", "INFO", PWTheme::mint, std::nullopt, 2.0);
  } else {
    showHUD("Eval audio off", "Successful clips will be cleaned after dictation.", "INFO", PWTheme::violet, std::nullopt,
            2.0);
  }
}

}  // namespace parlowen
