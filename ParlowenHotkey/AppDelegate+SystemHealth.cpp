// System-health sampling: a cheap picture of machine load and heat for the
// menu, the history rows, background learning and the HUD.
#include "ParlowenHotkey/AppDelegate.hpp"
#include "ParlowenHotkey/SystemHealth.hpp"

#include "Platform/Core/NumberText.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>

namespace parlowen {

const char* systemPressureLabel(platform::app::ThermalState thermal, double loadRatio) {
  using platform::app::ThermalState;
  if (thermal == ThermalState::serious || thermal == ThermalState::critical) return "hot";
  if (thermal == ThermalState::fair) return "warm";
  if (loadRatio >= 1.15) return "busy";
  if (loadRatio >= 0.75) return "loaded";
  return "clear";
}

// Takes one sample at once, then replaces any earlier timer with a fresh repeating one. Calling
// this again therefore never leaves two timers ticking.
void AppDelegate::scheduleSystemHealthSampling() {
  if (!runtimeFlag("PARLOWEN_SYSTEM_HEALTH_SAMPLING", true)) return;
  sampleSystemHealth();
  if (history.systemHealthTimer) history.systemHealthTimer->invalidate();
  history.systemHealthTimer.reset();
  // A first sample that cost too much has switched sampling off for good:
  // a timer would only tick to no effect.
  if (!history.systemHealthSamplingEnabled) return;
  // The timer holds only a weak reference, so it never keeps the delegate alive. A tick after the
  // delegate is gone does nothing.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  history.systemHealthTimer = services_.mainLoop->scheduleRepeating(
      platform::app::Seconds(systemHealthSamplingInterval), [weak](platform::app::Timer&) {
        if (const auto self = weak.lock()) self->sampleSystemHealthIfIdle();
      });
}

void AppDelegate::sampleSystemHealthIfIdle() {
  // Any recording, transcription, finalizing pass or open permission prompt skips the tick. No
  // later catch-up sample is taken.
  const bool busy = pipeline.activeRun || pipeline.recorder || pipeline.streamingRecorder ||
                    pipeline.systemAudioRecorder || pipeline.isTranscribing || localServices.isFinalizing ||
                    pipeline.permissionRequestPending;
  if (!busy) sampleSystemHealth();
}

void AppDelegate::sampleSystemHealth() {
  // Once a costly sample has switched sampling off, this returns without touching the last values,
  // so the menu keeps showing the last cost.
  if (!history.systemHealthSamplingEnabled) return;
  const platform::Clock& clock = services_.clock();
  // The cost timing uses the monotonic clock and spans both the thermal read and the load read.
  // The sample's own time stamp uses the wall clock.
  const auto started = clock.monotonicNow();
  history.latestThermalState = services_.process->thermalState();
  history.latestSystemLoadRatio = currentSystemLoadRatio();
  history.latestSystemLoadSampleAt = clock.now();
  const double seconds = std::chrono::duration<double>(clock.monotonicNow() - started).count();
  // The cost is kept in milliseconds with one decimal. Seconds times 10000 gives tenths of a
  // millisecond, which are rounded and then divided by 10. For example, 0.00123456 s becomes
  // 12.3456, then 12, then 1.2 ms.
  history.latestSystemHealthSampleCostMs = std::round(seconds * 10000.0) / 10.0;
  // A sample above the limit stops sampling for the rest of the process. The timer is invalidated
  // so later ticks cannot run.
  if (history.latestSystemHealthSampleCostMs > systemHealthSampleCostLimitMs) {
    history.systemHealthSamplingEnabled = false;
    if (history.systemHealthTimer) history.systemHealthTimer->invalidate();
    history.systemHealthTimer.reset();
  }
  updateSystemHealthMenuItem();
}

void AppDelegate::updateSystemHealthMenuItem() {
  if (!shell.systemHealthMenuItem) return;
  if (!history.systemHealthSamplingEnabled) {
    shell.systemHealthMenuItem->setTitle("System: sampling off - last cost " +
                                         platform::numtext::fixed(history.latestSystemHealthSampleCostMs, 1) + "ms");
    return;
  }
  shell.systemHealthMenuItem->setTitle(
      std::string("System: ") + systemPressureLabel(history.latestThermalState, history.latestSystemLoadRatio) +
      " - load " + platform::numtext::fixed(history.latestSystemLoadRatio, 2) + " - " +
      platform::app::name(history.latestThermalState));
}

platform::Json AppDelegate::systemHealthSnapshot() const {
  // An age of -1 marks that no sample has been taken yet.
  double ageSeconds = -1;
  if (history.latestSystemLoadSampleAt) {
    ageSeconds = roundedToThousandths(
        std::chrono::duration<double>(services_.clock().now() - *history.latestSystemLoadSampleAt).count());
  }
  platform::Json snapshot = platform::Json::object();
  snapshot["pressure"] = systemPressureLabel(history.latestThermalState, history.latestSystemLoadRatio);
  snapshot["thermal_state"] = platform::app::name(history.latestThermalState);
  snapshot["load_ratio_1m_per_cpu"] = roundedToThousandths(history.latestSystemLoadRatio);
  snapshot["cpu_count"] = services_.process->activeProcessorCount();
  snapshot["sample_age_seconds"] = ageSeconds;
  snapshot["sample_cost_ms"] = history.latestSystemHealthSampleCostMs;
  snapshot["sampling_enabled"] = history.systemHealthSamplingEnabled;
  return snapshot;
}

}  // namespace parlowen
