/*
 * Drives the delegate's system-health sampling through a fake process, settings, environment and a
 * virtual-clock loop. HealthLaunch fixes 4 processors at a 1.68 load average and gives the menu
 * its initial System line. sampleCost makes each thermal read advance the virtual clock, so the
 * measured sample cost is exact. The tests check the pressure labels, the snapshot's rounding, the
 * cost limit that turns sampling off for good, the opt-out switches, and the 30-second timer that
 * skips ticks while the app is busy and holds the delegate weakly.
 */
#include "ParlowenHotkey/SystemHealth.hpp"
#include "RecordsFixture.hpp"

#include <gtest/gtest.h>

using namespace parlowen;
using parlowen::testing::RecordsDelegate;
using platform::Json;
using platform::app::Seconds;
using platform::app::ThermalState;

namespace {

/// A delegate with the menu's System line, on 4 processors.
struct HealthLaunch : RecordsDelegate {
  HealthLaunch() {
    fakes.process->processors = 4;
    fakes.process->loadAverage = 1.68;  // 0.42 per processor
  }
  std::shared_ptr<AppDelegate> launch() {
    auto d = make();
    // The title is set after make(), so a test can tell whether any sample has rewritten it; the
    // switch-off test expects it unchanged.
    d->shell.systemHealthMenuItem = platform::app::MenuItem::make("System: checking...");
    return d;
  }
  /// Each sample takes `ms` of virtual time.
  void sampleCost(double ms) {
    auto loop = fakes.loop;
    // The hook runs during the thermal read, so the sleep falls inside the timed span of a sample;
    // 1.26 ms becomes 1,260,000 ns.
    fakes.process->whileReadingThermalState = [loop, ms] {
      loop->virtualClock().sleep(std::chrono::nanoseconds(static_cast<int64_t>(std::llround(ms * 1e6))));
    };
  }
  std::string menuLine() const { return delegate->shell.systemHealthMenuItem->title(); }
};

}  // namespace

TEST(SystemHealth, PressureLabelsAtTheirBoundaries) {
  const struct {
    ThermalState thermal;
    double load;
    const char* label;
  } cases[] = {
      {ThermalState::nominal, 0.0, "clear"},     {ThermalState::nominal, 0.7499, "clear"},
      {ThermalState::nominal, 0.75, "loaded"},   {ThermalState::nominal, 1.1499, "loaded"},
      {ThermalState::nominal, 1.15, "busy"},     {ThermalState::fair, 2.0, "warm"},
      {ThermalState::fair, 0.0, "warm"},         {ThermalState::serious, 0.0, "hot"},
      {ThermalState::critical, 5.0, "hot"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(systemPressureLabel(c.thermal, c.load), c.label) << platform::app::name(c.thermal) << " " << c.load;
  }
}

TEST(SystemHealth, SnapshotBeforeAnySample) {
  HealthLaunch h;
  const Json snapshot = h.launch()->systemHealthSnapshot();
  // Before the first sample the age reads -1.0 and the load and cost read 0.0, while cpu_count
  // already shows the 4 processors.
  const Json expected = {{"pressure", "clear"},        {"thermal_state", "nominal"}, {"load_ratio_1m_per_cpu", 0.0},
                         {"cpu_count", 4},             {"sample_age_seconds", -1.0}, {"sample_cost_ms", 0.0},
                         {"sampling_enabled", true}};
  EXPECT_EQ(snapshot, expected);
}

TEST(SystemHealth, ASampleStoresTheFactsAndWritesTheMenuLine) {
  HealthLaunch h;
  h.fakes.process->loadAverage = 3.3334;  // 0.83335 per processor
  h.fakes.process->thermal = ThermalState::nominal;
  h.sampleCost(1.26);
  auto d = h.launch();
  d->sampleSystemHealth();
  // The menu rounds the ratio to two places (0.83335 to 0.83) while the snapshot keeps three
  // (0.833); the cost rounds to one place, 1.26 to 1.3.
  EXPECT_EQ(h.menuLine(), "System: loaded - load 0.83 - nominal");
  EXPECT_DOUBLE_EQ(d->history.latestSystemHealthSampleCostMs, 1.3);
  h.fakes.loop->advance(Seconds(2.0006));
  const Json snapshot = d->systemHealthSnapshot();
  EXPECT_EQ(snapshot["pressure"], "loaded");
  EXPECT_EQ(snapshot["load_ratio_1m_per_cpu"], 0.833);
  // Age is counted from the sample on the virtual clock, so 2.0006 seconds rounds to 2.001.
  EXPECT_EQ(snapshot["sample_age_seconds"], 2.001);
  EXPECT_EQ(snapshot["sample_cost_ms"], 1.3);

  h.fakes.process->thermal = ThermalState::fair;
  d->sampleSystemHealth();
  EXPECT_EQ(h.menuLine(), "System: warm - load 0.83 - fair");
  EXPECT_EQ(d->systemHealthSnapshot()["thermal_state"], "fair");
}

// 20.04 ms rounds to 20.0, which is still within the limit, so the timer is created and the menu
// shows the sample.
TEST(SystemHealth, ACostJustAtTheLimitKeepsSamplingOn) {
  HealthLaunch h;
  h.sampleCost(20.04);
  auto d = h.launch();
  d->scheduleSystemHealthSampling();
  EXPECT_DOUBLE_EQ(d->history.latestSystemHealthSampleCostMs, 20.0);
  EXPECT_TRUE(d->history.systemHealthSamplingEnabled);
  ASSERT_TRUE(d->history.systemHealthTimer);
  EXPECT_TRUE(d->history.systemHealthTimer->isValid());
  EXPECT_EQ(h.menuLine(), "System: clear - load 0.42 - nominal");
}

TEST(SystemHealth, ACostOverTheLimitSwitchesSamplingOffForGood) {
  HealthLaunch h;
  auto d = h.launch();
  d->scheduleSystemHealthSampling();
  // Scheduling takes one sample at once, before the first tick.
  EXPECT_EQ(h.fakes.process->thermalReads, 1);
  const auto timer = d->history.systemHealthTimer;
  ASSERT_TRUE(timer);

  h.sampleCost(20.06);
  // The first 30-second tick reads at 20.06 ms, rounded to 20.1, which is over the limit: the
  // timer is invalidated and dropped, and the menu switches to the cost line.
  h.fakes.loop->advance(Seconds(30));
  EXPECT_EQ(h.fakes.process->thermalReads, 2);
  EXPECT_DOUBLE_EQ(d->history.latestSystemHealthSampleCostMs, 20.1);
  EXPECT_FALSE(d->history.systemHealthSamplingEnabled);
  EXPECT_FALSE(d->history.systemHealthTimer);
  EXPECT_FALSE(timer->isValid());
  EXPECT_EQ(h.menuLine(), "System: sampling off - last cost 20.1ms");

  // Direct calls change nothing any more; the age keeps growing.
  h.fakes.process->loadAverage = 40;
  h.fakes.loop->advance(Seconds(90));
  d->sampleSystemHealth();
  EXPECT_EQ(h.fakes.process->thermalReads, 2);
  const Json snapshot = d->systemHealthSnapshot();
  EXPECT_EQ(snapshot["sampling_enabled"], false);
  // The snapshot keeps the last stored sample (the 1.68 load, 0.42 per processor), and its age
  // counts from the disabling tick 90 seconds ago.
  EXPECT_EQ(snapshot["load_ratio_1m_per_cpu"], 0.42);
  EXPECT_EQ(snapshot["sample_age_seconds"], 90.0);

  // Scheduling again (a second launch step) starts nothing.
  d->scheduleSystemHealthSampling();
  EXPECT_FALSE(d->history.systemHealthTimer);
}

TEST(SystemHealth, MenuLineWithSamplingOffShowsTheCost) {
  HealthLaunch h;
  h.sampleCost(23.5);
  auto d = h.launch();
  // Even the immediate first sample, at 23.5 ms, turns sampling off before any timer exists.
  d->scheduleSystemHealthSampling();
  EXPECT_EQ(h.menuLine(), "System: sampling off - last cost 23.5ms");
  EXPECT_FALSE(d->history.systemHealthTimer) << "no timer for a first sample over the limit";
}

TEST(SystemHealth, TheSwitchOffLeavesNoSampleNoTimerAndTheInitialTitle) {
  const struct {
    const char* environment;  // nullptr: unset
    std::optional<bool> setting;
  } cases[] = {{"0", std::nullopt}, {"off", true}, {nullptr, false}};
  for (const auto& c : cases) {
    HealthLaunch h;
    if (c.environment) h.fakes.environment->set("PARLOWEN_SYSTEM_HEALTH_SAMPLING", c.environment);
    if (c.setting) h.fakes.settings->setBool("PARLOWEN_SYSTEM_HEALTH_SAMPLING", *c.setting);
    auto d = h.launch();
    d->scheduleSystemHealthSampling();
    h.fakes.loop->advance(Seconds(120));
    EXPECT_FALSE(d->history.systemHealthTimer);
    EXPECT_EQ(h.fakes.process->thermalReads, 0);
    EXPECT_EQ(h.menuLine(), "System: checking...");
    // Zero pending loop work shows that nothing was queued, not only that no timer is held.
    EXPECT_EQ(h.fakes.loop->pendingLoopWork(), 0u);
  }
}

TEST(SystemHealth, TicksEveryThirtySecondsOnlyWhileIdle) {
  HealthLaunch h;
  auto d = h.launch();
  d->scheduleSystemHealthSampling();
  d->scheduleSystemHealthSampling();  // a second call replaces the timer
  // Each call samples immediately, so two calls give two reads.
  EXPECT_EQ(h.fakes.process->thermalReads, 2);
  h.fakes.loop->advance(Seconds(29.9));
  EXPECT_EQ(h.fakes.process->thermalReads, 2);
  h.fakes.loop->advance(Seconds(0.1));
  EXPECT_EQ(h.fakes.process->thermalReads, 3) << "one timer ticks, not two";

  // Each busy state holds the tick back.
  const std::vector<std::function<void(AppDelegate&, bool)>> busy = {
      [](AppDelegate& a, bool on) { a.pipeline.isTranscribing = on; },
      [](AppDelegate& a, bool on) { a.localServices.isFinalizing = on; },
      [](AppDelegate& a, bool on) { a.pipeline.permissionRequestPending = on; },
      [](AppDelegate& a, bool on) {
        if (on) {
          a.pipeline.activeRun = ActiveRun{};
        } else {
          a.pipeline.activeRun.reset();
        }
      },
  };
  // Each busy flag in turn skips a full 30-second tick; once all are cleared, the next tick reads
  // again.
  for (const auto& set : busy) {
    set(*d, true);
    h.fakes.loop->advance(Seconds(30));
    EXPECT_EQ(h.fakes.process->thermalReads, 3);
    set(*d, false);
  }
  h.fakes.loop->advance(Seconds(30));
  EXPECT_EQ(h.fakes.process->thermalReads, 4);

  // The timer holds the delegate weakly.
  std::weak_ptr<AppDelegate> weak = d;
  d.reset();
  h.delegate.reset();
  EXPECT_TRUE(weak.expired());
  // With the delegate gone, later ticks read nothing more.
  h.fakes.loop->advance(Seconds(60));
  EXPECT_EQ(h.fakes.process->thermalReads, 4);
}
