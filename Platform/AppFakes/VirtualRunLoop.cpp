/*
 * Runs main-loop work and worker-queue work against a virtual clock, so a test decides when work
 * runs and how far time moves. Loop work waits in a `TimedWorkQueue` keyed on that clock.
 * `advance` and `run` take due items in order and move the clock to each item's due time before
 * running it. Every piece of worker work goes through `postWorker`, which counts it in
 * `outstanding_` and then, by mode, runs it at once, holds it in `held_` for `runWorkers`, or
 * hands it to three real threads through `threadQueue_` and `wcv_`. Serial queues are built on
 * `postWorker`, and `run` and `wait` read `outstanding_` to tell when threaded work has finished.
 */
#include "Platform/AppFakes/VirtualRunLoop.hpp"

#include "Platform/Core/Error.hpp"

#include <algorithm>

namespace platform::app::fake {

using std::chrono::nanoseconds;

namespace {
// A negative duration clamps to zero, so a negative delay or timeout never moves the clock back.
nanoseconds toNs(Seconds s) { return std::max(std::chrono::duration_cast<nanoseconds>(s), nanoseconds{0}); }
}  // namespace

// ---- clock

SharedVirtualClock::SharedVirtualClock(platform::WallClock::time_point start) : start_(start) {}

platform::WallClock::time_point SharedVirtualClock::now() const {
  return start_ + std::chrono::duration_cast<platform::WallClock::duration>(elapsed());
}

platform::SteadyClock::time_point SharedVirtualClock::monotonicNow() const {
  // Steady time is `elapsed()` counted from the steady clock's epoch, so
  // `monotonicNow().time_since_epoch()` equals `elapsed()`; `advance` relies on this when it hands
  // a due time's `time_since_epoch()` to `moveTo`.
  return platform::SteadyClock::time_point{} + elapsed();
}

void SharedVirtualClock::sleep(nanoseconds d, std::stop_token token) {
  if (token.stop_requested()) throw platform::CancellationError();
  // A zero or negative duration leaves the time as it is, and the call returns at once either way.
  if (d > nanoseconds{0}) elapsed_.fetch_add(d.count());
}

void SharedVirtualClock::moveTo(nanoseconds t) {
  int64_t current = elapsed_.load();
  // A failed `compare_exchange_weak` reloads `current`, so the loop ends once any thread has moved
  // the time to `t` or beyond; for example, with 5 s elapsed, `moveTo(3s)` leaves 5 s.
  while (current < t.count() && !elapsed_.compare_exchange_weak(current, t.count())) {
  }
}

// ---- serial queues

class VirtualRunLoop::VirtualSerialQueue final : public SerialQueue,
                                                 public std::enable_shared_from_this<VirtualSerialQueue> {
 public:
  VirtualSerialQueue(VirtualRunLoop& loop, std::string label) : loop_(loop), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }

  void async(Work work) override {
    switch (loop_.mode_) {
      case WorkerMode::immediate: {
        // `running_` is recursive: work that posts again to this same queue runs nested instead of
        // deadlocking, and posts from two threads never overlap.
        std::lock_guard run(running_);
        work();
        return;
      }
      case WorkerMode::manual: {
        {
          std::lock_guard lock(m_);
          items_.push_back(std::move(work));
        }
        // `runOne` takes the front item, so order holds even when `sync` has already run the item;
        // that post then finds the queue empty and does nothing.
        loop_.postWorker([self = shared_from_this()] { self->runOne(); });
        return;
      }
      case WorkerMode::threaded: {
        bool start = false;
        {
          std::lock_guard lock(m_);
          items_.push_back(std::move(work));
          // Only a post that finds no drain running starts one; later items join the deque that
          // the running drain empties, so the items run one at a time, in order.
          start = !draining_;
          draining_ = true;
        }
        if (start) loop_.postWorker([self = shared_from_this()] { self->drainOnWorker(); });
        return;
      }
    }
  }

  void sync(Work work) override {
    if (loop_.mode_ == WorkerMode::threaded) {
      // A `sync` from inside this queue's own drain must run the work directly, because waiting
      // would block the only thread that could run it.
      if (owner_ == std::this_thread::get_id()) {
        work();
        return;
      }
      Semaphore done;
      async([&] {
        work();
        done.signal();
      });
      while (!done.waitFor(std::chrono::hours(1))) {
      }
      return;
    }
    // Immediate and manual: everything queued before runs first, here.
    while (runOne()) {
    }
    std::lock_guard run(running_);
    work();
  }

 private:
  bool runOne() {
    std::lock_guard run(running_);
    Work work;
    {
      std::lock_guard lock(m_);
      if (items_.empty()) return false;
      work = std::move(items_.front());
      items_.pop_front();
    }
    work();
    return true;
  }

  void drainOnWorker() {
    // `sync` compares against `owner_` to recognise calls made from within this drain.
    owner_ = std::this_thread::get_id();
    for (;;) {
      Work work;
      {
        std::lock_guard lock(m_);
        if (items_.empty()) {
          // `draining_` is cleared in the same locked section as the empty check, so a concurrent
          // `async` either leaves its item for this loop or starts a new drain.
          draining_ = false;
          owner_ = std::thread::id{};
          return;
        }
        work = std::move(items_.front());
        items_.pop_front();
      }
      work();
    }
  }

  VirtualRunLoop& loop_;
  std::string label_;
  std::mutex m_;
  std::recursive_mutex running_;
  std::deque<Work> items_;
  bool draining_ = false;
  std::atomic<std::thread::id> owner_{};
};

// ---- loop

VirtualRunLoop::VirtualRunLoop(WorkerMode workers, platform::WallClock::time_point start)
    : clock_(start), queue_(clock_), mode_(workers), mainThread_(std::this_thread::get_id()) {
  if (mode_ == WorkerMode::threaded) {
    for (int i = 0; i < 3; ++i) {
      threads_.emplace_back([this] {
        std::unique_lock lock(wm_);
        for (;;) {
          wcv_.wait(lock, [&] { return stopping_ || !threadQueue_.empty(); });
          // After a stop the thread exits only once the queue is empty, so work already queued
          // still runs before the destructor's join returns.
          if (threadQueue_.empty()) return;
          Work work = std::move(threadQueue_.front());
          threadQueue_.pop_front();
          lock.unlock();
          runWorker(work);
          lock.lock();
        }
      });
    }
  }
}

VirtualRunLoop::~VirtualRunLoop() {
  {
    std::lock_guard lock(wm_);
    stopping_ = true;
  }
  wcv_.notify_all();
  for (auto& t : threads_) t.join();
}

void VirtualRunLoop::post(Work work) { queue_.post(std::move(work)); }

void VirtualRunLoop::postAfter(Seconds delay, Work work) { queue_.postAfter(delay, std::move(work)); }

std::shared_ptr<Timer> VirtualRunLoop::scheduleRepeating(Seconds firstFire, Seconds interval,
                                                         std::function<void(Timer&)> handler) {
  return queue_.scheduleRepeating(firstFire, interval, std::move(handler));
}

bool VirtualRunLoop::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

void VirtualRunLoop::advance(Seconds d) {
  // The target is fixed before anything runs, so work posted meanwhile runs if it falls due within
  // `d`.
  const auto target = clock_.monotonicNow() + toNs(d);
  for (;;) {
    if (isTerminated()) break;
    // If a callback sleeps the clock past the target, items due up to the new time run too:
    // `advance(1s)` from 0, with a 3 s sleep at 0.5 s, runs items due up to 3.5 s.
    auto item = queue_.takeDue(std::max(target, clock_.monotonicNow()));
    if (!item) break;
    clock_.moveTo(item->first.time_since_epoch());
    item->second();
  }
  clock_.moveTo(target.time_since_epoch());
}

void VirtualRunLoop::run() {
  for (;;) {
    if (isTerminated()) return;
    if (const auto next = queue_.nextDue()) {
      // The loop jumps straight to the next due time; an overdue item gives a gap of zero, so it
      // runs without moving the clock.
      advance(std::max(std::chrono::duration_cast<nanoseconds>(*next - clock_.monotonicNow()), nanoseconds{0}));
      continue;
    }
    if (mode_ == WorkerMode::threaded) {
      std::unique_lock lock(wm_);
      // Threaded workers may still post loop work, so the loop polls in 1 ms real-time slices
      // while any worker item is outstanding.
      if (outstanding_ > 0) {
        wcv_.wait_for(lock, std::chrono::milliseconds(1));
        continue;
      }
    }
    return;
  }
}

void VirtualRunLoop::terminate() {
  std::lock_guard lock(m_);
  terminated_ = true;
}

bool VirtualRunLoop::isTerminated() const {
  std::lock_guard lock(m_);
  return terminated_;
}

double VirtualRunLoop::now() const { return std::chrono::duration<double>(clock_.elapsed()).count(); }

size_t VirtualRunLoop::pendingLoopWork() const { return queue_.size(); }

void VirtualRunLoop::runWorker(Work& work) {
  work();
  // The work is released before the count drops, so state it captured (such as a serial queue) is
  // destroyed before `run` or `drainWorkers` see the workers idle.
  work = nullptr;
  {
    std::lock_guard lock(wm_);
    --outstanding_;
  }
  wcv_.notify_all();
}

void VirtualRunLoop::postWorker(Work work) {
  {
    std::lock_guard lock(wm_);
    // The count is raised before queuing, so `outstanding_` covers held and queued items as well
    // as running ones.
    ++outstanding_;
    if (mode_ == WorkerMode::manual) {
      held_.push_back(std::move(work));
      return;
    }
    if (mode_ == WorkerMode::threaded) {
      threadQueue_.push_back(std::move(work));
    }
  }
  if (mode_ == WorkerMode::threaded) {
    wcv_.notify_all();
    return;
  }
  runWorker(work);  // immediate
}

void VirtualRunLoop::async(QualityOfService quality, Work work) {
  {
    std::lock_guard lock(wm_);
    ++postsByQuality_[quality];
  }
  postWorker(std::move(work));
}

std::shared_ptr<SerialQueue> VirtualRunLoop::makeSerialQueue(const std::string& label) {
  return std::make_shared<VirtualSerialQueue>(*this, label);
}

bool VirtualRunLoop::wait(Semaphore& semaphore, Seconds timeout) {
  if (semaphore.tryTake()) return true;
  if (mode_ == WorkerMode::threaded) {
    for (;;) {
      if (semaphore.waitFor(std::chrono::milliseconds(1))) return true;
      std::lock_guard lock(wm_);
      // Once no worker has work left, nothing remains that could signal; one last `tryTake`
      // follows, then the virtual timeout.
      if (outstanding_ == 0) break;
    }
    if (semaphore.tryTake()) return true;
  }
  clock_.sleep(toNs(timeout));
  return false;
}

size_t VirtualRunLoop::runWorkers() {
  size_t ran = 0;
  for (;;) {
    Work work;
    {
      std::lock_guard lock(wm_);
      // Work posted by held items during this call is taken too, since the loop only stops when
      // `held_` is empty.
      if (held_.empty()) return ran;
      work = std::move(held_.front());
      held_.pop_front();
    }
    runWorker(work);
    ++ran;
  }
}

size_t VirtualRunLoop::pendingWorkerItems() const {
  std::lock_guard lock(wm_);
  return held_.size();
}

void VirtualRunLoop::drainWorkers() {
  std::unique_lock lock(wm_);
  // In manual mode this returns at once, because held work runs only through `runWorkers`.
  wcv_.wait(lock, [&] { return outstanding_ == 0 || (mode_ == WorkerMode::manual); });
}

std::map<QualityOfService, size_t> VirtualRunLoop::workerPostsByQuality() const {
  std::lock_guard lock(wm_);
  return postsByQuality_;
}

}  // namespace platform::app::fake
