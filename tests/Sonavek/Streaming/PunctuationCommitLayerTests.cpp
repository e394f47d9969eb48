// The punctuation commit layer: commits at marks, at an end of utterance, on
// request and, in virtual time, when the debounce expires.

#include "Sonavek/Streaming/PunctuationCommitLayer.hpp"

#include "Platform/Core/Clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sonavek {
namespace {

using namespace std::chrono_literals;

// The three sentence-ending marks that most tests commit at; one test builds the layer with an
// empty set instead, so that only an end of utterance or a manual commit moves text out of the
// ghost.
const std::set<char32_t> kMarks{U'.', U'?', U'!'};

/// Collects the updates the callback receives.
struct Recorder {
  // The callback can run on the debounce timer's thread as well as on the caller's, which is why
  // the debounce tests poll for updates, so every access to the list goes through this mutex.
  std::mutex m;
  std::vector<CommitLayerUpdate> updates;
  // The lambda captures this, so the Recorder has to stay alive for as long as the layer can still
  // call back.
  void attach(PunctuationCommitLayer& layer) {
    layer.setUpdateCallback([this](const CommitLayerUpdate& u) {
      std::lock_guard lock(m);
      updates.push_back(u);
    });
  }
  // Returns a copy taken under the lock, so the caller can index it while further updates arrive.
  std::vector<CommitLayerUpdate> all() {
    std::lock_guard lock(m);
    return updates;
  }
};

// Each case gets a fresh layer. The committed part runs through the last mark and the whitespace
// right after it, and the rest is ghost text. For example, "a. b! c" commits "a. b! " with reason
// '!', and "Why? \t\n next" keeps the tab and newline in the committed part.
TEST(PunctuationCommitLayer, PartialTextsCommitThroughTheirLastMark) {
  struct Case {
    std::string text, committed, ghost;
    std::optional<char32_t> mark;
  };
  // The "¿Qué tal?" case checks that the inverted mark at the front is not a commit mark and that
  // multi-byte characters before the '?' survive the split.
  for (const Case& c : std::vector<Case>{
           {"Hello world. How are", "Hello world. ", "How are", U'.'},
           {"Done.", "Done. ", "", U'.'},
           {"a. b! c", "a. b! ", "c", U'!'},
           {"Why? \t\n next", "Why? \t\n ", "next", U'?'},
           {"no mark here", "", "no mark here", std::nullopt},
           {"", "", "", std::nullopt},
           {"¿Qué tal? Bien", "¿Qué tal? ", "Bien", U'?'},
       }) {
    platform::ManualClock clock;
    // The timeout is 5 s and timeout commits are on. Because the clock is manual, no timer can
    // expire unless the test advances it.
    PunctuationCommitLayer layer(5.0, kMarks, true, clock);
    Recorder rec;
    rec.attach(layer);
    const CommitLayerUpdate u = layer.processPartialText(c.text);
    EXPECT_EQ(u.committedText, c.committed) << c.text;
    EXPECT_EQ(u.ghostText, c.ghost) << c.text;
    EXPECT_EQ(u.totalText, c.committed + c.ghost) << c.text;
    if (c.mark) {
      EXPECT_EQ(u.lastCommitReason, CommitReason::punctuation(*c.mark)) << c.text;
      // No timer is started after a mark.
      EXPECT_FALSE(clock.waitForSleep(1, 50ms)) << c.text;
    } else {
      EXPECT_FALSE(u.lastCommitReason.has_value()) << c.text;
    }
    // Exactly one callback fires per processPartialText, carrying the same update that the call
    // returned, even for empty or mark-less text.
    ASSERT_EQ(rec.all().size(), 1u);
    EXPECT_EQ(rec.all()[0].totalText, u.totalText);
  }
}

// The input after the first commit is only the text that follows what was committed. Its committed
// part is appended and its ghost replaces the old ghost, so committed text never shrinks.
TEST(PunctuationCommitLayer, GhostTextIsReplacedAndCommittedTextOnlyGrows) {
  platform::ManualClock clock;
  PunctuationCommitLayer layer(5.0, kMarks, false, clock);
  layer.processPartialText("one two");
  EXPECT_EQ(layer.processPartialText("one two three").ghostText, "one two three");
  EXPECT_EQ(layer.processPartialText("one two three. four").committedText, "one two three. ");
  // "four five. six" appends "four five. " to "one two three. " and leaves "six" as the new ghost.
  const auto u = layer.processPartialText("four five. six");
  EXPECT_EQ(u.committedText, "one two three. four five. ");
  EXPECT_EQ(u.ghostText, "six");
  EXPECT_EQ(u.totalText, "one two three. four five. six");
}

// Both cases end as "Hi. there". A blank goes between the old committed text and the new piece
// only when the committed text does not already end with one.
TEST(PunctuationCommitLayer, EndOfUtteranceAndManualCommitJoinWithOneBlank) {
  struct Case {
    std::string first, second, committed;
  };
  for (const Case& c : std::vector<Case>{{"Hi.", "there", "Hi. there"}, {"Hi. ", "there", "Hi. there"}}) {
    platform::ManualClock clock;
    PunctuationCommitLayer layer(5.0, {}, false, clock);
    // Without marks the first text stays ghost text: commit it by hand.
    layer.processPartialText(c.first);
    // The manual commit reports its own reason even though no mark was involved.
    EXPECT_EQ(layer.manualCommit().lastCommitReason, CommitReason::manualCommit());
    layer.processPartialText(c.second);
    // The end of utterance commits the ghost "there" and leaves the ghost empty.
    const auto u = layer.processEOU();
    EXPECT_EQ(u.committedText, c.committed);
    EXPECT_EQ(u.ghostText, "");
    EXPECT_EQ(u.totalText, c.committed);
    EXPECT_EQ(u.lastCommitReason, CommitReason::endOfUtterance());
  }
}

// After "Done." nothing is left as ghost text, yet the end of utterance and the manual commit each
// still return an update with their own reason and fire the callback. That gives three callbacks
// in all, and no extra blank is added.
TEST(PunctuationCommitLayer, CommitsWithNothingToCommitStillReport) {
  platform::ManualClock clock;
  PunctuationCommitLayer layer(5.0, kMarks, true, clock);
  Recorder rec;
  rec.attach(layer);
  layer.processPartialText("Done.");
  const auto eou = layer.processEOU();
  EXPECT_EQ(eou.committedText, "Done. ");
  EXPECT_EQ(eou.lastCommitReason, CommitReason::endOfUtterance());
  const auto manual = layer.manualCommit();
  EXPECT_EQ(manual.committedText, "Done. ");
  EXPECT_EQ(manual.lastCommitReason, CommitReason::manualCommit());
  EXPECT_EQ(rec.all().size(), 3u);
}

// Reset clears the committed text as well as the ghost. The update it sends has no reason, so
// listeners can tell it apart from a commit.
TEST(PunctuationCommitLayer, ResetSendsAnEmptyUpdateWithoutReason) {
  platform::ManualClock clock;
  PunctuationCommitLayer layer(5.0, kMarks, true, clock);
  Recorder rec;
  rec.attach(layer);
  layer.processPartialText("a. b");
  layer.reset();
  const auto last = rec.all().back();
  EXPECT_EQ(last.committedText, "");
  EXPECT_EQ(last.ghostText, "");
  EXPECT_EQ(last.totalText, "");
  EXPECT_FALSE(last.lastCommitReason.has_value());
  EXPECT_EQ(layer.committedText(), "");
}

// The timeout is 2 s. "hello" arms a timer due at 2.0 s. At 1.5 s, "hello world" arms one due at
// 3.5 s. At 3.0 s the first deadline has passed, but nothing commits. At 3.5 s the latest ghost
// commits with the debounce reason.
TEST(PunctuationCommitLayer, DebounceCommitsOnlyTheLatestGhostTextAfterTheTimeout) {
  platform::ManualClock clock;
  PunctuationCommitLayer layer(2.0, kMarks, true, clock);
  Recorder rec;
  rec.attach(layer);
  layer.processPartialText("hello");
  // waitForSleep(n) waits until the layer's timer has entered its n-th sleep, so the clock is not
  // advanced before the timer is waiting on it.
  ASSERT_TRUE(clock.waitForSleep(1));
  clock.advance(1500ms);
  // The second text supersedes the first timer before it expires.
  layer.processPartialText("hello world");
  ASSERT_TRUE(clock.waitForSleep(2));
  clock.advance(1500ms);  // the first timer's deadline has passed
  // A short real-time pause gives a wrongly fired first timer the chance to deliver an update
  // before the count is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rec.all().size(), 2u);
  EXPECT_EQ(layer.ghostText(), "hello world");
  clock.advance(500ms);  // the second timer's deadline
  // The poll allows up to about one real second for the timer thread to deliver the third update.
  for (int i = 0; i < 500 && rec.all().size() < 3; ++i) std::this_thread::sleep_for(2ms);
  const auto updates = rec.all();
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[2].committedText, "hello world");
  EXPECT_EQ(updates[2].ghostText, "");
  EXPECT_EQ(updates[2].totalText, "hello world");
  EXPECT_EQ(updates[2].lastCommitReason, CommitReason::debounceTimeout());
  // The commit is stamped with the manual clock's virtual time, not with wall time.
  EXPECT_EQ(updates[2].timestamp, clock.now());
  EXPECT_EQ(clock.sleepers(), 0u);
}

/// A clock whose sleeps ignore cancellation: a superseded timer wakes as if
/// its cancellation came too late.
class DeafClock : public platform::Clock {
 public:
  platform::WallClock::time_point now() const override { return inner.now(); }
  platform::SteadyClock::time_point monotonicNow() const override { return inner.monotonicNow(); }
  void sleep(std::chrono::nanoseconds d, std::stop_token) override { inner.sleep(d); }
  // Public so that the test can wait for sleeps on it and advance it directly.
  platform::ManualClock inner;
};

TEST(PunctuationCommitLayer, SupersededTimersNeverCommit) {
  DeafClock clock;
  // The timeout is 1 s. Three texts arm three timers, and none of their sleeps can be cut short.
  PunctuationCommitLayer layer(1.0, kMarks, true, clock);
  Recorder rec;
  rec.attach(layer);
  layer.processPartialText("first");
  ASSERT_TRUE(clock.inner.waitForSleep(1));
  layer.processPartialText("second");
  layer.processPartialText("third");
  // The first timer wakes; the other two run after it, each superseded but
  // the last.
  clock.inner.advance(1s);
  ASSERT_TRUE(clock.inner.waitForSleep(2));
  clock.inner.advance(1s);
  ASSERT_TRUE(clock.inner.waitForSleep(3));
  // After three advances every sleeper has woken. Only the timer armed by "third" is still
  // current, so the fourth update is its single commit.
  clock.inner.advance(1s);
  for (int i = 0; i < 500 && rec.all().size() < 4; ++i) std::this_thread::sleep_for(2ms);
  const auto updates = rec.all();
  ASSERT_EQ(updates.size(), 4u);
  EXPECT_EQ(updates[3].committedText, "third");
  EXPECT_EQ(updates[3].lastCommitReason, CommitReason::debounceTimeout());
  // Once the commit is made, no further timer sleep begins.
  EXPECT_FALSE(clock.inner.waitForSleep(4, 50ms));
  EXPECT_EQ(rec.all().size(), 4u);
}

// With timeout commits off, a timer is still armed (a sleep does begin), but when it expires
// neither the texts nor the callbacks change.
TEST(PunctuationCommitLayer, WithoutCommitOnTimeoutTimeNeverCommits) {
  platform::ManualClock clock;
  PunctuationCommitLayer layer(1.0, kMarks, false, clock);
  Recorder rec;
  rec.attach(layer);
  layer.processPartialText("hello");
  ASSERT_TRUE(clock.waitForSleep(1));
  clock.advance(10s);
  // The test waits until the expired sleeper has gone, then waits a little longer, so that a late
  // commit would be counted.
  for (int i = 0; i < 50 && clock.sleepers() > 0; ++i) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rec.all().size(), 1u);
  EXPECT_EQ(layer.ghostText(), "hello");
  EXPECT_EQ(layer.committedText(), "");
}

TEST(PunctuationCommitLayer, OperationsCancelThePendingTimer) {
  // Ops 0, 1 and 2 are the end of utterance, the manual commit and reset. Each must cancel the
  // timer that "hello" armed.
  for (int op = 0; op < 3; ++op) {
    platform::ManualClock clock;
    PunctuationCommitLayer layer(1.0, kMarks, true, clock);
    Recorder rec;
    rec.attach(layer);
    layer.processPartialText("hello");
    ASSERT_TRUE(clock.waitForSleep(1));
    if (op == 0) layer.processEOU();
    if (op == 1) layer.manualCommit();
    if (op == 2) layer.reset();
    // The cancelled sleep ends without waiting for time.
    for (int i = 0; i < 500 && clock.sleepers() > 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(clock.sleepers(), 0u) << op;
    clock.advance(5s);
    std::this_thread::sleep_for(10ms);
    // Two updates: the partial's and the operation's own. Advancing 5 s afterwards produces no
    // debounce commit.
    EXPECT_EQ(rec.all().size(), 2u) << op;
  }
}

TEST(PunctuationCommitLayer, DestroyingTheLayerEndsItsTimer) {
  platform::ManualClock clock;
  {
    // With a 100 s timeout, only cancellation from the destructor can end the sleep before the
    // scope closes.
    PunctuationCommitLayer layer(100.0, kMarks, true, clock);
    layer.processPartialText("pending");
    ASSERT_TRUE(clock.waitForSleep(1));
  }
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(PunctuationCommitLayer, RefusesNegativeOrNonFiniteTimeouts) {
  // NaN, the infinities, negative values and a huge finite 1e300 seconds are all refused. Zero is
  // accepted. These layers are built with no clock argument.
  for (double t : {-1.0, -0.001, std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
    EXPECT_THROW(PunctuationCommitLayer(t, kMarks, true), std::invalid_argument) << t;
  }
  EXPECT_NO_THROW(PunctuationCommitLayer(0.0, kMarks, true));
}

// The callback calls manualCommit on the layer from inside the partial's own callback. This must
// neither deadlock nor reorder updates: the partial's update arrives first and the manual commit's
// second.
TEST(PunctuationCommitLayer, CallbacksMayCallTheLayerAndArriveInOrder) {
  platform::ManualClock clock;
  PunctuationCommitLayer layer(1.0, kMarks, false, clock);
  std::vector<std::string> seen;
  layer.setUpdateCallback([&](const CommitLayerUpdate& u) {
    seen.push_back(u.totalText);
    if (u.ghostText == "commit me") layer.manualCommit();
  });
  layer.processPartialText("commit me");
  EXPECT_EQ(seen, (std::vector<std::string>{"commit me", "commit me"}));
  EXPECT_EQ(layer.committedText(), "commit me");
}

// Zero timeout, timeout commits off, default clock. Four threads make 200 calls each, and every
// "x. " commits all three bytes, so 4 × 200 × 3 = 2400 bytes must be committed with no call lost.
TEST(PunctuationCommitLayer, ConcurrentCallersKeepTheTextsWhole) {
  PunctuationCommitLayer layer(0.0, kMarks, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) layer.processPartialText("x. ");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(layer.committedText().size(), 800u * 3);
}

}  // namespace
}  // namespace sonavek
