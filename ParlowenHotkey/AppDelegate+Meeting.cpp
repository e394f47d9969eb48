// Meeting recording: a run of mode meeting recorded like a dictation, then
// transcribed by the command-line tool once per audio source, combined, and
// saved as a text file beside the recording. Nothing is pasted.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkeyCore/MeetingTranscriptCombiner.hpp"
#include "ParlowenHotkeyCore/Settings.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Core/NumberText.hpp"

#include <algorithm>

namespace parlowen {

namespace fs = std::filesystem;

namespace {

// Environment switch for capturing system audio beside the microphone; on unless set otherwise.
constexpr const char* meetingSystemAudioSwitch = "PARLOWEN_MEETING_SYSTEM_AUDIO";

// replace_extension keeps the stem: "a.wav" with "system.wav" gives "a.system.wav", and with "txt"
// gives "a.txt".
fs::path withExtension(fs::path file, const std::string& extension) {
  file.replace_extension(extension);
  return file;
}

// Lines are joined with "\n" and no trailing newline; an empty list gives an empty string.
std::string joinedLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

void AppDelegate::toggleMeetingRecording() {
  // While any recorder runs, the toggle only stops a meeting run; a dictation recording makes it
  // do nothing.
  if (pipeline.recorder || pipeline.streamingRecorder || pipeline.systemAudioRecorder) {
    // A running dictation is left alone.
    if (pipeline.activeRun && pipeline.activeRun->mode == RunMode::meeting) stopMeetingRecordingAndTranscribe();
    return;
  }
  // The held-hotkey state is cleared so the meeting is not treated as push-to-talk.
  shell.hotkeyHeld = false;
  startMeetingRecording();
}

void AppDelegate::startMeetingRecording() {
  const std::string& appName = globals_.appName;
  // With meeting mode off, the user is told and no recording starts.
  if (!globals_.meetingModeEnabled) {
    appendNativeEvent("meeting_mode_blocked_v0", {});
    services_.notifier->deliver(appName + " V0 is dictation only",
                                "Meeting recording is not included in the public V0 app.");
    showHUD("Dictation only", "Meeting mode is not in V0.", "INFO", PWTheme::amber, std::nullopt, 3.0);
    updateMenuState();
    return;
  }
  // No meeting starts while any recorder runs or a transcription is in progress.
  if (pipeline.recorder || pipeline.streamingRecorder || pipeline.systemAudioRecorder || pipeline.isTranscribing) {
    return;
  }
  if (envFlag(meetingSystemAudioSwitch, true)) {
    auto& workspace = *services_.workspace;
    // Screen capture access is checked only when system audio is on: a failed preflight leads to a
    // request, and if that also fails, the settings pane is opened and nothing is recorded.
    if (!workspace.preflightScreenCaptureAccess() && !workspace.requestScreenCaptureAccess()) {
      appendNativeEvent("meeting_screen_recording_missing", {{"system_audio_enabled", true}});
      services_.notifier->deliver(appName + " needs Screen Recording",
                                  "Enable Screen Recording to capture meeting audio locally.");
      showHUD("Screen Recording needed", "Enable it for meeting audio.", "FAIL", PWTheme::coral, std::nullopt, 5.0);
      openPrivacyPane("Privacy_ScreenCapture");
      updateMenuState();
      return;
    }
  }
  // Set before the microphone check and cleared in its callback; a stop clears it too.
  pipeline.permissionRequestPending = true;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // Answers at once when the microphone is decided, else on the main loop.
  preflightMicrophone([weak](bool granted) {
    const auto self = weak.lock();
    if (!self) return;
    self->pipeline.permissionRequestPending = false;
    if (granted) {
      self->startRecordingNow(RunMode::meeting);
    } else {
      self->services_.notifier->deliver(self->globals_.appName + " needs Microphone",
                                        "Enable Microphone permission to record meeting audio.");
    }
  });
}

void AppDelegate::stopMeetingRecordingAndTranscribe() {
  // Both flags are cleared even when the guards below return early.
  shell.hotkeyHeld = false;
  pipeline.permissionRequestPending = false;
  if (!pipeline.activeRun || pipeline.activeRun->mode != RunMode::meeting) return;
  if (!pipeline.recorder && !pipeline.streamingRecorder && !pipeline.systemAudioRecorder) return;
  // The run is copied before the pipeline fields are reset, because the worker and finishMeeting
  // need it afterwards.
  const ActiveRun run = *pipeline.activeRun;
  if (pipeline.recorder) pipeline.recorder->stop();
  const auto streaming = pipeline.streamingRecorder;
  if (streaming) streaming->stop();
  // The system recorder's handle is kept after the field is reset, so its last error can be logged
  // below.
  const auto systemRecorder = pipeline.systemAudioRecorder;
  pipeline.recorder.reset();
  pipeline.streamingRecorder.reset();
  pipeline.systemAudioRecorder.reset();
  pipeline.activeRun.reset();

  if (shell.hudTimer) shell.hudTimer->invalidate();
  shell.hudTimer.reset();
  stopLivePartialTimer();
  // isTranscribing blocks new meeting starts until finishMeeting clears it.
  pipeline.isTranscribing = true;
  applyMenuBarSymbol(shell.statusItem, MenuBarState::processing);
  sampleSystemHealth();
  const Color accent = configureSystemHUDSignals(true);
  shell.hudMotionVariant = 0;
  shell.hudRecipeSeed = random->uniform(0.05, 0.95);
  showHUD("Transcribing meeting", "Saving local transcript.", "WORK", accent);
  startSlowProcessingFeedback(run.runID);
  updateMenuState();
  // Wall-clock time the audio was taken as saved, passed through to the history row.
  const auto audioSavedAt = services_.clock().now();
  logStreamingRecorderHealth(run.runID, streaming);
  if (systemRecorder && systemRecorder->lastError) {
    appendNativeEvent("meeting_system_audio_error", {{"run_id", run.runID}, {"error", *systemRecorder->lastError}});
  }

  std::weak_ptr<AppDelegate> weak = weak_from_this();
  auto loop = services_.mainLoop;
  // Transcription runs on a utility worker, and the delegate is held only during
  // transcribeMeeting. The result is posted back to the main loop; if the delegate is gone by
  // then, finishMeeting never runs.
  services_.queues->async(platform::app::QualityOfService::utility, [weak, loop, run, audioSavedAt] {
    PassResult result;
    {
      const auto self = weak.lock();
      if (!self) return;
      result = self->transcribeMeeting(run);
    }
    loop->post([weak, run, audioSavedAt, result = std::move(result)] {
      if (const auto self = weak.lock()) self->finishMeeting(run, audioSavedAt, result);
    });
  });
}

std::vector<MeetingAudioSource> AppDelegate::meetingTranscriptionSources(const ActiveRun& run) {
  // System audio comes first, and only when meeting mode and the switch are on, its file exists
  // and it lasts at least one second. The microphone is always added last.
  std::vector<MeetingAudioSource> sources;
  if (globals_.meetingModeEnabled && envFlag(meetingSystemAudioSwitch, true)) {
    const fs::path systemFile = withExtension(run.audioURL, "system.wav");
    std::error_code ec;
    if (fs::exists(systemFile, ec)) {
      if (const auto duration = audioDurationSeconds(systemFile); duration && *duration >= 1) {
        sources.push_back(MeetingAudioSource{"Meeting audio", "system", systemFile, *duration});
      }
    }
  }
  double micSeconds = 0;
  if (const auto duration = audioDurationSeconds(run.audioURL)) {
    micSeconds = *duration;
  } else {
    // If the microphone file's duration cannot be read, the wall time since the run started is
    // used, never below zero.
    micSeconds = std::max(0.0, std::chrono::duration<double>(services_.clock().now() - run.startedAt).count());
  }
  sources.push_back(MeetingAudioSource{"My mic", "mic", run.audioURL, micSeconds});
  return sources;
}

PassResult AppDelegate::transcribeMeeting(const ActiveRun& run) {
  platform::Clock& clock = services_.clock();
  const std::string& appName = globals_.appName;
  // Each source writes its output into a subfolder of this run folder named by its kind.
  const fs::path runFolder = appDataRoot_ / "logs" / "meeting_transcripts" / run.runID;
  // Both values are passed to the tool as text, without checks.
  const std::string chunkSeconds = services_.environment->value("PARLOWEN_MEETING_CHUNK_SECONDS").value_or("30");
  const std::string mode = services_.environment->value("PARLOWEN_MEETING_ENGINE_MODE").value_or("auto");
  const auto startedAt = clock.now();

  const auto sources = meetingTranscriptionSources(run);
  // Event fields hold no lists: both lists are written comma-separated, in order.
  std::string kinds;
  std::string durations;
  for (size_t i = 0; i < sources.size(); ++i) {
    kinds += (i ? "," : "") + sources[i].kind;
    // Durations are rounded to thousandths, for example "system,mic" with "62.5,63.012".
    durations += (i ? "," : "") + platform::numtext::shortest(roundedToThousandths(sources[i].durationSeconds));
  }
  appendNativeEvent("meeting_transcription_sources",
                    {{"run_id", run.runID}, {"sources", kinds}, {"durations", durations}});

  std::vector<MeetingSourceTranscript> transcripts;
  std::vector<std::string> failures;
  // One tool run per source, one after another on this worker.
  for (const auto& source : sources) {
    const ProcessResult process =
        runKestrowTool({"-m", "parlowen.cli", "meeting-transcribe-audio", source.audioURL.string(), "--json",
                        "--output-dir", (runFolder / source.kind).string(), "--chunk-seconds", chunkSeconds, "--mode",
                        mode});
    if (process.status != 0) {
      // The tool's stderr is preferred as the failure text, with stdout used when stderr is empty.
      failures.push_back(source.kind + ": " + (process.stderrText.empty() ? process.stdoutText : process.stderrText));
      continue;
    }
    // A payload that does not parse or whose trimmed text is empty counts as a failure.
    if (auto payload = parsePayload(process.stdoutText); payload && !Settings::trimmed(payload->text).empty()) {
      transcripts.push_back(MeetingSourceTranscript{source, std::move(*payload)});
    } else {
      failures.push_back(source.kind + ": " + appName + " produced no meeting transcript.");
    }
  }
  const auto endedAt = clock.now();

  if (transcripts.empty()) {
    // With no transcript, the error is the joined failure lines, or a generic message when there
    // were none.
    return PassResult{std::nullopt, failures.empty() ? appName + " produced no meeting transcript." : joinedLines(failures),
                      startedAt, endedAt};
  }
  // A single transcript is returned unchanged; failures of the other source are not carried in it.
  if (transcripts.size() == 1) return PassResult{std::move(transcripts[0].payload), std::nullopt, startedAt, endedAt};

  // Two or more transcripts are combined in source order, and each one's engine, route and timing
  // are kept in the quality object.
  std::vector<MeetingTranscriptSection> sections;
  LooseList audioSources;
  for (const auto& t : transcripts) {
    sections.push_back(MeetingTranscriptSection{t.source.label, t.payload.text});
    audioSources.push_back(LooseObject{{"kind", t.source.kind},
                                       {"label", t.source.label},
                                       {"audio_path", t.source.audioURL.string()},
                                       {"audio_seconds", roundedToThousandths(t.source.durationSeconds)},
                                       {"engine", t.payload.engine},
                                       {"route", t.payload.route},
                                       {"seconds", t.payload.seconds}});
  }
  LooseList failed;
  for (const auto& f : failures) failed.push_back(LooseValue(f));
  DictationPayload combined;
  combined.text = MeetingTranscriptCombiner::combinedText(sections);
  combined.rawText = combined.text;
  combined.engine = "parlowen_meeting_engine_v1:multi_source";
  combined.processor = "meeting-engine";
  // An empty string when every source succeeded.
  combined.fallbackReason = joinedLines(failures);
  combined.quality = LooseObject{{"audio_sources", LooseValue(std::move(audioSources))},
                                 {"failed_sources", LooseValue(std::move(failed))},
                                 {"source_count", static_cast<int64_t>(transcripts.size())}};
  // The duration covers every tool run, the failed ones included.
  combined.seconds = roundedToThousandths(std::chrono::duration<double>(endedAt - startedAt).count());
  // Example: mode "auto" gives the route "meeting_auto_multi_source".
  combined.route = "meeting_" + mode + "_multi_source";
  combined.safeUpdate = false;
  return PassResult{std::move(combined), std::nullopt, startedAt, endedAt};
}

void AppDelegate::finishMeeting(const ActiveRun& run, platform::WallClock::time_point audioSavedAt,
                                const PassResult& result) {
  const std::string& appName = globals_.appName;
  if (result.payload) {
    // The transcript goes beside the recording, with the audio file's extension replaced by .txt.
    const fs::path transcriptFile = withExtension(run.audioURL, "txt");
    std::optional<std::string> writeError;
    try {
      // An atomic write, so a partial transcript file is never left behind.
      platform::files::writeAtomically(transcriptFile, result.payload->text);
    } catch (const std::exception& e) {
      writeError = platform::describeException(e);
    }
    // A transcript that could not be saved is reported as such; the history
    // row and the latest transcript still hold its text.
    appendHotkeyHistory(run, result.payload, writeError ? "failed" : "meeting_transcribed",
                        writeError ? "transcript_write_failed" : "", audioSavedAt, result.startedAt, result.endedAt,
                        std::nullopt, std::nullopt, std::nullopt, false, std::nullopt);
    pipeline.latestTranscript = result.payload->text;
    hideHUD();
    // An open history window is refreshed so the new row appears.
    if (history.historyWindow && history.historyWindow->isVisible()) refreshHistoryTextView();
    if (writeError) {
      services_.notifier->deliver(appName + " meeting transcription failed", *writeError);
    } else {
      services_.notifier->deliver(appName + " meeting saved",
                                  "Transcript saved to " + transcriptFile.filename().string() + ".");
    }
  } else {
    // A missing error text is shown as "Unknown error".
    services_.notifier->deliver(appName + " meeting transcription failed", result.error.value_or("Unknown error"));
    appendHotkeyHistory(run, std::nullopt, "failed", "meeting_asr_error", audioSavedAt, result.startedAt,
                        result.endedAt, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt);
    hideHUD();
  }
  // The meeting's last step: its id no longer needs sparing.
  pipeline.runIDsInFlight.erase(run.runID);
  // Transcription state is cleared on both the success and the failure path, which allows a new
  // recording.
  pipeline.isTranscribing = false;
  stopSlowProcessingFeedback();
  applyMenuBarSymbol(shell.statusItem, result.error ? MenuBarState::recording : MenuBarState::idle);
  updateMenuState();
}

}  // namespace parlowen
