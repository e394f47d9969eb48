// Background learning: while the application and the machine are idle, the
// runtime's tool learns terms from the dictation history.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkey/KestrowCommands.hpp"

namespace pa = platform::app;

namespace parlowen {

namespace {
// Seconds between repeating attempts: 1200 s, so the timer tries once every 20 minutes.
constexpr double backgroundLearningInterval = 1200;
// The first attempt comes 90 s after scheduling, so it does not wait a full 20-minute interval.
constexpr double backgroundLearningFirstAttemptDelay = 90;
// A sampled load ratio at or above 0.75 skips the attempt; only a strictly lower ratio lets
// learning run.
constexpr double backgroundLearningMaxLoadRatio = 0.75;
}  // namespace

void AppDelegate::scheduleBackgroundLearning() {
  if (!runtimeFlag("PARLOWEN_BACKGROUND_LEARNING", true)) return;
  // Invalidating the earlier timer keeps a repeated call from leaving two repeating timers
  // running.
  if (history.learningTimer) history.learningTimer->invalidate();
  // Callbacks hold only a weak pointer, so neither the timer nor the delayed post keeps the
  // delegate alive; once it is gone they do nothing.
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  history.learningTimer =
      services_.mainLoop->scheduleRepeating(pa::Seconds(backgroundLearningInterval), [weak](pa::Timer&) {
        if (const auto self = weak.lock()) self->runBackgroundLearningIfIdle();
      });
  services_.mainLoop->postAfter(pa::Seconds(backgroundLearningFirstAttemptDelay), [weak] {
    if (const auto self = weak.lock()) self->runBackgroundLearningIfIdle();
  });
}

void AppDelegate::runBackgroundLearningIfIdle() {
  // Any dictation work, finalising, pending permission request or learning run already in flight
  // skips this attempt, so the tool never competes with the user's recording.
  if (history.isLearningTerms || pipeline.activeRun || pipeline.recorder || pipeline.streamingRecorder ||
      pipeline.systemAudioRecorder || pipeline.isTranscribing || localServices.isFinalizing ||
      pipeline.permissionRequestPending) {
    return;
  }
  // Thermal state and load are refreshed here, so the check below does not read stale values.
  sampleSystemHealth();
  if (history.latestThermalState != pa::ThermalState::nominal ||
      history.latestSystemLoadRatio >= backgroundLearningMaxLoadRatio) {
    return;
  }
  // Set before dispatch, so timer ticks that arrive while the tool runs return early at the first
  // check.
  history.isLearningTerms = true;
  const std::vector<std::string> arguments = kestrow::learnFromHistoryArguments(historyFile());
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  services_.queues->async(pa::QualityOfService::utility, [weak, arguments] {
    if (const auto self = weak.lock()) {
      // What the tool learnt, or why it failed, is the runtime's own business.
      (void)self->runKestrowTool(arguments);
      // The flag is cleared back on the main loop, the same thread that reads it in the idle
      // check.
      self->services().mainLoop->post([weak] {
        if (const auto main = weak.lock()) main->history.isLearningTerms = false;
      });
    }
  });
}

}  // namespace parlowen
