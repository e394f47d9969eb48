/*
 * Tests the frame-based diarizer segment and the per-speaker store built on it. Segment times are
 * frame indices multiplied by a single-precision frame duration. Equality and ordering look only
 * at slot and frames, and absorb and the extend calls widen a segment without ever shrinking it.
 * DiarizerSpeaker keeps separate finalized and tentative lists, pops, snapshots and rolls back
 * across both, and must apply each modify call as one locked edit. The threaded test checks that
 * last rule by counting appends after concurrent edits.
 */
#include "Sonavek/Diarizer/Core/DiarizerSegment.hpp"
#include "Sonavek/Diarizer/Core/DiarizerSpeaker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace sonavek;

namespace {
// Frame duration is fixed at 0.08 s here, so every expected time below is a float product with
// 0.08f.
DiarizerSegment seg(int64_t slot, int64_t start, int64_t end, bool finalized = true, float activity = 1.0f) {
  return DiarizerSegment(slot, start, end, finalized, 0.08f, activity);
}
}  // namespace

TEST(DiarizerSegment, DerivedValuesInSinglePrecision) {
  const auto s = seg(2, 10, 15);
  EXPECT_EQ(s.length(), 5);
  // Times are compared against the float product, and the end time is shown to differ from the
  // literal 1.2f. Callers cannot expect decimal-exact times.
  EXPECT_EQ(s.duration(), 0.08f * 5.0f);
  EXPECT_EQ(s.startTime(), 0.08f * 10.0f);
  EXPECT_EQ(s.endTime(), 0.08f * 15.0f);
  EXPECT_NE(s.endTime(), 1.2f);
  EXPECT_EQ(s.speakerLabel(), "Speaker 2");
  EXPECT_EQ(s.frameDurationSeconds(), 0.08f);
  EXPECT_FALSE(seg(0, 1, 2).id() == seg(0, 1, 2).id());

  // Times are divided by the frame duration and start and end are not reordered, so an end before
  // the start leaves endFrame 3 below startFrame 10.
  const auto t = DiarizerSegment::fromTimes(1, 0.8f, 0.2f, false, 0.08f, 0.5f);
  EXPECT_EQ(t.startFrame, 10);
  EXPECT_EQ(t.endFrame, 3);
  EXPECT_FALSE(t.isFinalized);
  // With a zero frame duration, a positive start saturates to the largest int64_t and a zero end
  // gives 0.
  const auto z = DiarizerSegment::fromTimes(1, 0.5f, 0.0f, false, 0.0f, 0.5f);
  EXPECT_EQ(z.startFrame, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(z.endFrame, 0);
}

TEST(DiarizerSegment, EqualityOrderOverlapAndAbsorb) {
  // Equality ignores the finalized flag and the activity but not the speaker slot.
  EXPECT_EQ(seg(0, 1, 2, true, 0.1f), seg(0, 1, 2, false, 0.9f));
  EXPECT_FALSE(seg(0, 1, 2) == seg(1, 1, 2));
  // Sorting orders by start frame, then end frame, then slot. Hence (2,3,12) comes first and
  // (0,5,9) precedes (1,5,9).
  std::vector<DiarizerSegment> list = {seg(1, 5, 9), seg(0, 5, 9), seg(2, 3, 12), seg(3, 5, 7)};
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<DiarizerSegment>{seg(2, 3, 12), seg(3, 5, 7), seg(0, 5, 9), seg(1, 5, 9)}));
  EXPECT_TRUE(seg(0, 5, 7) <= seg(0, 5, 7));
  EXPECT_TRUE(seg(0, 5, 9) > seg(0, 5, 7));

  // Overlap includes touching ends: frames 10–15 and 15–20 overlap, but 10–15 and 16–20 do not.
  EXPECT_TRUE(seg(0, 10, 15).overlaps(seg(0, 15, 20)));
  EXPECT_TRUE(seg(0, 15, 20).overlaps(seg(0, 10, 15)));
  EXPECT_FALSE(seg(0, 10, 15).overlaps(seg(0, 16, 20)));

  auto a = seg(0, 10, 15, true, 1.0f);
  const auto id = a.id();
  // Absorbing takes the wider span and a length-weighted activity, (5×1.0 + 10×0.5) / 15 ≈ 0.6667.
  // It keeps its own id, slot and finalized flag.
  a.absorb(seg(1, 20, 30, false, 0.5f));
  EXPECT_EQ(a.startFrame, 10);
  EXPECT_EQ(a.endFrame, 30);
  EXPECT_NEAR(a.activity, 0.6667f, 1e-4f);
  EXPECT_TRUE(a.id() == id);
  EXPECT_EQ(a.speakerIndex, 0);
  EXPECT_TRUE(a.isFinalized);
  auto e = seg(0, 4, 4, true, 0.7f);
  // Two empty segments carry no weight, so the activity becomes 0 rather than a division by zero.
  e.absorb(seg(0, 4, 4, true, 0.3f));
  EXPECT_EQ(e.activity, 0.0f);

  auto g = seg(0, 10, 15);
  // Moves that would shrink the span are ignored; only the larger end and the smaller start take
  // effect.
  g.extendEnd(12);
  g.extendStart(11);
  EXPECT_EQ(g.startFrame, 10);
  EXPECT_EQ(g.endFrame, 15);
  g.extendEnd(18);
  g.extendStart(8);
  EXPECT_EQ(g.startFrame, 8);
  EXPECT_EQ(g.endFrame, 18);
}

TEST(DiarizerSpeaker, ListsCountsAndDurations) {
  DiarizerSpeaker s(platform::UUID::random(), 3);
  // Without a name the description falls back to "Speaker" plus the index, and clearing the name
  // restores it.
  EXPECT_EQ(s.description(), "Speaker 3");
  s.rename("Ana");
  EXPECT_EQ(s.description(), "Ana");
  s.rename(std::nullopt);
  EXPECT_EQ(s.description(), "Speaker 3");
  EXPECT_FALSE(s.hasSegments());
  EXPECT_FALSE(s.lastSegment().has_value());

  // append files each segment by its own finalized flag, while appendFinalized puts a segment in
  // the finalized list whatever its flag. That gives finalized frames 5 + 2 = 7 and tentative
  // frames 2.
  s.append(seg(3, 0, 5, true));
  s.append(seg(3, 10, 12, false));
  s.appendFinalized(seg(3, 6, 8, true));
  EXPECT_TRUE(s.hasSegments());
  EXPECT_EQ(s.finalizedSegmentCount(), 2);
  EXPECT_EQ(s.tentativeSegmentCount(), 1);
  EXPECT_EQ(s.segmentCount(), 3);
  EXPECT_EQ(s.numFinalizedSpeechFrames(), 7);
  EXPECT_EQ(s.numTentativeSpeechFrames(), 2);
  EXPECT_EQ(s.numSpeechFrames(), 9);
  EXPECT_EQ(s.finalizedSpeechDuration(), 0.08f * 5.0f + 0.08f * 2.0f);
  EXPECT_EQ(s.tentativeSpeechDuration(), 0.08f * 2.0f);
  EXPECT_EQ(s.speechDuration(), s.finalizedSpeechDuration() + s.tentativeSpeechDuration());
  EXPECT_EQ(*s.lastSegment(), seg(3, 10, 12));

  s.reassign(1);
  EXPECT_EQ(s.index(), 1);
  EXPECT_EQ(s.finalizedSegments()[0].speakerIndex, 3);  // segments keep their slot

  // finalize moves the tentative segment to the end of the finalized list but leaves its own
  // isFinalized flag false.
  s.finalize();
  const auto fin = s.finalizedSegments();
  ASSERT_EQ(fin.size(), 3u);
  EXPECT_EQ(fin[2], seg(3, 10, 12));
  EXPECT_FALSE(fin[2].isFinalized);
  EXPECT_EQ(s.tentativeSegmentCount(), 0);

  s.setTentativeSegments({seg(3, 20, 21, false)});
  s.clearTentative(true);
  EXPECT_EQ(s.tentativeSegmentCount(), 0);
  // reset drops all segments but keeps the index.
  s.reset();
  EXPECT_FALSE(s.hasSegments());
  EXPECT_EQ(s.index(), 1);
}

TEST(DiarizerSpeaker, PopsInTheirOrder) {
  DiarizerSpeaker s(platform::UUID::random(), 0, "A");
  s.appendFinalized(seg(0, 0, 1));
  EXPECT_EQ(*s.popLast(), seg(0, 0, 1));
  EXPECT_FALSE(s.popLast().has_value());

  s.appendFinalized(seg(0, 0, 1));
  s.appendTentative(seg(0, 2, 3, false));
  // popLast(false) took the tentative segment and popLast(true) the finalized one.
  EXPECT_EQ(*s.popLast(false), seg(0, 2, 3));
  EXPECT_FALSE(s.popLastTentative().has_value());
  EXPECT_EQ(*s.popLast(true), seg(0, 0, 1));
  EXPECT_FALSE(s.popLastFinalized().has_value());

  s.appendFinalized(seg(0, 0, 1));
  s.appendTentative(seg(0, 2, 3, false));
  int calls = 0;
  // The predicate sees the tentative segment first. Refusing it pops nothing, and a throwing
  // predicate propagates with both segments left in place.
  EXPECT_FALSE(s.popLastIf([&](const DiarizerSegment& c) {
                  ++calls;
                  EXPECT_EQ(c, seg(0, 2, 3));
                  return false;
                }).has_value());
  EXPECT_THROW(s.popLastIf([](const DiarizerSegment&) -> bool { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(s.segmentCount(), 2);
  EXPECT_EQ(*s.popLastIf([](const DiarizerSegment&) { return true; }), seg(0, 2, 3));
  EXPECT_EQ(*s.popLastIf([](const DiarizerSegment& c) { return c.isFinalized; }), seg(0, 0, 1));
  EXPECT_FALSE(s.popLastIf([&](const DiarizerSegment&) {
                  ++calls;
                  return true;
                }).has_value());
  EXPECT_EQ(calls, 1);  // never called without a candidate
}

TEST(DiarizerSpeaker, SnapshotsAndRollback) {
  auto id = platform::UUID::random();
  // The snapshot carries the name, index and both segment lists.
  DiarizerSpeaker s(id, 2, "Bo");
  s.appendFinalized(seg(2, 1, 4));
  s.appendTentative(seg(2, 5, 6, false));
  const auto snap = s.takeSnapshot();
  EXPECT_EQ(snap.name, "Bo");
  EXPECT_EQ(snap.index, 2);

  // A speaker rebuilt from a snapshot gets a new id, not the original's.
  const DiarizerSpeaker copy(snap);
  EXPECT_FALSE(copy.id() == id);
  EXPECT_EQ(copy.name(), "Bo");
  EXPECT_EQ(copy.index(), 2);
  EXPECT_EQ(copy.finalizedSegments(), snap.finalizedSegments);
  EXPECT_EQ(copy.tentativeSegments(), snap.tentativeSegments);

  s.rename("Cy");
  s.reassign(0);
  s.reset();
  // With true the current name "Cy" survived the rollback, while the index and segments came from
  // the snapshot. With false the snapshot's empty name replaced it. The id stayed the same through
  // both rollbacks.
  s.rollback(snap, true);
  EXPECT_EQ(s.name(), "Cy");
  EXPECT_EQ(s.index(), 2);
  EXPECT_EQ(s.segmentCount(), 2);
  s.rollback(DiarizerSpeaker::Snapshot{std::nullopt, 1, {}, {}}, false);
  EXPECT_FALSE(s.name().has_value());
  EXPECT_EQ(s.index(), 1);
  EXPECT_FALSE(s.hasSegments());
  EXPECT_TRUE(s.id() == id);
}

TEST(DiarizerSpeaker, ModifyIsOneStepSoConcurrentChangesAreKept) {
  // Many threads each append through a modify while others rename: with the
  // edit and its write-back in one locked step no append is lost.
  DiarizerSpeaker s(platform::UUID::random(), 0);
  // Even-numbered threads append finalized segments; odd-numbered ones append tentative segments
  // and rename. Each list should end with 2 × 500 = 1000 entries.
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (t % 2 == 0) {
          s.modifyFinalizedSegments([&](std::vector<DiarizerSegment>& list) { list.push_back(seg(0, i, i + 1)); });
        } else {
          s.modifyTentativeSegments([&](std::vector<DiarizerSegment>& list) { list.push_back(seg(0, i, i + 1, false)); });
          s.rename("T" + std::to_string(i));
          (void)s.name();
          (void)s.index();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.finalizedSegmentCount(), kThreads / 2 * kEach);
  EXPECT_EQ(s.tentativeSegmentCount(), kThreads / 2 * kEach);
}
