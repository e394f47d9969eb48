/*
 * Checks the platform's concurrency pieces through their public calls. It covers a channel that
 * buffers values until finish() and then ends or rethrows, and a task group that runs at most a
 * set number of tasks and hands results back in completion order. It also covers an executor whose
 * drain() and scope end wait for posted work, and a virtual clock whose sleep only moves its own
 * time. Threads wait on promises or counters rather than on timing, with 20-second limits so a
 * broken primitive fails instead of hanging.
 */
#include "Platform/Core/AsyncChannel.hpp"
#include "Platform/Core/Clock.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Executor.hpp"
#include "Platform/Core/TaskGroup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;

TEST(AsyncChannelTest, DeliversValuesThenEnds) {
  AsyncChannel<int> ch;
  ch.yield(1);
  ch.yield(2);
  ch.finish();
  // After finish() a yield is refused with terminated, yet the two values buffered before it are
  // still delivered, and next() then reports the end.
  EXPECT_EQ(ch.yield(3), AsyncChannel<int>::YieldResult::terminated);
  std::vector<int> got;
  for (int v : ch) got.push_back(v);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_FALSE(ch.next());
}

TEST(AsyncChannelTest, FinishWithErrorRethrowsAfterBufferedValues) {
  AsyncChannel<double> ch;
  ch.yield(0.5);
  // The error is held until the buffered 0.5 has been read, so the first next() returns it and
  // only the second rethrows.
  ch.finish(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(ch.next(), 0.5);
  EXPECT_THROW(ch.next(), std::runtime_error);
}

// The variables are named for which values survive at capacity 2: DropPolicy::oldest discards 0, 1
// and 2 to keep 3 and 4, while DropPolicy::newest refuses 2, 3 and 4 and keeps 0 and 1.
TEST(AsyncChannelTest, BoundedPoliciesDrop) {
  AsyncChannel<int> newest(2, AsyncChannel<int>::DropPolicy::oldest);
  for (int i = 0; i < 5; ++i) newest.yield(i);
  newest.finish();
  EXPECT_EQ(*newest.next(), 3);
  EXPECT_EQ(*newest.next(), 4);

  AsyncChannel<int> oldest(2, AsyncChannel<int>::DropPolicy::newest);
  for (int i = 0; i < 5; ++i) oldest.yield(i);
  oldest.finish();
  EXPECT_EQ(*oldest.next(), 0);
  EXPECT_EQ(*oldest.next(), 1);
  EXPECT_FALSE(oldest.next());
}

TEST(AsyncChannelTest, ManyProducersOneConsumer) {
  AsyncChannel<int> ch;
  std::atomic<int> live{4};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 1000; ++i) ch.yield(p * 1000 + i);
      // Only the producer that brings the counter from 1 to 0 finishes the channel, so the
      // consumer's loop ends after all 4000 values; the set counts distinct ones.
      if (--live == 0) ch.finish();
    });
  }
  std::set<int> seen;
  for (int v : ch) seen.insert(v);
  for (auto& t : producers) t.join();
  EXPECT_EQ(seen.size(), 4000u);
}

TEST(TaskGroupTest, ResultsInCompletionOrderWithBoundedConcurrency) {
  // The first task holds its slot until the three others have finished in
  // the second one, so the order does not depend on how busy the machine is.
  std::atomic<int> running{0}, peak{0}, finished{0};
  TaskGroup<int> group(2);
  for (int i = 0; i < 4; ++i) {
    group.add([&, i](std::stop_token) {
      const int now = ++running;
      int prev = peak.load();
      // The compare-exchange retries while another task raised peak in between, so peak ends as
      // the highest number running at once.
      while (now > prev && !peak.compare_exchange_weak(prev, now)) {
      }
      if (i == 0) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Task 0 keeps its slot until the other three are done, giving up after 20 seconds so a
        // broken group fails the order checks instead of hanging.
        while (finished.load() < 3 && std::chrono::steady_clock::now() < giveUp)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ++finished;
      }
      --running;
      return i;
    });
  }
  std::vector<int> order;
  while (auto r = group.next()) order.push_back(*r);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_NE(order.front(), 0);  // the slow first task finishes after a fast one
  EXPECT_EQ(order.back(), 0);
  EXPECT_LE(peak.load(), 2);
}

TEST(TaskGroupTest, CancelAllStopsRunningTasksAndErrorsReachTheCaller) {
  TaskGroup<int> group(3);
  group.add([](std::stop_token) -> int { throw std::runtime_error("chunk failed"); });
  for (int i = 0; i < 2; ++i) {
    group.add([](std::stop_token st) {
      sleepFor(10s, st);
      return 1;
    });
  }
  // The throwing task's error comes out of next(). cancelAll() then stops the two sleepers through
  // their stop tokens, and each is reported as CancellationError before next() returns empty.
  EXPECT_THROW(group.next(), std::runtime_error);
  group.cancelAll();
  int cancelled = 0;
  for (;;) {
    try {
      if (!group.next()) break;
    } catch (const CancellationError&) {
      ++cancelled;
    }
  }
  EXPECT_EQ(cancelled, 2);
}

TEST(TaskGroupTest, TasksAddedWhileAWorkerIsIdleRunSideBySide) {
  TaskGroup<int> group(2);
  group.add([](std::stop_token) { return 0; });
  // Task 1 returns 1 only if task 2 starts while it waits, which needs both workers, the idle one
  // included, to take the new work.
  ASSERT_EQ(group.next(), 0);  // its worker now waits, idle, for more work
  std::promise<void> secondStarted;
  std::shared_future<void> started = secondStarted.get_future().share();
  // The first task only finishes once the second runs beside it.
  group.add([started](std::stop_token) { return started.wait_for(20s) == std::future_status::ready ? 1 : -1; });
  group.add([&secondStarted](std::stop_token) {
    secondStarted.set_value();
    return 2;
  });
  std::set<int> got;
  while (auto r = group.next()) got.insert(*r);
  EXPECT_EQ(got, (std::set<int>{1, 2}));
}

namespace {
// Runs `onRelease` when the last copy of a task's captures is destroyed.
struct ReleaseHook {
  std::function<void()> onRelease;
  // The callback runs when the last shared owner goes, that is when the group or executor destroys
  // the task holding it.
  ~ReleaseHook() { onRelease(); }
};
}  // namespace

TEST(TaskGroupTest, ATaskWhoseCapturesAddToTheGroupWhenReleased) {
  TaskGroup<int> group(1);
  auto hook = std::make_shared<ReleaseHook>();
  // The hook's destructor adds a task while the group is releasing the first one, so the group
  // must accept add() at that moment and still deliver its result.
  hook->onRelease = [&group] { group.add([](std::stop_token) { return 2; }); };
  group.add([hook = std::move(hook)](std::stop_token) { return 1; });
  std::set<int> got;
  while (auto r = group.next()) got.insert(*r);
  EXPECT_EQ(got, (std::set<int>{1, 2}));
}

TEST(ExecutorTest, WorkWhoseCapturesPostMoreWorkWhenReleased) {
  Executor ex(1);
  std::atomic<int> followUps{0};
  auto hook = std::make_shared<ReleaseHook>();
  // Posting happens as the finished work is destroyed, so drain() must not return before that
  // follow-up has run.
  hook->onRelease = [&] { ex.post([&] { ++followUps; }); };
  ex.post([hook = std::move(hook)] {});
  ex.drain();
  EXPECT_EQ(followUps.load(), 1);
}

TEST(ExecutorTest, WorkPostedWhileSomeoneDrainsStarts) {
  Executor ex(2);
  // Many rounds, since the race between drain() and a post from a running work item shows only
  // sometimes.
  for (int round = 0; round < 200; ++round) {
    std::promise<void> followUp;
    std::future<void> followUpRan = followUp.get_future();
    bool ran = false;
    // The first work waits for work it posts while the caller is in drain().
    ex.post([&] {
      std::this_thread::yield();
      ex.post([&] { followUp.set_value(); });
      // With two workers the follow-up can run beside this work. If drain() let it go unstarted,
      // this wait times out and ran stays false.
      ran = followUpRan.wait_for(20s) == std::future_status::ready;
    });
    ex.drain();
    ASSERT_TRUE(ran) << "round " << round;
  }
}

TEST(ExecutorTest, DrainsPostedWork) {
  std::atomic<int> n{0};
  {
    // Leaving this scope destroys the executor, which is expected to have run all 100 items by
    // then.
    Executor ex(2);
    for (int i = 0; i < 100; ++i) ex.post([&] { ++n; });
  }
  EXPECT_EQ(n.load(), 100);
}

TEST(ClockTest, VirtualClockSleepsInstantly) {
  VirtualClock clock;
  const auto t0 = clock.monotonicNow();
  // sleep() adds exactly 4 s to the clock's time without waiting, and a token already stopped
  // makes it throw CancellationError.
  clock.sleep(4s);
  EXPECT_EQ(clock.monotonicNow() - t0, 4s);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(clock.sleep(1s, stop.get_token()), CancellationError);
}
