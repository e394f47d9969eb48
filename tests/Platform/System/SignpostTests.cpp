/*
 * Tests that Signposter intervals reach the globally installed sink as begin and end marks, and
 * that each interval ends exactly once however its scope is left. It also tests how
 * RecordingSignpostSink decides whether a sequence of marks is properly closed.
 */
#include "Platform/System/Signpost.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

using namespace platform::system;

namespace {

// Installs a recording sink for one test and restores what was there.
struct RecordedSignposts {
  // setSink returns the sink it replaced. Keeping it lets the destructor restore it, so later
  // tests find the global sink as it was.
  RecordedSignposts() : sink(std::make_shared<RecordingSignpostSink>()) { previous = Signposter::setSink(sink); }
  ~RecordedSignposts() { Signposter::setSink(previous); }
  std::shared_ptr<RecordingSignpostSink> sink;
  std::shared_ptr<SignpostSink> previous;
};

}  // namespace

TEST(Signposter, WithoutASinkIntervalsAreDropped) {
  const auto previous = Signposter::setSink(nullptr);
  const Signposter signposter("com.test", std::string(Signposter::pointsOfInterest));
  { auto interval = signposter.beginInterval("Quiet", signposter.makeExclusiveID()); }
  // A sink installed afterwards saw nothing of it.
  RecordedSignposts recorded;
  // An interval begun while no sink was installed leaves nothing for a sink installed later.
  EXPECT_TRUE(recorded.sink->marks().empty());
  Signposter::setSink(previous);
}

TEST(Signposter, IntervalsEndOnceWhateverTheWayOut) {
  RecordedSignposts recorded;
  const Signposter signposter("com.test", std::string(Signposter::pointsOfInterest));
  const SignpostID a = signposter.makeExclusiveID();
  const SignpostID b = signposter.makeExclusiveID();
  // The two calls return distinct IDs.
  EXPECT_NE(a, b);
  {
    auto interval = signposter.beginInterval("Scoped", a);
  }
  try {
    auto interval = signposter.beginInterval("Thrown", b);
    throw std::runtime_error("model failed");
  } catch (const std::runtime_error&) {
  }
  {
    auto interval = signposter.beginInterval("Explicit", signposter.makeExclusiveID());
    interval.end();
    // A second end() adds no mark, and the interval moved from it does not end again either.
    interval.end();
    auto moved = std::move(interval);  // already ended: nothing more
  }
  {
    auto first = signposter.beginInterval("Moved", signposter.makeExclusiveID());
    // Moving into the optional hands the pending end over to it, so the end mark is emitted once,
    // when the optional is destroyed.
    std::optional<Signposter::Interval> holder(std::move(first));
  }
  const auto marks = recorded.sink->marks();
  // Four intervals give eight marks, each begin followed at once by its end. marks[3] is therefore
  // the end of "Thrown", emitted while the exception unwound its scope.
  ASSERT_EQ(marks.size(), 8u);
  EXPECT_TRUE(marks[0].begin);
  EXPECT_EQ(marks[0].subsystem, "com.test");
  EXPECT_EQ(marks[0].category, "PointsOfInterest");
  EXPECT_EQ(marks[0].name, "Scoped");
  EXPECT_EQ(marks[0].id, a);
  EXPECT_FALSE(marks[1].begin);
  EXPECT_EQ(marks[3].name, "Thrown");
  EXPECT_FALSE(marks[3].begin);
  EXPECT_EQ(recorded.sink->beganCount("Explicit"), 1u);
  EXPECT_TRUE(recorded.sink->allIntervalsClosed());
}

TEST(RecordingSignpostSink, FindsOpenAndUnmatchedIntervals) {
  const std::string s = "com.test";
  const std::string c = "PointsOfInterest";
  struct Case {
    const char* what;
    std::vector<RecordingSignpostSink::Mark> marks;
    bool closed;
  };
  // A sequence counts as closed only when each end matches an earlier open begin by name and id,
  // no end is repeated, and nothing is left open.
  const std::vector<Case> cases = {
      {"none", {}, true},
      {"nested", {{true, s, c, "A", {1}}, {true, s, c, "B", {2}}, {false, s, c, "B", {2}}, {false, s, c, "A", {1}}},
       true},
      {"left open", {{true, s, c, "A", {1}}}, false},
      {"end without begin", {{false, s, c, "A", {1}}}, false},
      {"end before begin", {{false, s, c, "A", {1}}, {true, s, c, "A", {1}}}, false},
      {"other id", {{true, s, c, "A", {1}}, {false, s, c, "A", {2}}}, false},
      {"other name", {{true, s, c, "A", {1}}, {false, s, c, "B", {1}}}, false},
      {"ended twice", {{true, s, c, "A", {1}}, {false, s, c, "A", {1}}, {false, s, c, "A", {1}}}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    RecordingSignpostSink sink;
    for (const auto& m : k.marks) {
      if (m.begin) {
        sink.beginInterval(m.subsystem, m.category, m.name, m.id);
      } else {
        sink.endInterval(m.subsystem, m.category, m.name, m.id);
      }
    }
    EXPECT_EQ(sink.allIntervalsClosed(), k.closed);
  }
}
