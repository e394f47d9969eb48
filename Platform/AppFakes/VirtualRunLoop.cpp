#include "Platform/AppFakes/VirtualRunLoop.hpp"

#include "Platform/Core/Error.hpp"

#include <algorithm>

namespace platform::app::fake {

using std::chrono::nanoseconds;

namespace {
nanoseconds toNs(Seconds s) { return std::max(std::chrono::duration_cast<nanoseconds>(s), nanoseconds{0}); }
}  // namespace

// ---- clock

SharedVirtualClock::SharedVirtualClock(platform::WallClock::time_point start) : start_(start) {}

platform::WallClock::time_point SharedVirtualClock::now() const {
  return start_ + std::chrono::duration_cast<platform::WallClock::duration>(elapsed());
}

platform::SteadyClock::time_point SharedVirtualClock::monotonicNow() const {
  return platform::SteadyClock::time_point{} + elapsed();
}

void SharedVirtualClock::sleep(nanoseconds d, std::stop_token token) {
  if (token.stop_requested()) throw platform::CancellationError();
  if (d > nanoseconds{0}) elapsed_.fetch_add(d.count());
}

void SharedVirtualClock::moveTo(nanoseconds t) {
  int64_t current = elapsed_.load();
  while (current < t.count() && !elapsed_.compare_exchange_weak(current, t.count())) {
  }
}

// ---- timers

class VirtualRunLoop::LoopTimer final : public Timer {
 public:
  LoopTimer(nanoseconds next, nanoseconds interval, std::function<void(Timer&)> handler)
      : next(next), interval(interval), handler(std::move(handler)) {}
  void invalidate() override { valid_ = false; }
  bool isValid() const override { return valid_; }

  nanoseconds next;
  nanoseconds interval;
  std::function<void(Timer&)> handler;

 private:
  std::atomic<bool> valid_{true};
};

// ---- serial queues

class VirtualRunLoop::VirtualSerialQueue final : public SerialQueue,
                                                 public std::enable_shared_from_this<VirtualSerialQueue> {
 public:
  VirtualSerialQueue(VirtualRunLoop& loop, std::string label) : loop_(loop), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }

  void async(Work work) override {
    switch (loop_.mode_) {
      case WorkerMode::immediate: {
        std::lock_guard run(running_);
        work();
        return;
      }
      case WorkerMode::manual: {
        {
          std::lock_guard lock(m_);
          items_.push_back(std::move(work));
        }
        loop_.postWorker([self = shared_from_this()] { self->runOne(); });
        return;
      }
      case WorkerMode::threaded: {
        bool start = false;
        {
          std::lock_guard lock(m_);
          items_.push_back(std::move(work));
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
    owner_ = std::this_thread::get_id();
    for (;;) {
      Work work;
      {
        std::lock_guard lock(m_);
        if (items_.empty()) {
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
    : clock_(start), mode_(workers), mainThread_(std::this_thread::get_id()) {
  if (mode_ == WorkerMode::threaded) {
    for (int i = 0; i < 3; ++i) {
      threads_.emplace_back([this] {
        std::unique_lock lock(wm_);
        for (;;) {
          wcv_.wait(lock, [&] { return stopping_ || !threadQueue_.empty(); });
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

void VirtualRunLoop::enqueue(nanoseconds when, Work work) {
  std::lock_guard lock(m_);
  due_.emplace(Key{when.count(), sequence_++}, std::move(work));
}

void VirtualRunLoop::post(Work work) { enqueue(clock_.elapsed(), std::move(work)); }

void VirtualRunLoop::postAfter(Seconds delay, Work work) { enqueue(clock_.elapsed() + toNs(delay), std::move(work)); }

void VirtualRunLoop::armTimer(const std::shared_ptr<LoopTimer>& timer) {
  enqueue(timer->next, [this, t = timer] {
    if (!t->isValid()) return;
    t->handler(*t);
    if (!t->isValid() || t->interval <= nanoseconds{0}) return;
    const auto now = clock_.elapsed();
    do {
      t->next += t->interval;
    } while (t->next <= now);  // ticks missed while the main thread was blocked are skipped
    armTimer(t);
  });
}

std::shared_ptr<Timer> VirtualRunLoop::scheduleRepeating(Seconds firstFire, Seconds interval,
                                                         std::function<void(Timer&)> handler) {
  auto timer = std::make_shared<LoopTimer>(clock_.elapsed() + toNs(firstFire),
                                           std::chrono::duration_cast<nanoseconds>(interval), std::move(handler));
  armTimer(timer);
  return timer;
}

bool VirtualRunLoop::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

void VirtualRunLoop::advance(Seconds d) {
  const auto target = clock_.elapsed() + toNs(d);
  for (;;) {
    Work work;
    {
      std::lock_guard lock(m_);
      if (terminated_ || due_.empty()) break;
      const auto when = nanoseconds(due_.begin()->first.first);
      if (when > std::max(target, clock_.elapsed())) break;
      work = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      clock_.moveTo(when);
    }
    work();
  }
  clock_.moveTo(target);
}

void VirtualRunLoop::run() {
  for (;;) {
    nanoseconds next{0};
    {
      std::lock_guard lock(m_);
      if (terminated_) return;
      if (!due_.empty()) next = nanoseconds(due_.begin()->first.first);
    }
    if (next > nanoseconds{0} || pendingLoopWork() > 0) {
      advance(std::max(next - clock_.elapsed(), nanoseconds{0}));
      continue;
    }
    if (mode_ == WorkerMode::threaded) {
      std::unique_lock lock(wm_);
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

size_t VirtualRunLoop::pendingLoopWork() const {
  std::lock_guard lock(m_);
  return due_.size();
}

void VirtualRunLoop::runWorker(Work& work) {
  work();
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
  wcv_.wait(lock, [&] { return outstanding_ == 0 || (mode_ == WorkerMode::manual); });
}

std::map<QualityOfService, size_t> VirtualRunLoop::workerPostsByQuality() const {
  std::lock_guard lock(wm_);
  return postsByQuality_;
}

}  // namespace platform::app::fake
