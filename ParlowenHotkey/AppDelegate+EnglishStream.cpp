// The English streaming session: opened when a recording starts, so the
// runtime server follows the run's chunk folder while the user speaks;
// closed by the routing, whose answer becomes the dictation's payload; and,
// with live captions on, polled for a partial transcript shown above the HUD.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkey/KestrowRoutes.hpp"
#include "ParlowenHotkeyCore/EnglishStreamPolicy.hpp"
#include "ParlowenHotkeyCore/LivePartialPolicy.hpp"
#include "ParlowenHotkeyCore/Settings.hpp"
#include "Platform/Text/Text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace parlowen {

namespace {

// Runtime flag that turns the English session on; it also sets the chunk settings and whether live
// captions poll.
constexpr const char* englishSessionSwitch = "PARLOWEN_HOTKEY_ENGLISH_STREAM_TRANSCRIBE";
constexpr const char* defaultEnglishStreamLanguage = "en";
// Model name sent to the server when the environment names none.
constexpr const char* defaultEnglishStreamModel = "mlx-community/whisper-large-v3-turbo-q4";
// Poll interval the server is asked to use while it watches the chunk folder.
constexpr double englishStreamPollIntervalSeconds = 0.1;
// The lowest finish wait an explicit override can set; e.g. an override of "0.2" gives 0.75.
constexpr double englishFinishTimeoutFloor = 0.75;
// Finish wait when the English engine is warm (4 s) or cold (90 s), before any scaling by audio
// length.
constexpr double englishFinishWarmBase = 4;
constexpr double englishFinishColdBase = 90;

}  // namespace

// ---- Opening the session ------------------------------------------------------------

void AppDelegate::startEnglishStreamIfNeeded(const ActiveRun& run) {
  // Runs without a chunk folder, such as meetings, open no session.
  if (!runtimeFlag(englishSessionSwitch, true) || !run.streamChunkDirectory) return;
  const auto& environment = *services_.environment;
  // Present counts, even empty: the server then picks its own.
  const platform::Json body{
      {"run_id", run.runID},
      {"chunk_dir", run.streamChunkDirectory->string()},
      {"poll_interval_seconds", englishStreamPollIntervalSeconds},
      {"language", environment.value("PARLOWEN_ENGLISH_STREAM_LANGUAGE").value_or(defaultEnglishStreamLanguage)},
      {"model", environment.value("PARLOWEN_ENGLISH_STREAM_MODEL").value_or(defaultEnglishStreamModel)},
  };
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The request runs on a worker; the weak reference makes a late worker do nothing once the
  // delegate is gone.
  services_.queues->async(platform::app::QualityOfService::userInitiated, [weak, body, runID = run.runID] {
    const auto self = weak.lock();
    if (!self) return;
    const platform::net::Url endpoint = self->nativeWhisperServerEndpoint();
    // Only a local server on the configured port is started and waited for; any other endpoint
    // gets the post directly.
    if (endpoint.port() == self->globals_.localServices.kestrowPort && !self->isWhisperSidecarReachable(endpoint)) {
      self->startNativeASRServerIfNeeded("english_stream_start", std::nullopt);
      self->waitForNativeASRServer(endpoint, self->envDouble("PARLOWEN_HOTKEY_NATIVE_ASR_STARTUP_WAIT_SECONDS", 18, 0),
                                   "english_stream_start", runID);
    }
    const auto result = self->postKestrowJSON(kestrowroutes::englishStreamStart, body,
                                              kestrowroutes::englishStreamStartTimeout);
    if (!result.reply) {
      // The recording goes on; the finish later fails or finds no text.
      self->appendNativeEvent("english_stream_start_failed",
                              {{"run_id", runID}, {"error", result.error.value_or("")}});
    }
  });
}

// ---- Closing the session -------------------------------------------------------------

double AppDelegate::englishStreamFinishTimeoutSeconds(std::optional<double> audioSeconds) const {
  // An explicit override wins over both the warm or cold base and the scaling by audio length.
  if (const auto text = services_.environment->value("PARLOWEN_HOTKEY_ENGLISH_STREAM_FINISH_TIMEOUT")) {
    // Only a whole decimal number counts; "nan" and "inf" are not time-outs.
    if (const auto v = Settings::parseDouble(*text); v && std::isfinite(*v)) {
      return std::max(*v, englishFinishTimeoutFloor);
    }
  }
  const double base = localServices.englishEngineReady.load() ? englishFinishWarmBase : englishFinishColdBase;
  // A missing, zero, negative or non-finite duration leaves the base as it is.
  if (audioSeconds && *audioSeconds > 0 && std::isfinite(*audioSeconds)) {
    // Longer clips wait longer, but never less than the base.
    return std::max(base, EnglishStreamPolicy::finishTimeoutPerAudioSecond * *audioSeconds +
                              EnglishStreamPolicy::finishTimeoutHeadroomSeconds);
  }
  return base;
}

PassResult AppDelegate::englishStreamTranscribe(const ActiveRun& run, const std::filesystem::path& chunkDirectory) {
  platform::Clock& clock = services_.clock();
  PassResult result;
  result.startedAt = clock.now();
  // The clip's duration sets how long the server waits for the transcript.
  const double finishTimeout = englishStreamFinishTimeoutSeconds(audioDurationSeconds(run.audioURL));
  const platform::Json body{
      {"run_id", run.runID},
      {"audio_path", run.audioURL.string()},
      {"chunk_dir", chunkDirectory.string()},
      {"wait_timeout_seconds", finishTimeout},
  };
  // The HTTP time-out adds extra time to the server's own wait, so the server can answer with its
  // result before the request is cut off.
  const auto reply = postKestrowJSON(kestrowroutes::englishStreamFinish, body,
                                     finishTimeout + kestrowroutes::englishStreamFinishExtraTimeout);
  result.endedAt = clock.now();
  if (reply.reply) {
    std::optional<DictationPayload> payload;
    if (const auto object = looseObjectFromJSON(*reply.reply)) payload = payloadFromJSON(*object);
    // A reply whose text is only white space counts as no text.
    if (payload && !platform::text::trimmed(payload->text).empty()) {
      result.payload = std::move(payload);
    } else {
      result.error = globals_.appName + " English stream produced no text.";
    }
  } else if (reply.error) {
    // A transport error is passed through; with neither a reply nor an error, a generic failure is
    // set.
    result.error = *reply.error;
  } else {
    result.error = globals_.appName + " English stream failed.";
  }
  return result;
}

// ---- Live captions -------------------------------------------------------------------

void AppDelegate::startLivePartialTimerIfNeeded(const ActiveRun& run) {
  stopLivePartialTimer();
  // Only the caption flag is copied into a fresh Environment, so the policy sees that one variable
  // alone.
  Environment captionSwitch;
  const std::string captionSwitchName(LivePartialPolicy::flagName);
  if (const auto value = services_.environment->value(captionSwitchName)) captionSwitch[captionSwitchName] = *value;
  if (!LivePartialPolicy::shouldPoll(LivePartialPolicy::isEnabled(captionSwitch),
                                     runtimeFlag(englishSessionSwitch, true), run.streamChunkDirectory.has_value())) {
    return;
  }
  // The run ID ties replies to this run; a reply for any other run is thrown away.
  localServices.livePartialRunID = run.runID;
  localServices.livePartialInFlight = false;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The timer holds only a weak reference, so it keeps the delegate from nothing;
  // stopLivePartialTimer invalidates it.
  localServices.livePartialTimer = services_.mainLoop->scheduleRepeating(
      platform::app::Seconds(LivePartialPolicy::firstPollDelaySeconds),
      platform::app::Seconds(LivePartialPolicy::pollIntervalSeconds), [weak, runID = run.runID](platform::app::Timer&) {
        if (const auto self = weak.lock()) self->pollLivePartial(runID);
      });
}

void AppDelegate::pollLivePartial(const std::string& runID) {
  const auto stillRecording = [this](const std::string& id) {
    const auto& active = pipeline.activeRun;
    return active && active->runID == id &&
           (pipeline.recorder || pipeline.streamingRecorder || pipeline.systemAudioRecorder);
  };
  if (!stillRecording(runID)) {
    stopLivePartialTimer();
    return;
  }
  // A slow request is never overlapped: this tick is skipped.
  if (localServices.livePartialInFlight) return;
  // Cleared by the reply for this run or by stopLivePartialTimer.
  localServices.livePartialInFlight = true;

  std::weak_ptr<AppDelegate> weak = weak_from_this();
  auto loop = services_.mainLoop;
  services_.queues->async(platform::app::QualityOfService::utility, [weak, loop, runID] {
    std::string text;
    {
      // The strong reference lives only inside this block, so the worker lets go of it before
      // posting the reply.
      const auto self = weak.lock();
      if (!self) return;
      const auto result = self->postKestrowJSONOnce(kestrowroutes::englishStreamPartial, platform::Json{{"run_id", runID}},
                                                    kestrowroutes::englishStreamPartialTimeout);
      if (result.reply) {
        const auto it = result.reply->find("text");
        // A missing or non-string text leaves the text empty for the policy.
        if (it != result.reply->end() && it->is_string()) text = it->get<std::string>();
      }
    }
    loop->post([weak, runID, text = std::move(text)] {
      const auto self = weak.lock();
      if (!self) return;
      auto& live = self->localServices;
      // A reply for a stopped run changes nothing: its stop already cleared
      // the flag, and a newer run's request may be the one in flight now.
      if (live.livePartialRunID != runID) return;
      // Cleared before the recording check, so the next tick may send again.
      live.livePartialInFlight = false;
      const auto& active = self->pipeline.activeRun;
      const bool recording = active && active->runID == runID &&
                             (self->pipeline.recorder || self->pipeline.streamingRecorder ||
                              self->pipeline.systemAudioRecorder);
      if (!recording) return;
      // The policy shapes the text to at most maxCaptionCharacters before it is rendered.
      self->renderHUDCaption(LivePartialPolicy::captionText(text, LivePartialPolicy::maxCaptionCharacters));
    });
  });
}

void AppDelegate::stopLivePartialTimer() {
  // The timer is invalidated and released; the run ID cleared below makes any reply still on its
  // way change nothing.
  if (localServices.livePartialTimer) localServices.livePartialTimer->invalidate();
  localServices.livePartialTimer.reset();
  localServices.livePartialRunID.reset();
  localServices.livePartialInFlight = false;
  // The caption text is cleared and its window hidden, where they exist.
  if (shell.hudCaptionLabel) shell.hudCaptionLabel->text.clear();
  if (shell.hudCaptionWindow) shell.hudCaptionWindow->orderOut();
}

}  // namespace parlowen
