/*
 * Serves the application's timed work queue from GLib's default main context through a custom
 * GSource. Its prepare and check ask the queue how long until the next item, and its dispatch runs
 * one due item. A post from any thread wakes the context through the queue's callback, so a
 * blocked iteration recomputes its wait. run records its thread as the main thread and iterates
 * until terminate sets the atomic flag.
 */
#include "Platform/Desktop/GLibMainLoop.hpp"

#include <glib.h>

#include <algorithm>
#include <cmath>

namespace platform::desktop {

using platform::app::Seconds;
using platform::app::Work;

// GLib allocates sizeof(Source) with base first, so the callbacks can cast the GSource pointer
// back to reach loop.
struct GLibMainLoop::Source {
  GSource base;
  GLibMainLoop* loop;

  // The timeout is -1, which blocks without limit, when nothing is queued. The source is ready
  // when an item is already due.
  static gboolean prepare(GSource* s, gint* timeout) {
    const int ms = reinterpret_cast<Source*>(s)->loop->msUntilDue();
    *timeout = ms;
    return ms == 0;
  }
  static gboolean check(GSource* s) { return reinterpret_cast<Source*>(s)->loop->msUntilDue() == 0; }
  // At most one item runs per dispatch. If more are due, the next prepare reports ready again.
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

// The wake callback lets a post from another thread interrupt a blocking iteration. Until run is
// called, the constructing thread counts as the main thread.
GLibMainLoop::GLibMainLoop(platform::Clock& clock)
    : clock_(clock),
      context_(g_main_context_default()),
      queue_(clock, [this] { g_main_context_wakeup(context_); }),
      mainThread_(std::this_thread::get_id()) {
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

// The wait is rounded up, so 0.2 ms becomes 1 rather than an early 0. It is capped at one hour, so
// a distant item is rechecked at least hourly.
int GLibMainLoop::msUntilDue() const {
  const auto when = queue_.nextDue();
  if (!when) return -1;
  const auto wait = *when - clock_.monotonicNow();
  if (wait <= std::chrono::nanoseconds{0}) return 0;
  const double ms = std::ceil(std::chrono::duration<double, std::milli>(wait).count());
  return static_cast<int>(std::min(ms, 3600.0 * 1000));
}

bool GLibMainLoop::dispatchOne() {
  auto item = queue_.takeDue(clock_.monotonicNow());
  if (!item) return false;
  item->second();
  return true;
}

void GLibMainLoop::post(Work work) { queue_.post(std::move(work)); }

void GLibMainLoop::postAfter(Seconds delay, Work work) { queue_.postAfter(delay, std::move(work)); }

std::shared_ptr<platform::app::Timer> GLibMainLoop::scheduleRepeating(Seconds firstFire, Seconds interval,
                                                                      std::function<void(platform::app::Timer&)> handler) {
  return queue_.scheduleRepeating(firstFire, interval, std::move(handler));
}

// Locked because run may rewrite mainThread_ from another thread.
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

// The flag is set before the wakeup, so a run blocked in an iteration returns and sees it. A
// terminate before run makes run return at once.
void GLibMainLoop::terminate() {
  terminated_ = true;
  g_main_context_wakeup(context_);
}

bool GLibMainLoop::isTerminated() const { return terminated_; }

}  // namespace platform::desktop
