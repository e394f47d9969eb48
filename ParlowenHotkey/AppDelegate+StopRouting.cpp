// The key-up half of a dictation: the recorders stop, a hold that was too
// short is dropped, and the clip goes to a worker that tries the English
// stream, the local server and the command-line tool in that order; its
// result comes back to the main loop for `finish`.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkeyCore/EnglishStreamPolicy.hpp"
#include "ParlowenHotkeyCore/LocalWhisperServerClient.hpp"
#include "ParlowenHotkeyCore/Settings.hpp"
#include "ParlowenHotkeyCore/WhisperSidecarPolicy.hpp"
#include "Platform/Core/Error.hpp"

#include <cmath>

namespace parlowen {

namespace {

// Holds shorter than this many seconds are discarded without transcription, unless
// PARLOWEN_HOTKEY_MIN_SECONDS supplies another number.
constexpr double defaultMinimumHoldSeconds = 0.5;
// Time-out in seconds handed to the local server client when
// PARLOWEN_HOTKEY_NATIVE_WHISPER_TIMEOUT_SECONDS is absent or not a number.
constexpr double defaultServerTimeoutSeconds = 20;
// Seconds after transcription starts before the slow-processing feedback fires once for the run.
constexpr double slowProcessingDelaySeconds = 5;

// Elapsed time as fractional seconds, for example 1250 ms gives 1.25; the result is negative if
// `to` precedes `from`.
double secondsFrom(platform::WallClock::time_point from, platform::WallClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

/// A setting written wholly as a number, with no lower bound; none when
/// absent, not a number, or NaN.
std::optional<double> unboundedNumber(const platform::app::EnvironmentSource& environment, const std::string& name) {
  const auto text = environment.value(name);
  if (!text) return std::nullopt;
  const auto number = Settings::parseDouble(*text);
  // NaN is turned away because a comparison such as `held < NaN` is always false; infinities are
  // not checked and pass through.
  if (!number || std::isnan(*number)) return std::nullopt;
  return number;
}

}  // namespace

// Runs on the main loop at key-up. It clears the run and recorder state before any work is queued,
// logs the capture, then either drops a short hold or hands a copy of the run to a worker whose
// result returns through the main loop to `finish`.
void AppDelegate::stopDictationAndTranscribe() {
  shell.hotkeyHeld = false;
  pipeline.permissionRequestPending = false;
  // With no active run, a key-up only clears the two flags above.
  if (!pipeline.activeRun) return;
  // The run is copied because `activeRun` is reset below while the copy is still needed, both here
  // and in the worker.
  const ActiveRun run = *pipeline.activeRun;
  // The file recorder is stopped here. Without it, the run goes on only if a streaming or
  // system-audio recorder exists; a meeting run returns early in both cases and keeps its
  // recording.
  if (pipeline.recorder) {
    // Meetings stop through their own menu entry.
    if (run.mode == RunMode::meeting) return;
    pipeline.recorder->stop();
  } else if ((!pipeline.streamingRecorder && !pipeline.systemAudioRecorder) || run.mode == RunMode::meeting) {
    return;
  }
  // A local reference keeps the streaming recorder alive for the health log and level reading
  // after the member is reset.
  const std::shared_ptr<StreamingAudioRecorder> streaming = pipeline.streamingRecorder;
  if (streaming) streaming->stop();
  pipeline.recorder.reset();
  pipeline.streamingRecorder.reset();
  // With the run cleared, a repeated key-up returns early above instead of transcribing twice.
  pipeline.activeRun.reset();

  platform::Clock& clock = services_.clock();
  const double held = secondsFrom(run.startedAt, clock.now());
  appendNativeEvent("dictation_stopped", {{"run_id", run.runID},
                                          {"held_seconds", roundedToThousandths(held)},
                                          {"audio_path", run.audioURL.string()}});
  logStreamingRecorderHealth(run.runID, streaming);
  appendNativeEvent("recording_capture_signal",
                    {{"run_id", run.runID},
                     {"capture_peak_level", roundedToThousandths(pipeline.capturePeakLevel)},
                     {"capture_mean_level", roundedToThousandths(pipeline.captureMeanLevel)},
                     {"capture_level_samples", int64_t{pipeline.captureLevelSamples}},
                     {"streaming_latest_level", roundedToThousandths(streaming ? streaming->latestNormalizedLevel() : 0)}});

  // No lower bound: 0 or a negative minimum transcribes every hold.
  const double minimumHold =
      unboundedNumber(*services_.environment, "PARLOWEN_HOTKEY_MIN_SECONDS").value_or(defaultMinimumHoldSeconds);

  // The HUD and live-partial timers stop on both paths, the short-hold skip and transcription
  // alike.
  if (shell.hudTimer) shell.hudTimer->invalidate();
  shell.hudTimer.reset();
  stopLivePartialTimer();

  // For example, a 0.3 s hold against the default 0.5 s is skipped: it is logged as too short and
  // its audio is cleaned up, with a copy kept only if the debug retention chose to keep one.
  if (held < minimumHold) {
    const auto now = clock.now();
    const auto retained = retainAudioForDebugIfNeeded(run, "too_short");
    appendHotkeyHistory(run, std::nullopt, "too_short", "too_short_capture", now, now, now, std::nullopt, std::nullopt,
                        retained, true, false);
    cleanupAudioIfNeeded(run.audioURL);
    applyMenuBarSymbol(shell.statusItem, MenuBarState::idle);
    showHUD("Too short", "Hold a little longer. Nothing pasted.", "SKIP", PWTheme::amber, std::nullopt, 2.5);
    updateMenuState();
    return;
  }

  // The transcribing state is set on the main loop before the worker is queued, so the menu
  // refresh below already shows it.
  pipeline.isTranscribing = true;
  applyMenuBarSymbol(shell.statusItem, MenuBarState::processing);
  sampleSystemHealth();
  const Color accent = configureSystemHUDSignals(true);
  shell.hudMotionVariant = 0;
  // A random seed between 0.05 and 0.95 for the HUD's look on this run.
  shell.hudRecipeSeed = random->uniform(0.05, 0.95);
  showHUD("Transcribing", "Running locally. Text will paste after this.", "WORK", accent);
  startSlowProcessingFeedback(run.runID);
  updateMenuState();
  // The time the clip counts as saved. It is taken after the HUD is shown and passed through
  // unchanged to `finish`.
  const auto audioSavedAt = clock.now();

  // A weak reference, so queued work does not keep the delegate alive; if the delegate is gone,
  // both closures do nothing.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  auto loop = services_.mainLoop;
  services_.queues->async(platform::app::QualityOfService::userInitiated, [weak, loop, run, audioSavedAt] {
    PassResult result;
    {
      // The strong reference lives only for this block, so it is released before the result is
      // posted.
      const auto self = weak.lock();
      if (!self) return;
      result = self->transcribe(run);
    }
    // The result is moved into the main-loop closure; `finish` therefore always runs on the main
    // loop.
    loop->post([weak, run, audioSavedAt, result = std::move(result)] {
      if (const auto self = weak.lock()) self->finish(run, audioSavedAt, result);
    });
  });
}

// Any earlier feedback timer is cancelled first, so at most one is armed, and it is tied to this
// run's ID.
void AppDelegate::startSlowProcessingFeedback(const std::string& runID) {
  stopSlowProcessingFeedback();
  shell.slowProcessingRunID = runID;
  const auto armedAt = services_.clock().monotonicNow();
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // A repeating timer made one-shot: it invalidates itself on its first firing, 5 s after arming.
  shell.slowProcessingFeedbackTimer = services_.mainLoop->scheduleRepeating(
      platform::app::Seconds(slowProcessingDelaySeconds), [weak, runID, armedAt](platform::app::Timer& timer) {
        timer.invalidate();  // one shot
        if (const auto self = weak.lock()) self->slowProcessingFeedbackFired(runID, armedAt);
      });
}

// Runs on a worker queue. Its routes are tried in order: the English stream (when the policy
// allows it and a chunk directory exists), then the local or sidecar server, then the command-line
// tool. The first usable result returns. Each PassResult carries the time span of the route that
// produced it.
PassResult AppDelegate::transcribe(const ActiveRun& run) {
  platform::Clock& clock = services_.clock();
  const std::string& appName = globals_.appName;
  // Every event from this pass is stamped with the run's ID.
  const auto event = [&](const std::string& name, EventFields fields) {
    fields["run_id"] = run.runID;
    appendNativeEvent(name, fields);
  };

  // With this flag off, both the stream and the server are skipped and only the command-line tool
  // runs.
  if (envFlag("PARLOWEN_HOTKEY_NATIVE_WHISPER_SERVER", true)) {
    const auto routeStartedAt = clock.now();
    const platform::net::Url endpoint = nativeWhisperServerEndpoint();
    const bool localServer = endpoint.port() == globals_.localServices.kestrowPort;
    // The policy knows the local server by its standard port; the configured
    // port (another one in tests) stands for it here.
    const std::optional<int64_t> policyPort =
        localServer ? std::optional<int64_t>(WhisperSidecarPolicy::nativeASRPort) : std::optional<int64_t>(-1);
    std::optional<std::string> streamFailureText;

    if (EnglishStreamPolicy::shouldAttemptBeforeNativeReadiness(
            policyPort, runtimeFlag("PARLOWEN_HOTKEY_ENGLISH_STREAM_TRANSCRIBE", true),
            run.streamChunkDirectory.has_value())) {
      PassResult stream = englishStreamTranscribe(run, *run.streamChunkDirectory);
      const int64_t chunkCount = streamChunkCount(*run.streamChunkDirectory);
      // An accepted stream payload ends the pass at once and carries the stream's own time span.
      if (stream.payload && shouldUseEnglishStreamPayload(*stream.payload)) {
        event("english_stream_transcribed", {{"seconds", stream.payload->seconds},
                                             {"route", stream.payload->route},
                                             {"stream_chunk_count", chunkCount}});
        return PassResult{std::move(stream.payload), std::nullopt, stream.startedAt, stream.endedAt};
      }

      // The stream's result was rejected: the whole file, unless the clip is
      // long or the stream plainly heard it.
      const std::optional<double> duration = audioDurationSeconds(run.audioURL);
      const std::optional<AudioSignalMetrics> metrics = audioSignalMetrics(run.audioURL);
      // The decision has two stages: a base verdict from clip duration and chunk count, then a
      // final one that also weighs the rejected payload's word count, no-speech and degenerate
      // marks, and silence.
      const bool baseAllowed = EnglishStreamPolicy::shouldFallbackToFullFileAfterStreamFailure(
          duration, chunkCount, EnglishStreamPolicy::defaultFullFileFallbackCutoffSeconds);
      const bool hasPayload = stream.payload.has_value();
      const std::optional<int64_t> words =
          hasPayload ? std::optional<int64_t>(wordCount(stream.payload->text)) : std::nullopt;
      const bool noSpeech = hasPayload && isNoSpeechPayload(*stream.payload);
      bool degenerate = false;
      if (hasPayload) {
        if (const auto it = stream.payload->quality.find("degenerate"); it != stream.payload->quality.end()) {
          if (const bool* b = it->second.asBool()) degenerate = *b;
        }
      }
      // Stays empty when signal metrics could not be read, leaving the silence question to the
      // policy.
      std::optional<bool> probablySilent;
      if (metrics) {
        probablySilent = metrics->silentWindowRatio >= AudioSignalMetrics::silentWindowRatioFloor &&
                         metrics->peak < AudioSignalMetrics::silentPeakLimit;
      }
      const bool allowed = EnglishStreamPolicy::shouldFallbackToFullFileAfterRejectedStreamPayload(
          baseAllowed, hasPayload, words, noSpeech, degenerate, probablySilent, duration);
      EventFields fields{{"error", stream.error.value_or("")},
                         {"route", hasPayload ? stream.payload->route : std::string()},
                         {"fallback_reason", hasPayload ? stream.payload->fallbackReason : std::string()},
                         {"stream_chunk_count", chunkCount},
                         {"audio_duration_seconds", roundedToThousandths(duration.value_or(0))},
                         {"stream_word_count", words.value_or(-1)},
                         {"stream_no_speech", noSpeech},
                         {"stream_degenerate", degenerate},
                         {"base_full_file_fallback_allowed", baseAllowed},
                         {"full_file_fallback_allowed", allowed}};
      if (metrics) mergeMetricFields(fields, *metrics);
      event("english_stream_fallback_full_file", std::move(fields));

      // A refused fallback returns the stream's payload, if any, with its error; without an error
      // the text says the stream was incomplete.
      if (!allowed) {
        if (stream.payload && metrics) mergeMetricFields(stream.payload->quality, *metrics);
        return PassResult{std::move(stream.payload), stream.error.value_or(appName + " English stream incomplete."),
                          stream.startedAt, stream.endedAt};
      }
      // The failure text falls back in order: the stream's error, then the payload's fallback
      // reason, then a generic no-usable-text message.
      if (stream.error) {
        streamFailureText = *stream.error;
      } else if (stream.payload) {
        streamFailureText = stream.payload->fallbackReason;
      } else {
        streamFailureText = appName + " English stream produced no usable text.";
      }
    }

    if (localServer) {
      ensureNativeASRServerReady(endpoint, run.runID);
    } else {
      ensureWhisperSidecarReady(endpoint, run.runID);
    }

    // No lower bound: a time-out of 0 or below is handed over unchanged.
    const double timeout = unboundedNumber(*services_.environment, "PARLOWEN_HOTKEY_NATIVE_WHISPER_TIMEOUT_SECONDS")
                               .value_or(defaultServerTimeoutSeconds);
    std::string error;
    // The clip goes only to a listener of our own user.
    if (auto refusal = loopbackListenerRefusal(endpoint.port().value_or(80))) {
      error = std::move(*refusal);
    } else {
      try {
        const LocalWhisperServerTranscript transcript =
            LocalWhisperServerClient::transcribe(run.audioURL, endpoint, timeout, clock);
        const auto endedAt = clock.now();
        event("native_whisper_server_transcribed", {{"seconds", transcript.seconds},
                                                    {"route", transcript.route},
                                                    {"fallback_reason", transcript.fallbackReason}});
        return PassResult{payloadFromTranscript(transcript), std::nullopt, routeStartedAt, endedAt};
      } catch (const std::exception& e) {
        error = platform::describeException(e);
      }
    }
    // Only the local server logs an inference error.
    if (localServer) event("native_asr_server_inference_error", {{"error", error}, {"retry", false}});
    event("native_whisper_server_fallback", {{"error", error}});
    // When the local server fails after a rejected stream, the stream's failure text is returned
    // and the command-line tool is not tried.
    if (localServer && streamFailureText) {
      return PassResult{std::nullopt, *streamFailureText, routeStartedAt, clock.now()};
    }
  }

  // The command-line tool.
  const auto startedAt = clock.now();
  // The last route. It is reached when the server route is off or when a non-local server fails.
  const ProcessResult process = runKestrowTool({"-m", "parlowen.cli", "dictate-audio", run.audioURL.string(), "--json",
                                                "--no-cleanup", "--skip-process-fallback"});
  const auto endedAt = clock.now();
  // On a non-zero exit, stderr becomes the error, or stdout when stderr is empty.
  if (process.status != 0) {
    return PassResult{std::nullopt, process.stderrText.empty() ? process.stdoutText : process.stderrText, startedAt,
                      endedAt};
  }
  // A payload whose text is empty after trimming counts as no text.
  if (auto payload = parsePayload(process.stdoutText); payload && !Settings::trimmed(payload->text).empty()) {
    return PassResult{std::move(payload), std::nullopt, startedAt, endedAt};
  }
  return PassResult{std::nullopt, appName + " produced no text.", startedAt, endedAt};
}

}  // namespace parlowen
