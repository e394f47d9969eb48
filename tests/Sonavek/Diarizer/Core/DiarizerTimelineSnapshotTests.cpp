/*
 * Tests how a DiarizerTimeline captures its state with takeSnapshot and restores it through
 * rollback, the snapshot-taking constructors, the reset calls and rebuild from whole prediction
 * lists. Predictions are passed frame by frame with the slots interleaved, so for two slots the
 * values at 2f and 2f+1 belong to frame f, and a segment's end frame is exclusive. Most tests
 * start from snapshotFixture. They then check that frame counts, prediction lists, speaker
 * segments and per-slot run states match the snapshot, so the next chunk continues an open run
 * exactly as it would have. Refused input must throw DiarizerTimelineError and leave the timeline
 * unchanged.
 */
#include "Sonavek/Diarizer/Core/DiarizerTimeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace sonavek;

namespace {

// Builds an expected segment with the 0.08 frame duration that every config here uses and an
// activity argument of 0.
DiarizerSegment snapSeg(int64_t slot, int64_t start, int64_t end, bool finalized) {
  return DiarizerSegment(slot, start, end, finalized, 0.08f, 0);
}

// Two slots: slot 0 speaks in frames 0-1 and again from frame 3 (open),
// slot 1 is silent.
std::unique_ptr<DiarizerTimeline> snapshotFixture() {
  auto timeline = std::make_unique<DiarizerTimeline>(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
  // Four finalized frames (0.9,0.1), (0.9,0.1), (0.1,0.1), (0.9,0.1) close slot 0's run as 0-2 and
  // open a new one at frame 3. The single tentative frame (0.9,0.1) keeps it open, so a snapshot
  // taken now holds 4 finalized frames and 1 tentative frame.
  timeline->addPredictions({0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.9f, 0.1f}, {0.9f, 0.1f});
  // Slot 0 already has a speaker made by its segments, so this names that speaker "Ana" in place.
  timeline->upsertSpeaker("Ana", 0);
  return timeline;
}

}  // namespace

TEST(DiarizerTimelineSnapshot, RollbackRestoresStateAndKeepsSpeakerObjects) {
  // Runs once with rollback's second argument false and once true. True keeps the current names
  // and any speakers added after the snapshot; false drops both.
  for (bool keeping : {false, true}) {
    auto timeline = snapshotFixture();
    const auto snapshot = timeline->takeSnapshot();
    const auto ana = timeline->speakers().at(0);
    EXPECT_EQ(snapshot.numFinalizedFrames(), 4);
    EXPECT_EQ(snapshot.speakers().at(0).name, "Ana");

    // After the snapshot: slot 1 starts speaking (a new speaker), Ana is renamed.
    timeline->addPredictions({0.9f, 0.9f, 0.1f, 0.9f}, {0.1f, 0.9f});
    // Frame 6 (0.1,0.1) closes slot 1's run from frame 4, so the late speaker has a finalized
    // segment that rollback either keeps or drops.
    timeline->addPredictions({0.1f, 0.1f}, {});
    ana->rename("Renamed");
    const auto late = timeline->speakers().at(1);
    ASSERT_TRUE(late->hasSegments());

    // Rollback writes counts, predictions and segments back onto the existing speaker objects,
    // which the pointer comparisons below check.
    timeline->rollback(snapshot, keeping);
    EXPECT_EQ(timeline->numFinalizedFrames(), 4);
    // The snapshot's one tentative frame comes back, although the last add left none.
    EXPECT_EQ(timeline->numTentativeFrames(), 1);
    EXPECT_EQ(timeline->finalizedPredictions(), snapshot.finalizedPredictions());
    EXPECT_EQ(timeline->tentativePredictions(), snapshot.tentativePredictions());
    EXPECT_EQ(timeline->speakers().at(0), ana);  // the same object
    EXPECT_EQ(ana->finalizedSegments(), snapshot.speakers().at(0).finalizedSegments);
    EXPECT_EQ(ana->tentativeSegments(), snapshot.speakers().at(0).tentativeSegments);
    EXPECT_EQ(ana->name(), keeping ? "Renamed" : "Ana");
    if (keeping) {
      ASSERT_EQ(timeline->speakers().count(1), 1u);
      EXPECT_EQ(timeline->speakers().at(1), late);
      EXPECT_TRUE(late->hasSegments());
    } else {
      EXPECT_EQ(timeline->speakers().count(1), 0u);
    }

    // The slot states came back too: the next chunk continues Ana's open run
    // from frame 3 exactly as it would have right after the snapshot.
    const auto update = timeline->addPredictions({0.9f, 0.1f, 0.2f, 0.1f}, {});
    // Frame 4 (0.9) extends the restored open run and frame 5 (0.2) ends it, so the segment is
    // 3-5.
    ASSERT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_EQ(update.finalizedSegments[0], snapSeg(0, 3, 5, true));
  }
}

TEST(DiarizerTimelineSnapshot, RemovedSpeakerIsNotBroughtBack) {
  for (bool keeping : {false, true}) {
    auto timeline = snapshotFixture();
    const auto snapshot = timeline->takeSnapshot();
    timeline->removeSpeaker(0, false);
    // Neither rollback mode brings back a speaker removed after the snapshot, even though the
    // snapshot still records it.
    timeline->rollback(snapshot, keeping);
    EXPECT_TRUE(timeline->speakers().empty());
  }
}

TEST(DiarizerTimelineSnapshot, SnapshotIsDetached) {
  auto timeline = snapshotFixture();
  const auto snapshot = timeline->takeSnapshot();
  // Clearing the live speaker and adding a frame must not reach the snapshot's copies.
  timeline->speakers().at(0)->reset();
  timeline->addPredictions({0.1f, 0.1f}, {});
  EXPECT_EQ(snapshot.speakers().at(0).finalizedSegments, std::vector<DiarizerSegment>{snapSeg(0, 0, 2, true)});
  // 8 values: 4 finalized frames times 2 slots.
  EXPECT_EQ(snapshot.finalizedPredictions().size(), 8u);
  EXPECT_EQ(snapshot.numFinalizedFrames(), 4);
}

TEST(DiarizerTimelineSnapshot, InitialisersFromSnapshots) {
  auto timeline = snapshotFixture();
  const auto snapshot = timeline->takeSnapshot();
  const auto original = timeline->speakers().at(0);

  auto off = DiarizerTimelineConfig::defaultConfig(2, 0.08f);
  off.storeSegments = false;
  // With segment storage off, the constructor restores predictions and frame counts but makes no
  // speakers.
  const DiarizerTimeline bare(snapshot, off);
  EXPECT_TRUE(bare.speakers().empty());
  EXPECT_EQ(bare.finalizedPredictions(), snapshot.finalizedPredictions());
  EXPECT_EQ(bare.numFinalizedFrames(), 4);
  // numFrames counts finalized plus tentative frames: 4 + 1.
  EXPECT_EQ(bare.numFrames(), 5);

  // ConfiguredSnapshot pairs a config with a snapshot; the constructor builds new speaker objects
  // from the snapshot's speaker records.
  DiarizerTimeline copy(DiarizerTimeline::ConfiguredSnapshot{DiarizerTimelineConfig::defaultConfig(2, 0.08f), snapshot});
  const auto speaker = copy.speakers().at(0);
  EXPECT_NE(speaker, original);
  // The copied speaker gets a new id, while its name and segments come from the record.
  EXPECT_FALSE(speaker->id() == original->id());
  EXPECT_EQ(speaker->name(), "Ana");
  EXPECT_EQ(speaker->finalizedSegments(), original->finalizedSegments());
  EXPECT_EQ(speaker->tentativeSegments(), original->tentativeSegments());
  // Independent of the source, and continuing from the snapshot's slot states.
  original->rename("Other");
  EXPECT_EQ(speaker->name(), "Ana");
  // The slot state is copied too: frames 4 (0.9) and 5 (0.2) close Ana's run as 3-5, the same
  // result a rollback gives.
  const auto update = copy.addPredictions({0.9f, 0.1f, 0.2f, 0.1f}, {});
  EXPECT_EQ(update.finalizedSegments, std::vector<DiarizerSegment>{snapSeg(0, 3, 5, true)});
}

TEST(DiarizerTimelineSnapshot, SnapshotOfAnotherSlotCountStaysInBounds) {
  // A one-slot snapshot restored into three slots: the missing slot states
  // start empty; a three-slot snapshot into one slot keeps the first.
  DiarizerTimeline one(DiarizerTimelineConfig::defaultConfig(1, 0.08f));
  // One slot: frame 0 is off, and frames 1 and 2 open a run that stays open.
  one.addPredictions({0.1f, 0.9f, 0.9f}, {});
  const auto small = one.takeSnapshot();
  // A one-slot snapshot goes into three slots; frame numbering continues at 3.
  DiarizerTimeline three(small, DiarizerTimelineConfig::defaultConfig(3, 0.08f));
  // Frame 3 is (0.1,0.9,0.9) and frame 4 is all 0.1. Slot 0's restored run closes as 1-3, while
  // slots 1 and 2 start from empty states and run 3-4.
  const auto update = three.addPredictions({0.1f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f}, {});
  EXPECT_EQ(update.finalizedSegments,
            (std::vector<DiarizerSegment>{snapSeg(0, 1, 3, true), snapSeg(1, 3, 4, true), snapSeg(2, 3, 4, true)}));
  // Frame 100 lies far past any stored frame, so the lookup gives NaN.
  EXPECT_TRUE(std::isnan(three.probability(2, 100)));

  DiarizerTimeline wide(DiarizerTimelineConfig::defaultConfig(3, 0.08f));
  wide.addPredictions({0.9f, 0.9f, 0.9f}, {});
  const auto big = wide.takeSnapshot();
  // The one-slot timeline now takes a three-slot snapshot holding one finalized frame of three
  // values.
  one.rollback(big, false);
  EXPECT_EQ(one.numFinalizedFrames(), 1);
  // The stored list keeps the snapshot's 3 values, even though there is only one slot.
  EXPECT_EQ(one.finalizedPredictions().size(), 3u);
  // Frame 1 (0.1) closes the run kept in the first slot state, so the segment is 0-1.
  const auto next = one.addPredictions({0.1f}, {});
  EXPECT_EQ(next.finalizedSegments, std::vector<DiarizerSegment>{snapSeg(0, 0, 1, true)});
  for (int64_t frame = -2; frame < 4; ++frame) (void)one.probability(0, frame);  // never past the list
}

TEST(DiarizerTimelineSnapshot, Resets) {
  auto timeline = snapshotFixture();
  // Frame 4 (0.1,0.9) closes Ana's run as 3-4 and opens slot 1's, which makes an unnamed second
  // speaker.
  timeline->addPredictions({0.1f, 0.9f}, {0.1f, 0.9f});
  ASSERT_EQ(timeline->speakers().size(), 2u);
  const auto named = timeline->speakers().at(0);
  // Keeps only the speakers the predicate accepts, here those with a name. It clears their
  // segments and drops the other speakers along with all frames.
  timeline->resetKeepingSpeakersWhere([](const std::shared_ptr<DiarizerSpeaker>& s) { return s->name().has_value(); });
  EXPECT_EQ(timeline->numFrames(), 0);
  EXPECT_TRUE(timeline->finalizedPredictions().empty());
  ASSERT_EQ(timeline->speakers().size(), 1u);
  EXPECT_EQ(timeline->speakers().at(0), named);
  EXPECT_FALSE(named->hasSegments());
  EXPECT_EQ(named->name(), "Ana");
  EXPECT_FALSE(timeline->hasSegments());
  // After a reset frames count from 0 and the old open run is gone.
  const auto update = timeline->addPredictions({0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f}, {});
  // The frames are (0.1,0.1), (0.9,0.1), (0.1,0.1), so slot 0 runs 1-2; slot 1 stays silent and
  // gets no speaker.
  EXPECT_EQ(update.finalizedSegments, std::vector<DiarizerSegment>{snapSeg(0, 1, 2, true)});
  // Only one segment, because Ana's segments from before the reset were cleared.
  EXPECT_EQ(named->finalizedSegmentCount(), 1);

  auto keepAll = snapshotFixture();
  keepAll->addPredictions({0.1f, 0.9f}, {});
  // reset(true) keeps every speaker object but empties each one; reset(false) below drops them.
  keepAll->reset(true);
  EXPECT_EQ(keepAll->speakers().size(), 2u);
  for (const auto& [slot, speaker] : keepAll->speakers()) EXPECT_FALSE(speaker->hasSegments()) << slot;
  EXPECT_EQ(keepAll->numFrames(), 0);

  auto keepNone = snapshotFixture();
  keepNone->reset(false);
  EXPECT_TRUE(keepNone->speakers().empty());
  EXPECT_EQ(keepNone->numFinalizedFrames(), 0);
  EXPECT_EQ(keepNone->numTentativeFrames(), 0);
}

TEST(DiarizerTimelineSnapshot, RebuildFromWholeLists) {
  DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(1, 0.08f));
  timeline.addPredictions({0.9f, 0.9f, 0.1f}, {0.9f});
  // The old three frames are discarded. The new list is off, on, on, off, so the only segment is
  // 1-3 and the chunk result starts at frame 0.
  const auto update = timeline.rebuild({0.1f, 0.9f, 0.9f, 0.2f}, {}, false, false);
  EXPECT_EQ(update.finalizedSegments, std::vector<DiarizerSegment>{snapSeg(0, 1, 3, true)});
  EXPECT_TRUE(update.tentativeSegments.empty());
  EXPECT_EQ(update.chunkResult.startFrame(), 0);
  EXPECT_EQ(update.chunkResult.finalizedFrameCount(), 4);
  EXPECT_EQ(timeline.numFinalizedFrames(), 4);
  EXPECT_EQ(timeline.speakers().at(0)->finalizedSegments(), update.finalizedSegments);

  // With the last argument true, the tentative frames are folded into the finalized ones as
  // finalize() does. Segment 1-4 is reported as tentative, then stored in the speaker's finalized
  // list still flagged unfinalized, and the frame count becomes 2 + 2 = 4.
  const auto complete = timeline.rebuild({0.1f, 0.9f}, {0.9f, 0.9f}, true, true);
  EXPECT_EQ(complete.tentativeSegments, std::vector<DiarizerSegment>{snapSeg(0, 1, 4, false)});
  const auto fin = timeline.speakers().at(0)->finalizedSegments();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0], snapSeg(0, 1, 4, false));
  EXPECT_FALSE(fin[0].isFinalized);
  EXPECT_EQ(timeline.speakers().at(0)->tentativeSegmentCount(), 0);
  EXPECT_EQ(timeline.numTentativeFrames(), 0);
  EXPECT_EQ(timeline.numFinalizedFrames(), 4);

  // A refused rebuild keeps everything.
  DiarizerTimeline two(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
  two.addPredictions({0.9f, 0.1f, 0.1f, 0.1f}, {});
  const auto before = two.speakers().at(0)->finalizedSegments();
  try {
    // Three values cannot be split over two slots; the error reports the length and the slot
    // count, and nothing changes.
    two.rebuild({0.1f, 0.2f, 0.3f}, {}, false, true);
    ADD_FAILURE() << "no error";
  } catch (const DiarizerTimelineError& e) {
    EXPECT_EQ(e.errorCase(), DiarizerTimelineError::Case::misalignedFinalizedPredictions);
    EXPECT_EQ(e.length(), 3);
    EXPECT_EQ(e.numSpeakers(), 2);
  }
  EXPECT_EQ(two.speakers().at(0)->finalizedSegments(), before);
  EXPECT_EQ(two.finalizedPredictions(), (std::vector<float>{0.9f, 0.1f, 0.1f, 0.1f}));

  // Keeping speakers: same objects, segments rebuilt.
  two.upsertSpeaker("Ana", 0);
  const auto ana = two.speakers().at(0);
  // The third argument true keeps the speaker objects. Ana stays in slot 0 with no segments
  // because slot 0 is never on, and slot 1 gets 1-2 from its 0.9 at frame 1.
  two.rebuild({0.1f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f}, {}, true, false);
  EXPECT_EQ(two.speakers().at(0), ana);
  EXPECT_FALSE(ana->hasSegments());
  EXPECT_EQ(two.speakers().at(1)->finalizedSegments(), std::vector<DiarizerSegment>{snapSeg(1, 1, 2, true)});

  // Rebuild trims to the storage limit.
  auto bounded = DiarizerTimelineConfig::defaultConfig(1, 0.08f);
  bounded.maxStoredFrames = 2;
  DiarizerTimeline small(bounded);
  // maxStoredFrames 2 keeps only the newest two finalized frames, 0.2 and 0.3.
  small.rebuild({0.1f, 0.2f, 0.3f}, {0.4f}, false, false);
  EXPECT_EQ(small.finalizedPredictions(), (std::vector<float>{0.2f, 0.3f}));
  // Folding in the tentative 0.4 makes it the newest frame, so 0.3 and 0.4 remain.
  small.rebuild({0.1f, 0.2f, 0.3f}, {0.4f}, false, true);
  EXPECT_EQ(small.finalizedPredictions(), (std::vector<float>{0.3f, 0.4f}));
}

TEST(DiarizerTimelineSnapshot, PredictionListInitialisers) {
  // Builds a timeline straight from a finalized list, with the same result as one add: 4 frames
  // and segment 1-3.
  const DiarizerTimeline all({0.1f, 0.9f, 0.9f, 0.2f}, DiarizerTimelineConfig::defaultConfig(1, 0.08f), true);
  EXPECT_EQ(all.numFinalizedFrames(), 4);
  EXPECT_EQ(all.speakers().at(0)->finalizedSegments(), std::vector<DiarizerSegment>{snapSeg(0, 1, 3, true)});

  // With a tentative list, the open run from frame 1 shows as tentative 1-4, and both tentative
  // frames stay tentative.
  const DiarizerTimeline both({0.1f, 0.9f}, {0.9f, 0.9f}, DiarizerTimelineConfig::defaultConfig(1, 0.08f), false);
  EXPECT_EQ(both.numFinalizedFrames(), 2);
  EXPECT_EQ(both.numTentativeFrames(), 2);
  EXPECT_EQ(both.speakers().at(0)->tentativeSegments(), std::vector<DiarizerSegment>{snapSeg(0, 1, 4, false)});

  // Lists that don't split evenly over two slots make the constructor throw.
  EXPECT_THROW(DiarizerTimeline({0.1f, 0.2f, 0.3f}, DiarizerTimelineConfig::defaultConfig(2, 0.08f), true),
               DiarizerTimelineError);
  EXPECT_THROW(DiarizerTimeline({0.1f, 0.2f}, {0.3f}, DiarizerTimelineConfig::defaultConfig(2, 0.08f), true),
               DiarizerTimelineError);
}

TEST(DiarizerTimelineSnapshot, NoSlotsRefusesPredictionsAndCountsZero) {
  // Zero and negative slot counts both act as having no slots.
  for (int64_t slots : {0, -1}) {
    auto config = DiarizerTimelineConfig::defaultConfig(1, 0.08f);
    config.numSpeakers = slots;
    DiarizerTimeline timeline(config);
    try {
      // Even an empty list is refused, and the error carries the configured slot count as given.
      timeline.addPredictions({}, {});
      ADD_FAILURE() << "no error";
    } catch (const DiarizerTimelineError& e) {
      EXPECT_EQ(e.errorCase(), DiarizerTimelineError::Case::misalignedFinalizedPredictions);
      EXPECT_EQ(e.numSpeakers(), slots);
    }
    EXPECT_THROW(timeline.addPredictions({0.5f}, {}), DiarizerTimelineError);
    EXPECT_THROW(timeline.addChunk(DiarizerChunkResult(0, {}, 0, {}, 0)), DiarizerTimelineError);
    EXPECT_THROW(timeline.rebuild({}, {}, false, true), DiarizerTimelineError);
    EXPECT_THROW(DiarizerTimeline({}, config, true), DiarizerTimelineError);
    EXPECT_EQ(timeline.numFrames(), 0);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    // Duration, counts and lookups all read as empty, and the finalize and reset calls below must
    // not throw.
    EXPECT_EQ(timeline.duration(), 0.0f);
    EXPECT_TRUE(std::isnan(timeline.probability(0, 0)));
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, 0)));
    timeline.finalize();
    timeline.reset(true);
    // A snapshot from a timeline with slots restores without reading past
    // the (empty) slot-state list.
    DiarizerTimeline source(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
    // The source has one finalized frame and one tentative frame over two slots.
    source.addPredictions({0.9f, 0.9f}, {0.9f, 0.1f});
    timeline.rollback(source.takeSnapshot(), false);
    const DiarizerTimeline restored(source.takeSnapshot(), config);
    // With no slots, the tentative frame counts as none, while the finalized count of 1 comes from
    // the snapshot.
    EXPECT_EQ(restored.numTentativeFrames(), 0);
    EXPECT_EQ(restored.numFinalizedFrames(), 1);
    timeline.finalize();
    // finalize adds no frames, because the tentative count is zero.
    EXPECT_EQ(timeline.numFinalizedFrames(), 1);
  }
}
