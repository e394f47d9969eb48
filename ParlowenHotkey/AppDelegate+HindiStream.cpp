// The Hindi streaming session's start: the runtime server follows the run's
// chunk folder in Hindi too, for the Hindi polish after the paste. Fire and
// forget: the server is neither started nor awaited, and nothing is logged.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkey/KestrowRoutes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace parlowen {

void AppDelegate::startHindiStreamIfNeeded(const ActiveRun& run) {
  if (!runtimeFlag("PARLOWEN_HOTKEY_HINDI_STREAM_POLISH", true) || !run.streamChunkDirectory) return;
  const double target = envDouble("PARLOWEN_HOTKEY_HINDI_STREAM_TARGET_SECONDS", 4, 2);
  const double minimum = envDouble("PARLOWEN_HOTKEY_HINDI_STREAM_MIN_SECONDS", 2, 1);
  const double maximum = std::max(envDouble("PARLOWEN_HOTKEY_HINDI_STREAM_MAX_SECONDS", 5, 2), minimum);
  const platform::Json body{
      {"run_id", run.runID},
      {"chunk_dir", run.streamChunkDirectory->string()},
      {"low_confidence_threshold", 0.5},
      {"target_seconds", target},
      {"min_seconds", minimum},
      {"max_seconds", maximum},
      {"poll_interval_seconds", 0.1},
  };
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  services_.queues->async(platform::app::QualityOfService::utility, [weak, body] {
    if (const auto self = weak.lock()) {
      self->postKestrowJSON(kestrowroutes::hindiStreamStart, body, kestrowroutes::hindiStreamStartTimeout);
    }
  });
}

}  // namespace parlowen
