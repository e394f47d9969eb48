// Warm-ups of the runtime server's streaming engines: the English engine is
// asked to load its model a few seconds after launch and again after a wake
// or an activation, with short retries while the server's own launch warm-up
// still runs; the Hindi engine once per launch.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkey/KestrowRoutes.hpp"
#include "ParlowenHotkeyCore/EnglishStreamPolicy.hpp"
#include "Platform/Core/Error.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace parlowen {

namespace {

constexpr const char* englishWarmOnLaunchSwitch = "PARLOWEN_HOTKEY_ENGLISH_STREAM_WARM_ON_LAUNCH";
constexpr const char* englishStreamSwitch = "PARLOWEN_HOTKEY_ENGLISH_STREAM_TRANSCRIBE";
/// A skip caused by the server's own warm-up is retried at most this often.
constexpr int englishWarmMaximumRetries = 3;
/// The notice after an eager warm-up that the engine answered not ready. Its
/// title is the product's name, not the configurable application name.
constexpr const char* engineFailureTitle = "Parlowen";
constexpr const char* engineFailureText = "Speech engine couldn't start. Quit and reopen Parlowen; if it repeats, reinstall.";

std::chrono::nanoseconds warmupDelayDuration(double seconds) {
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<int64_t>(std::min(seconds, 1e9) * 1e9));
}

bool isEagerWarmupReason(const std::string& reason) {
  return reason.find("launch") != std::string::npos || reason.find("app_active_initial") != std::string::npos;
}

}  // namespace

void AppDelegate::scheduleEnglishStreamWarmup(const std::string& reason, bool force, int retryCount) {
  if (!runtimeFlag(englishWarmOnLaunchSwitch, true)) return;
  const double delay =
      retryCount <= 0
          ? envDouble("PARLOWEN_HOTKEY_ENGLISH_STREAM_WARMUP_DELAY_SECONDS", EnglishStreamPolicy::defaultWarmupDelaySeconds, 0)
          : envDouble("PARLOWEN_HOTKEY_ENGLISH_STREAM_WARMUP_RETRY_DELAY_SECONDS",
                      EnglishStreamPolicy::defaultWarmupRetryDelaySeconds, 0);
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  auto loop = services_.mainLoop;
  // Quitting ends the sleep; nothing is decided after that.
  const std::stop_token stop = childProcessStop_.get_token();
  services_.queues->async(platform::app::QualityOfService::utility, [weak, loop, stop, reason, force, retryCount, delay] {
    try {
      if (delay > 0) loop->clock().sleep(warmupDelayDuration(delay), stop);
    } catch (const platform::CancellationError&) {
      return;
    }
    if (stop.stop_requested()) return;
    // The decision reads the dictation's busy state, which lives on the main thread.
    loop->post([weak, reason, force, retryCount] {
      if (const auto self = weak.lock()) self->warmEnglishStreamSidecarIfNeeded(reason, force, retryCount);
    });
  });
}

void AppDelegate::warmEnglishStreamSidecarIfNeeded(const std::string& reason, bool force, int retryCount) {
  const bool enabled = runtimeFlag(englishStreamSwitch, true) && runtimeFlag(englishWarmOnLaunchSwitch, true);
  const bool busy = isDictationBusy();
  const bool nativeWarmInFlight = nativeASRServerWarmInFlight();
  const double cooldown = envDouble("PARLOWEN_HOTKEY_ENGLISH_STREAM_WARMUP_THROTTLE_SECONDS",
                                    EnglishStreamPolicy::defaultWarmupThrottleSeconds, 0);
  const auto now = services_.clock().monotonicNow();
  bool start = false;
  bool inFlight = false;
  {
    // The test and the stamp are one step: two warm-ups deciding at once
    // never both pass the throttle.
    std::lock_guard lock(localServices.englishStreamWarmMutex);
    inFlight = localServices.englishStreamWarmInFlight;
    start = EnglishStreamPolicy::shouldStartWarmup(enabled, localServices.englishStreamWarmAttemptedAt, now, inFlight,
                                                   busy, nativeWarmInFlight, cooldown, force);
    if (start) {
      localServices.englishStreamWarmAttemptedAt = now;
      localServices.englishStreamWarmInFlight = true;
    }
  }
  if (!start) {
    appendNativeEvent("english_stream_warm_skipped", {{"reason", reason},
                                                      {"enabled", enabled},
                                                      {"busy", busy},
                                                      {"in_flight", inFlight},
                                                      {"native_warm_in_flight", nativeWarmInFlight},
                                                      {"retry_count", int64_t{retryCount}}});
    if (nativeWarmInFlight && retryCount < englishWarmMaximumRetries) {
      scheduleEnglishStreamWarmup(reason + "_retry", force, retryCount + 1);
    }
    return;
  }

  std::weak_ptr<AppDelegate> weak = weak_from_this();
  services_.queues->async(platform::app::QualityOfService::utility, [weak, reason, startedAt = now] {
    const auto self = weak.lock();
    if (!self) return;
    platform::Clock& clock = self->services_.clock();
    const platform::net::Url endpoint = self->nativeWhisperServerEndpoint();
    if (endpoint.port() == self->globals_.localServices.kestrowPort && !self->isWhisperSidecarReachable(endpoint)) {
      self->startNativeASRServerIfNeeded("english_stream_warm", std::nullopt);
      self->waitForNativeASRServer(endpoint, self->envDouble("PARLOWEN_HOTKEY_NATIVE_ASR_STARTUP_WAIT_SECONDS", 18, 0),
                                   "english_stream_warm", std::nullopt);
    }
    const bool eager = isEagerWarmupReason(reason);
    const auto result =
        self->postKestrowJSON(kestrowroutes::englishStreamWarm, platform::Json{{"eager", eager}},
                              eager ? kestrowroutes::englishStreamWarmEagerTimeout : kestrowroutes::englishStreamWarmTimeout);
    const double seconds =
        roundedToThousandths(std::chrono::duration<double>(clock.monotonicNow() - startedAt).count());
    if (!result.reply) {
      self->appendNativeEvent("english_stream_warm_failed", {{"reason", reason},
                                                             {"eager", eager},
                                                             {"seconds", seconds},
                                                             {"error", result.error.value_or("")}});
    } else {
      const auto it = result.reply->find("ready");
      const std::optional<bool> ready =
          it != result.reply->end() && it->is_boolean() ? std::optional<bool>(it->get<bool>()) : std::nullopt;
      if (ready == true) self->localServices.englishEngineReady.store(true);
      bool expected = false;
      if (ready == false && eager && self->localServices.engineFailureNotified.compare_exchange_strong(expected, true)) {
        self->appendNativeEvent("english_engine_unavailable", {{"reason", reason}});
        // Notices are user-facing: delivered from the main thread.
        self->services_.mainLoop->post([weak] {
          if (const auto owner = weak.lock()) owner->services_.notifier->deliver(engineFailureTitle, engineFailureText);
        });
      }
      self->appendNativeEvent("english_stream_warm_completed",
                              {{"reason", reason}, {"seconds", seconds}, {"ready", ready.value_or(false)}});
    }
    std::lock_guard lock(self->localServices.englishStreamWarmMutex);
    self->localServices.englishStreamWarmInFlight = false;
  });
}

void AppDelegate::warmHindiStreamSidecarIfNeeded() {
  if (!runtimeFlag("PARLOWEN_HOTKEY_HINDI_STREAM_POLISH", true) ||
      !runtimeFlag("PARLOWEN_HOTKEY_STREAMING_CAPTURE", false) ||
      !runtimeFlag("PARLOWEN_HOTKEY_HINDI_STREAM_WARM_ON_LAUNCH", true)) {
    return;
  }
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  services_.queues->async(platform::app::QualityOfService::utility, [weak] {
    // The answer and any failure are of no use: the warm-up only loads the model.
    if (const auto self = weak.lock()) {
      self->postKestrowJSON(kestrowroutes::hindiStreamWarm, platform::Json::object(),
                            kestrowroutes::hindiStreamWarmTimeout);
    }
  });
}

}  // namespace parlowen
