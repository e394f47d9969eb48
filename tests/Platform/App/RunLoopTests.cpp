/*
 * Tests the fake run loop, which keeps a virtual clock, against time order, nested posting,
 * sleeping and cross-thread posting, then runs the real main loop and work queues without
 * depending on timing. Each fake test schedules work, moves the clock with advance, run or
 * runUntilIdle, and checks the order and virtual time at which work ran. The worker tests repeat
 * their checks across the immediate, manual and threaded worker modes. In these modes, async work
 * runs inline, is held until runWorkers, or runs on real threads.
 */
#include "Platform/App/SystemMainLoop.hpp"
#include "Platform/App/SystemWorkQueues.hpp"
#include "Platform/AppFakes/VirtualRunLoop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

using namespace platform::app;
using platform::app::fake::VirtualRunLoop;
using platform::app::fake::WorkerMode;

namespace {

// Records each callback's name together with the loop's virtual time when it ran, so a test can
// check both the order and the timing of what ran.
struct Log {
  std::vector<std::pair<std::string, double>> entries;
  void add(VirtualRunLoop& loop, std::string what) { entries.emplace_back(std::move(what), loop.now()); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : entries) out.push_back(e.first);
    return out;
  }
};

}  // namespace

// Worked trace: "now" runs at 0, then a and b at 0.2 in the order they were posted, then tick at
// 0.3, c at 0.5 and tick at 0.6. That gives six entries, and advance leaves the clock at 1.0.
TEST(VirtualRunLoop, DelaysAndTimersRunInTimeOrderTiesInPostingOrder) {
  VirtualRunLoop loop;
  Log log;
  loop.postAfter(Seconds(0.5), [&] { log.add(loop, "c@0.5"); });
  loop.postAfter(Seconds(0.2), [&] { log.add(loop, "a@0.2"); });
  loop.postAfter(Seconds(0.2), [&] { log.add(loop, "b@0.2"); });
  auto timer = loop.scheduleRepeating(Seconds(0.3), Seconds(0.3), [&](Timer& t) {
    log.add(loop, "tick");
    // This check runs after the add. The first tick sees 4 entries and keeps the timer, while the
    // second sees 6 and invalidates it, which is why no tick appears at 0.9.
    if (log.names().size() > 4) t.invalidate();
  });
  loop.post([&] { log.add(loop, "now"); });
  loop.advance(Seconds(1.0));
  EXPECT_EQ(log.names(), (std::vector<std::string>{"now", "a@0.2", "b@0.2", "tick", "c@0.5", "tick"}));
  ASSERT_EQ(log.entries.size(), 6u);
  EXPECT_NEAR(log.entries[3].second, 0.3, 1e-9);
  EXPECT_NEAR(log.entries[5].second, 0.6, 1e-9);
  EXPECT_FALSE(timer->isValid());
  EXPECT_NEAR(loop.now(), 1.0, 1e-9);
}

// Work posted from inside a running callback joins the same advance whenever its due time falls
// within it. Work due later stays queued.
TEST(VirtualRunLoop, WorkPostedWhileRunningRunsInTheSameAdvanceWhenDue) {
  VirtualRunLoop loop;
  Log log;
  loop.postAfter(Seconds(0.1), [&] {
    log.add(loop, "first");
    loop.post([&] { log.add(loop, "posted"); });
    loop.postAfter(Seconds(0.2), [&] { log.add(loop, "later"); });
    loop.postAfter(Seconds(5), [&] { log.add(loop, "beyond"); });
  });
  loop.advance(Seconds(0.5));
  EXPECT_EQ(log.names(), (std::vector<std::string>{"first", "posted", "later"}));
  // A delay counts from the virtual time of the callback that posted it: 0.1 + 0.2 = 0.3. The
  // 5-second item would fall due at 5.1, past the 0.5 advance, so it is the one item still
  // pending.
  EXPECT_NEAR(log.entries[2].second, 0.3, 1e-9);
  EXPECT_EQ(loop.pendingLoopWork(), 1u);
}

// Covers three ways a timer is cancelled before its first fire: by another timer's callback,
// directly before advancing, and from a different thread.
TEST(VirtualRunLoop, InvalidatedTimerNeverFires) {
  VirtualRunLoop loop;
  int fired = 0;
  auto oneShotLike = loop.scheduleRepeating(Seconds(1), Seconds(1), [&](Timer&) { ++fired; });
  // This timer fires at 0.5, before oneShotLike's first fire at 1, and invalidates it. Nothing
  // invalidates this timer itself, so it stays valid.
  auto other = loop.scheduleRepeating(Seconds(0.5), Seconds(10), [&](Timer&) { oneShotLike->invalidate(); });
  auto before = loop.scheduleRepeating(Seconds(2), Seconds(1), [&](Timer&) { ++fired; });
  before->invalidate();
  loop.advance(Seconds(10));
  EXPECT_EQ(fired, 0);
  // Invalidated from another thread before it falls due.
  auto third = loop.scheduleRepeating(Seconds(1), Seconds(1), [&](Timer&) { ++fired; });
  // The join ensures the invalidation has finished before the clock is advanced past the timer's
  // first fire at 1.
  std::thread([&] { third->invalidate(); }).join();
  loop.advance(Seconds(5));
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(other->isValid());
}

// The first fire comes at the given 4.0, and later fires follow every 0.6: 4.0, 4.6, 5.2. The next
// one, at 5.8, lies past the 5.3 advance.
TEST(VirtualRunLoop, RepeatingTimerWithOwnFirstFireTicksFromIt) {
  VirtualRunLoop loop;
  std::vector<double> ticks;
  auto t = loop.scheduleRepeating(Seconds(4.0), Seconds(0.6), [&](Timer&) { ticks.push_back(loop.now()); });
  loop.advance(Seconds(5.3));
  ASSERT_EQ(ticks.size(), 3u);
  EXPECT_NEAR(ticks[0], 4.0, 1e-9);
  EXPECT_NEAR(ticks[1], 4.6, 1e-9);
  EXPECT_NEAR(ticks[2], 5.2, 1e-9);
}

TEST(VirtualRunLoop, MainThreadSleepHoldsBackDueWorkUntilItReturns) {
  VirtualRunLoop loop;
  Log log;
  loop.postAfter(Seconds(0.1), [&] { log.add(loop, "due@0.1"); });
  loop.post([&] {
    loop.sleep(Seconds(0.3));
    log.add(loop, "slept");
  });
  loop.advance(Seconds(1));
  ASSERT_EQ(log.names(), (std::vector<std::string>{"slept", "due@0.1"}));
  EXPECT_NEAR(log.entries[0].second, 0.3, 1e-9);
  EXPECT_NEAR(log.entries[1].second, 0.3, 1e-9);
  EXPECT_NEAR(loop.now(), 1.0, 1e-9);
}

// A sleep of 2 seconds overshoots an advance of 0.2. The clock stays at 2.0 rather than going
// back, and the item due at 0.5, which fell due during the sleep, still runs.
TEST(VirtualRunLoop, SleepPastTheAdvanceStillRunsWhatFellDue) {
  VirtualRunLoop loop;
  Log log;
  loop.postAfter(Seconds(0.5), [&] { log.add(loop, "due@0.5"); });
  loop.post([&] { loop.sleep(Seconds(2)); });
  loop.advance(Seconds(0.2));
  EXPECT_EQ(log.names(), (std::vector<std::string>{"due@0.5"}));
  EXPECT_NEAR(loop.now(), 2.0, 1e-9);
}

// Four threads each post 250 items, giving 1000 in total. Each item must run exactly once and on
// the main thread, even though it was posted elsewhere.
TEST(VirtualRunLoop, PostsFromOtherThreadsAreSafeAndRunOnTheMainThread) {
  VirtualRunLoop loop;
  std::atomic<int> ran{0};
  std::atomic<int> offMain{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        loop.post([&] {
          ++ran;
          if (!loop.isMainThread()) ++offMain;
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  loop.runUntilIdle();
  EXPECT_EQ(ran.load(), 1000);
  EXPECT_EQ(offMain.load(), 0);
  bool mainSeenFromWorker = true;
  // A freshly started thread is never reported as the loop's main thread.
  std::thread([&] { mainSeenFromWorker = loop.isMainThread(); }).join();
  EXPECT_FALSE(mainSeenFromWorker);
}

// run keeps going until terminate is called. The item due at 1 stops the loop, so the item due at
// 2 never runs.
TEST(VirtualRunLoop, TerminateStopsTheLoop) {
  VirtualRunLoop loop;
  int ran = 0;
  loop.postAfter(Seconds(1), [&] {
    ++ran;
    loop.terminate();
  });
  loop.postAfter(Seconds(2), [&] { ++ran; });
  loop.run();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(loop.isTerminated());
}

TEST(VirtualWorkQueues, ImmediateManualAndThreadedModes) {
  {
    VirtualRunLoop loop(WorkerMode::immediate);
    int ran = 0;
    // In immediate mode, async work runs before async returns.
    loop.async(QualityOfService::userInitiated, [&] { ++ran; });
    EXPECT_EQ(ran, 1);
  }
  {
    VirtualRunLoop loop(WorkerMode::manual);
    std::vector<int> order;
    loop.async(QualityOfService::utility, [&] { order.push_back(1); });
    loop.async(QualityOfService::userInitiated, [&] {
      order.push_back(2);
      loop.async(QualityOfService::utility, [&] { order.push_back(3); });
    });
    EXPECT_TRUE(order.empty());
    // Manual mode holds work until runWorkers. That call runs 3 items because item 3, queued while
    // item 2 ran, runs in the same call. The per-quality counts include it as well: utility 2,
    // userInitiated 1.
    EXPECT_EQ(loop.pendingWorkerItems(), 2u);
    EXPECT_EQ(loop.runWorkers(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    auto posts = loop.workerPostsByQuality();
    EXPECT_EQ(posts[QualityOfService::utility], 2u);
    EXPECT_EQ(posts[QualityOfService::userInitiated], 1u);
  }
  {
    VirtualRunLoop loop(WorkerMode::threaded);
    std::atomic<int> ran{0};
    std::atomic<int> onMain{0};
    for (int i = 0; i < 100; ++i) {
      loop.async(QualityOfService::utility, [&] {
        ++ran;
        if (loop.isMainThread()) ++onMain;
        loop.post([&] { ++ran; });  // results return to the main loop
      });
    }
    // drainWorkers waits for the 100 threaded items. runUntilIdle then runs the 100 posts they
    // queued on the main loop, which gives 200.
    loop.drainWorkers();
    loop.runUntilIdle();
    EXPECT_EQ(ran.load(), 200);
    EXPECT_EQ(onMain.load(), 0);
  }
}

// In every worker mode, sync must see every earlier async item, in the order posted. In manual
// mode this means sync runs the held items itself.
TEST(VirtualWorkQueues, SerialQueueKeepsOrderAndSyncDrains) {
  for (auto mode : {WorkerMode::immediate, WorkerMode::manual, WorkerMode::threaded}) {
    VirtualRunLoop loop(mode);
    auto queue = loop.makeSerialQueue("com.parlowen.test");
    std::vector<int> seen;  // written only by the queue's work
    for (int i = 0; i < 50; ++i) queue->async([&seen, i] { seen.push_back(i); });
    std::vector<int> snapshot;
    queue->sync([&] { snapshot = seen; });
    ASSERT_EQ(snapshot.size(), 50u) << static_cast<int>(mode);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(snapshot[i], i);
    EXPECT_EQ(queue->label(), "com.parlowen.test");
    loop.runWorkers();  // manual: the held turns find nothing left
    EXPECT_EQ(seen.size(), 50u);
  }
}

// wait reports whether the semaphore was signalled within the timeout. A wait that times out moves
// the virtual clock by its full timeout, while one already satisfied moves it by nothing.
TEST(VirtualWorkQueues, WaitWithTimeout) {
  {
    VirtualRunLoop loop(WorkerMode::immediate);
    Semaphore s;
    loop.async(QualityOfService::userInitiated, [&] { s.signal(); });
    EXPECT_TRUE(loop.wait(s, Seconds(2)));
    EXPECT_NEAR(loop.now(), 0.0, 1e-9);
    EXPECT_FALSE(loop.wait(s, Seconds(2)));  // nobody signals again: times out in virtual time
    EXPECT_NEAR(loop.now(), 2.0, 1e-9);
  }
  {
    VirtualRunLoop loop(WorkerMode::manual);
    Semaphore s;
    loop.async(QualityOfService::userInitiated, [&] { s.signal(); });
    EXPECT_FALSE(loop.wait(s, Seconds(1.5)));  // held work has not run
    EXPECT_NEAR(loop.now(), 1.5, 1e-9);
    loop.runWorkers();
    // After runWorkers the signal is pending, so the same wait now succeeds.
    EXPECT_TRUE(loop.wait(s, Seconds(1.5)));
  }
  {
    VirtualRunLoop loop(WorkerMode::threaded);
    Semaphore s;
    Semaphore never;
    loop.async(QualityOfService::utility, [&] { s.signal(); });
    // The successful wait costs no virtual time, so only the failed 3-second wait moves the clock
    // to 3.0.
    EXPECT_TRUE(loop.wait(s, Seconds(3)));
    EXPECT_FALSE(loop.wait(never, Seconds(3)));
    EXPECT_NEAR(loop.now(), 3.0, 1e-9);
  }
}

// The real loop, driven without relying on how long anything takes.
TEST(SystemMainLoop, RunsPostedWorkInOrderAndTerminates) {
  SystemMainLoop loop;
  std::vector<int> order;
  std::atomic<bool> offMain{false};
  loop.post([&] { order.push_back(1); });
  // A zero delay still runs after work posted before it.
  loop.postAfter(Seconds(0), [&] { order.push_back(2); });
  // The other thread is joined before run, so its item is queued third. Its terminate is what lets
  // run return.
  std::thread poster([&] {
    loop.post([&] {
      order.push_back(3);
      if (!loop.isMainThread()) offMain = true;
      loop.terminate();
    });
  });
  poster.join();
  loop.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(offMain.load());
  EXPECT_TRUE(loop.isTerminated());
}

// The first tick comes at once, then one every millisecond. The third tick invalidates the timer
// and queues terminate 10 ms later. Ticks staying at 3 shows that no tick fires during that gap.
TEST(SystemMainLoop, RepeatingTimerStopsWhenInvalidated) {
  SystemMainLoop loop;
  int ticks = 0;
  auto t = loop.scheduleRepeating(Seconds(0), Seconds(0.001), [&](Timer& timer) {
    if (++ticks == 3) {
      timer.invalidate();
      loop.postAfter(Seconds(0.01), [&] { loop.terminate(); });
    }
  });
  loop.run();
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(t->isValid());
}

// sync acts as a barrier: it runs only after all 200 async items, so the copy is complete and in
// order. The 60-second wait is generous, and a zero timeout on a semaphore that is never signalled
// returns false at once.
TEST(SystemWorkQueues, SerialQueueOrderAndWait) {
  SystemWorkQueues queues;
  auto q = queues.makeSerialQueue("serial");
  std::vector<int> seen;
  for (int i = 0; i < 200; ++i) q->async([&seen, i] { seen.push_back(i); });
  std::vector<int> copy;
  q->sync([&] { copy = seen; });
  ASSERT_EQ(copy.size(), 200u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(copy[i], i);
  Semaphore s;
  queues.async(QualityOfService::userInitiated, [&] { s.signal(); });
  EXPECT_TRUE(queues.wait(s, Seconds(60)));
  Semaphore never;
  EXPECT_FALSE(queues.wait(never, Seconds(0)));
  // sync from the queue's own work runs at once instead of deadlocking
  bool inner = false;
  q->sync([&] { q->sync([&] { inner = true; }); });
  EXPECT_TRUE(inner);
}
