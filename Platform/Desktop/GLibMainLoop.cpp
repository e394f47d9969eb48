#include "Platform/Desktop/GLibMainLoop.hpp"

#include <glib.h>

#include <algorithm>
#include <cmath>

namespace platform::desktop {

using platform::app::Seconds;
using platform::app::Work;

class GLibMainLoop::LoopTimer final : public platform::app::Timer {
 public:
  LoopTimer(platform::SteadyClock::time_point next, std::chrono::nanoseconds interval,
            std::function<void(Timer&)> handler)
      : next(next), interval(interval), handler(std::move(handler)) {}
  void invalidate() override { valid_ = false; }
  bool isValid() const override { return valid_; }

  platform::SteadyClock::time_point next;
  std::chrono::nanoseconds interval;
  std::function<void(Timer&)> handler;

 private:
  std::atomic<bool> valid_{true};
};

struct GLibMainLoop::Source {
  GSource base;
  GLibMainLoop* loop;

  static gboolean prepare(GSource* s, gint* timeout) {
    const int ms = reinterpret_cast<Source*>(s)->loop->msUntilDue();
    *timeout = ms;
    return ms == 0;
  }
  static gboolean check(GSource* s) { return reinterpret_cast<Source*>(s)->loop->msUntilDue() == 0; }
  static gboolean dispatch(GSource* s, GSourceFunc, gpointer) {
    reinterpret_cast<Source*>(s)->loop->dispatchOne();
    return G_SOURCE_CONTINUE;
  }
};

namespace {
GSourceFuncs sourceFuncs = {
    GLibMainLoop::Source::prepare, GLibMainLoop::Source::check, GLibMainLoop::Source::dispatch, nullptr, nullptr,
    nullptr};
}  // namespace

GLibMainLoop::GLibMainLoop(platform::Clock& clock)
    : clock_(clock), context_(g_main_context_default()), mainThread_(std::this_thread::get_id()) {
  g_main_context_ref(context_);
  source_ = g_source_new(&sourceFuncs, sizeof(Source));
  reinterpret_cast<Source*>(source_)->loop = this;
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_attach(source_, context_);
}

GLibMainLoop::~GLibMainLoop() {
  g_source_destroy(source_);
  g_source_unref(source_);
  g_main_context_unref(context_);
}

int GLibMainLoop::msUntilDue() const {
  std::lock_guard lock(m_);
  if (due_.empty()) return -1;
  const auto wait = due_.begin()->first.first - clock_.monotonicNow();
  if (wait <= std::chrono::nanoseconds{0}) return 0;
  const double ms = std::ceil(std::chrono::duration<double, std::milli>(wait).count());
  return static_cast<int>(std::min(ms, 3600.0 * 1000));
}

bool GLibMainLoop::dispatchOne() {
  Work work;
  {
    std::lock_guard lock(m_);
    if (due_.empty() || due_.begin()->first.first > clock_.monotonicNow()) return false;
    work = std::move(due_.begin()->second);
    due_.erase(due_.begin());
  }
  work();
  return true;
}

void GLibMainLoop::enqueue(platform::SteadyClock::time_point when, Work work) {
  {
    std::lock_guard lock(m_);
    due_.emplace(Key{when, sequence_++}, std::move(work));
  }
  g_main_context_wakeup(context_);
}

void GLibMainLoop::post(Work work) { enqueue(clock_.monotonicNow(), std::move(work)); }

void GLibMainLoop::postAfter(Seconds delay, Work work) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(delay);
  enqueue(clock_.monotonicNow() + std::max(d, std::chrono::nanoseconds{0}), std::move(work));
}

void GLibMainLoop::armTimer(const std::shared_ptr<LoopTimer>& timer) {
  // The queue holds a scheduled timer until it is invalidated, so a timer
  // stays alive without its creator keeping a reference.
  enqueue(timer->next, [this, t = timer] {
    if (!t->isValid()) return;
    t->handler(*t);
    if (!t->isValid() || t->interval <= std::chrono::nanoseconds{0}) return;
    const auto now = clock_.monotonicNow();
    do {
      t->next += t->interval;
    } while (t->next <= now);  // skip the ticks missed while blocked
    armTimer(t);
  });
}

std::shared_ptr<platform::app::Timer> GLibMainLoop::scheduleRepeating(Seconds firstFire, Seconds interval,
                                                                      std::function<void(platform::app::Timer&)> handler) {
  const auto first = std::chrono::duration_cast<std::chrono::nanoseconds>(firstFire);
  auto timer = std::make_shared<LoopTimer>(clock_.monotonicNow() + std::max(first, std::chrono::nanoseconds{0}),
                                           std::chrono::duration_cast<std::chrono::nanoseconds>(interval),
                                           std::move(handler));
  armTimer(timer);
  return timer;
}

bool GLibMainLoop::isMainThread() const {
  std::lock_guard lock(m_);
  return std::this_thread::get_id() == mainThread_;
}

void GLibMainLoop::run() {
  {
    std::lock_guard lock(m_);
    mainThread_ = std::this_thread::get_id();
  }
  // Iterating by hand (rather than a GMainLoop) lets a terminate that comes
  // before run, or from another thread at any moment, never be lost.
  while (!terminated_) g_main_context_iteration(context_, TRUE);
}

void GLibMainLoop::runPending() {
  while (g_main_context_iteration(context_, FALSE)) {
  }
}

void GLibMainLoop::terminate() {
  terminated_ = true;
  g_main_context_wakeup(context_);
}

bool GLibMainLoop::isTerminated() const { return terminated_; }

}  // namespace platform::desktop
