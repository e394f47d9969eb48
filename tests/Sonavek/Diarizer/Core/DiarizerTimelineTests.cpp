/*
 * Tests how a DiarizerTimeline turns per-frame speaker probabilities into segments, and the
 * bookkeeping around them: speaker creation, refused input, storage trimming, finalize, upsert and
 * removal. SegmentRulesTable feeds each TimelineCase's steps through addPredictions one chunk at a
 * time. It compares the emitted finalized and tentative segments with ExpectedSegment lists using
 * expectSegments. Values are frame-major with slots interleaved, and a segment's end frame is
 * exclusive. A segment that later frames could still change comes back as tentative, and the next
 * chunk replaces it.
 */
#include "Sonavek/Diarizer/Core/DiarizerTimeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace sonavek;

namespace {

// NaN marks both a missing probability in the input and an activity that expectSegments does not
// check.
const float kTimelineNaN = std::numeric_limits<float>::quiet_NaN();

struct ExpectedSegment {
  int64_t slot, start, end;
  float activity;  // NaN: not checked
};

// One addPredictions call and the segments it must emit.
struct TimelineStep {
  std::vector<float> finalized;
  std::vector<float> tentative;
  std::vector<ExpectedSegment> wantFinalized;
  std::vector<ExpectedSegment> wantTentative;
};

struct TimelineCase {
  std::string name;
  int64_t slots;
  // An optional config change applied before the timeline is built; null leaves the defaults.
  std::function<void(DiarizerTimelineConfig&)> tune;
  std::vector<TimelineStep> steps;
};

void expectSegments(const std::vector<DiarizerSegment>& got, const std::vector<ExpectedSegment>& want,
                    bool finalized, const std::string& where) {
  // ASSERT only returns from this helper, so the calling test goes on to its next check.
  ASSERT_EQ(got.size(), want.size()) << where;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].speakerIndex, want[i].slot) << where << " #" << i;
    EXPECT_EQ(got[i].startFrame, want[i].start) << where << " #" << i;
    EXPECT_EQ(got[i].endFrame, want[i].end) << where << " #" << i;
    // Every segment in a list must carry the finalized flag that the list is checked for.
    EXPECT_EQ(got[i].isFinalized, finalized) << where << " #" << i;
    if (!std::isnan(want[i].activity)) {
      EXPECT_NEAR(got[i].activity, want[i].activity, 1e-5f) << where << " #" << i;
    }
  }
}

// A short alias so that NaN inputs line up in the table.
const float N_ = kTimelineNaN;

}  // namespace

TEST(DiarizerTimeline, SegmentRulesTable) {
  using C = DiarizerTimelineConfig;
  // Under the defaults, a run starts on a value above the onset threshold and goes on while values
  // are not below the offset threshold, so 0.5 neither starts nor ends one. Activity is the mean
  // of the run's on frames: 0.7 for 0.9 and 0.5, and 2.3/3 for 0.9, 0.7, 0.7; the logits type
  // gives log(0.9/0.1) for two 0.9 frames. A gap of at most minFramesOff off frames is bridged,
  // and NaN ends a run without starting one.
  const std::vector<TimelineCase> cases = {
      {"plain run", 1, nullptr, {{{0.1f, 0.9f, 0.9f, 0.2f}, {}, {{0, 1, 3, 0.9f}}, {}}}},
      {"thresholds at their equal values", 1, nullptr,
       {{{0.5f, 0.9f, 0.5f, 0.4f, 0.5f}, {}, {{0, 1, 3, 0.7f}}, {}}}},
      {"strict onset, inclusive offset with other values", 1,
       [](C& c) {
         // Onset 0.6 is strict, so 0.6 doesn't start a run and 0.61 does. Offset 0.3 is inclusive,
         // so 0.3 continues the run and 0.29 ends it, giving 1-3.
         c.onsetThreshold = 0.6f;
         c.offsetThreshold = 0.3f;
       },
       {{{0.6f, 0.61f, 0.3f, 0.29f, 0.6f}, {}, {{0, 1, 3, N_}}, {}}}},
      {"bridged gap", 1, [](C& c) { c.minFramesOff = 2; },
       {{{0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f}, {}, {{0, 0, 3, 0.9f}}, {}}}},
      {"bridged gap given as tentative", 1, [](C& c) { c.minFramesOff = 2; },
       {{{}, {0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f}, {}, {{0, 0, 3, 0.9f}}}}},
      {"gap beyond the bridge splits", 1, [](C& c) { c.minFramesOff = 1; },
       {{{0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f}, {}, {{0, 0, 1, 0.9f}, {0, 3, 4, 0.9f}}, {}}}},
      {"padding and minimum length, held past the horizon", 1,
       [](C& c) {
         // The one-frame run at frame 1 is shorter than minFramesOn and is dropped. The run at
         // frames 4-5 is padded by one frame on each side to 3-7 and reported as tentative until
         // the next chunk's off frames let it be finalized.
         c.onsetPadFrames = 1;
         c.offsetPadFrames = 1;
         c.minFramesOn = 2;
       },
       {{{0.1f, 0.9f, 0.1f, 0.1f, 0.9f, 0.9f, 0.1f, 0.1f}, {}, {}, {{0, 3, 7, 0.9f}}},
        {{0.1f, 0.1f, 0.1f, 0.1f}, {}, {{0, 3, 7, 0.9f}}, {}}}},
      {"horizon holds a segment for one chunk", 1, [](C& c) { c.minFramesOff = 1; },
       {{{0.9f, 0.1f}, {}, {}, {{0, 0, 1, 0.9f}}}, {{0.1f}, {}, {{0, 0, 1, 0.9f}}, {}}}},
      {"dropped run brings back the held segment", 1,
       [](C& c) {
         // Frames 0-1 form a run, and frame 3 is a one-frame run one off frame later. Bridging
         // would join them, but the second run is too short, so only 0-2 is kept, with activity
         // from its own frames.
         c.minFramesOn = 2;
         c.minFramesOff = 2;
       },
       {{{0.9f, 0.9f, 0.1f, 0.7f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {}, {{0, 0, 2, 0.9f}}, {}}}},
      {"trailing tentative then finalized", 1, nullptr,
       {{{0.1f, 0.9f}, {0.9f, 0.9f}, {}, {{0, 1, 4, 0.9f}}}, {{0.9f, 0.2f}, {}, {{0, 1, 3, 0.9f}}, {}}}},
      {"trailing tentative too short is not shown", 1, [](C& c) { c.minFramesOn = 3; },
       {{{0.1f, 0.9f}, {0.9f}, {}, {}}, {{0.9f, 0.9f, 0.1f}, {}, {{0, 1, 4, 0.9f}}, {}}}},
      {"trailing tentative with offset padding", 1, [](C& c) { c.offsetPadFrames = 2; },
       {{{0.9f}, {0.9f}, {}, {{0, 0, 4, 0.9f}}}}},
      {"NaN never starts and always ends a run", 1, nullptr,
       {{{N_, 0.9f, N_, N_, 0.9f, 0.1f}, {}, {{0, 1, 2, 0.9f}, {0, 4, 5, 0.9f}}, {}}}},
      {"two slots in slot order", 2, nullptr,
       {{{0.9f, 0.1f, 0.9f, 0.8f, 0.1f, 0.8f, 0.1f, 0.1f}, {}, {{0, 0, 2, 0.9f}, {1, 1, 3, 0.8f}}, {}}}},
      {"two slots, finalized and tentative at once", 2, nullptr,
       {{{0.9f, 0.1f, 0.2f, 0.9f}, {0.1f, 0.9f, 0.9f, 0.9f}, {{0, 0, 1, 0.9f}}, {{0, 3, 4, 0.9f}, {1, 1, 4, 0.9f}}}}},
      {"logits activity", 1, [](C& c) { c.activityType = DiarizerActivityType::logits; },
       {{{0.1f, 0.9f, 0.9f, 0.2f}, {}, {{0, 1, 3, std::log(9.0f)}}, {}}}},
      {"runs across chunks", 1, nullptr,
       {{{0.1f, 0.9f}, {}, {}, {{0, 1, 2, 0.9f}}},
        {{0.7f, 0.7f}, {}, {}, {{0, 1, 4, 2.3f / 3}}},
        {{0.3f}, {}, {{0, 1, 4, 2.3f / 3}}, {}}}},
  };
  // Each case gets a fresh timeline. frames counts the finalized frames fed so far, so each
  // chunk's result must start where the previous one ended.
  for (const auto& c : cases) {
    auto config = DiarizerTimelineConfig::defaultConfig(c.slots, 0.08f);
    if (c.tune) c.tune(config);
    DiarizerTimeline timeline(config);
    int64_t frames = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      const std::string where = c.name + ", step " + std::to_string(i);
      const auto update = timeline.addPredictions(step.finalized, step.tentative);
      expectSegments(update.finalizedSegments, step.wantFinalized, true, where + " finalized");
      expectSegments(update.tentativeSegments, step.wantTentative, false, where + " tentative");
      EXPECT_EQ(update.chunkResult.startFrame(), frames) << where;
      // The slot count divides every list size in the table.
      frames += static_cast<int64_t>(step.finalized.size()) / c.slots;
      EXPECT_EQ(timeline.numFinalizedFrames(), frames) << where;
      // The tentative count is only this step's tentative frames, since earlier ones are replaced.
      EXPECT_EQ(timeline.numTentativeFrames(), static_cast<int64_t>(step.tentative.size()) / c.slots) << where;
      // The speakers hold what was emitted: tentative lists are this chunk's.
      for (const auto& [slot, speaker] : timeline.speakers()) {
        std::vector<ExpectedSegment> tentative;
        for (const auto& w : step.wantTentative) {
          if (w.slot == slot) tentative.push_back(w);
        }
        expectSegments(speaker->tentativeSegments(), tentative, false, where + " speaker tentative");
      }
    }
  }
}

TEST(DiarizerTimeline, SpeakerIsMadeUnnamedInTheSlotThatSpeaks) {
  DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(1, 0.08f));
  EXPECT_FALSE(timeline.hasSegments());
  // The run at frames 1-2 makes an unnamed speaker in slot 0.
  timeline.addPredictions({0.1f, 0.9f, 0.9f, 0.2f}, {});
  const auto speakers = timeline.speakers();
  ASSERT_EQ(speakers.size(), 1u);
  const auto& speaker = speakers.at(0);
  EXPECT_FALSE(speaker->name().has_value());
  EXPECT_EQ(speaker->index(), 0);
  ASSERT_EQ(speaker->finalizedSegmentCount(), 1);
  EXPECT_EQ(speaker->finalizedSegments()[0], DiarizerSegment(0, 1, 3, true, 0.08f, 0.9f));
  EXPECT_TRUE(timeline.hasSegments());
  // Four frames of 0.08 each.
  EXPECT_EQ(timeline.duration(), 0.08f * 4.0f);

  // Two slots: only the slot that spoke gets a speaker.
  DiarizerTimeline two(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
  // The frames are (0.1,0.9) and (0.1,0.1), so only slot 1 is ever on.
  two.addPredictions({0.1f, 0.9f, 0.1f, 0.1f}, {});
  EXPECT_EQ(two.speakers().size(), 1u);
  EXPECT_EQ(two.speakers().count(1), 1u);
}

TEST(DiarizerTimeline, StoreSegmentsOffEmitsWithoutSpeakers) {
  auto config = DiarizerTimelineConfig::defaultConfig(1, 0.08f);
  // Segments are still returned in the update, but none are stored on speakers.
  config.storeSegments = false;
  DiarizerTimeline timeline(config);
  const auto update = timeline.addPredictions({0.1f, 0.9f, 0.9f, 0.2f}, {0.9f});
  EXPECT_EQ(update.finalizedSegments.size(), 1u);
  EXPECT_EQ(update.tentativeSegments.size(), 1u);
  EXPECT_TRUE(timeline.speakers().empty());
  EXPECT_FALSE(timeline.hasSegments());
}

TEST(DiarizerTimeline, MisalignedAddChangesNothing) {
  DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
  // Slot 0 has a run open from frame 0, and the tentative frame (0.9,0.9) is part of the state
  // that the refused adds must not disturb.
  timeline.addPredictions({0.9f, 0.1f, 0.9f, 0.1f}, {0.9f, 0.9f});
  const auto before = timeline.takeSnapshot();
  const auto speakersBefore = timeline.speakers();

  struct Bad {
    std::vector<float> finalized, tentative;
    std::string text;
  };
  // The finalized length is checked first, so a call where both lists are wrong reports the
  // finalized count.
  const std::vector<Bad> bad = {
      {{0.1f, 0.2f, 0.3f}, {}, "The number of finalized predictions (3) isn't a multiple of the speaker count (2)."},
      {{0.1f, 0.2f, 0.3f}, {0.1f}, "The number of finalized predictions (3) isn't a multiple of the speaker count (2)."},
      {{0.1f, 0.2f}, {0.1f}, "The number of tentative predictions (1) isn't a multiple of the speaker count (2)."},
  };
  for (const auto& b : bad) {
    try {
      timeline.addPredictions(b.finalized, b.tentative);
      ADD_FAILURE() << "no error for " << b.text;
    } catch (const DiarizerTimelineError& e) {
      EXPECT_EQ(e.errorDescription(), b.text);
    }
    // addChunk refuses the same misaligned lists.
    EXPECT_THROW(timeline.addChunk(DiarizerChunkResult(0, b.finalized, 1, b.tentative, 0)), DiarizerTimelineError);
  }
  EXPECT_EQ(timeline.finalizedPredictions(), before.finalizedPredictions());
  EXPECT_EQ(timeline.tentativePredictions(), before.tentativePredictions());
  EXPECT_EQ(timeline.numFinalizedFrames(), before.numFinalizedFrames());
  EXPECT_EQ(timeline.speakers(), speakersBefore);
  for (const auto& [slot, speaker] : speakersBefore) {
    EXPECT_EQ(speaker->finalizedSegments(), before.speakers().at(slot).finalizedSegments);
    EXPECT_EQ(speaker->tentativeSegments(), before.speakers().at(slot).tentativeSegments);
  }
  // The slot states are unchanged too: the next chunk closes the open run
  // exactly as it would have without the refused adds.
  const auto next = timeline.addPredictions({0.1f, 0.1f}, {});
  ASSERT_EQ(next.finalizedSegments.size(), 1u);
  EXPECT_EQ(next.finalizedSegments[0], DiarizerSegment(0, 0, 2, true, 0.08f, 0));
}

TEST(DiarizerTimeline, TrimmingKeepsTheNewestFrames) {
  auto config = DiarizerTimelineConfig::defaultConfig(1, 0.08f);
  config.maxStoredFrames = 2;
  DiarizerTimeline timeline(config);
  // maxStoredFrames 2 keeps frames 3 and 4 of the five, while frame numbers stay absolute.
  timeline.addPredictions({0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, {0.6f});
  EXPECT_EQ(timeline.finalizedPredictions(), (std::vector<float>{0.4f, 0.5f}));
  EXPECT_EQ(timeline.numFinalizedFrames(), 5);
  EXPECT_EQ(timeline.probability(0, 3), 0.4f);
  EXPECT_EQ(timeline.probability(0, 4), 0.5f);
  // Frame 2 was trimmed, frame 5 lies past the finalized frames, and frame -1 lies before any.
  for (int64_t frame : {2, 5, -1}) EXPECT_TRUE(std::isnan(timeline.probability(0, frame))) << frame;
  // Tentative frames also use absolute frame numbers: frame 5 is the first tentative one, and
  // frames 4 and 6 fall outside.
  EXPECT_EQ(timeline.tentativeProbability(0, 5), 0.6f);
  EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, 6)));
  EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, 4)));
  // The NaN for a missing frame has the standard quiet NaN bit pattern, not some other NaN
  // payload.
  EXPECT_EQ(std::bit_cast<uint32_t>(timeline.probability(0, 2)), 0x7FC00000u);
  // Slots 1 and -1 are outside the one-slot range.
  EXPECT_TRUE(std::isnan(timeline.probability(1, 4)));
  EXPECT_TRUE(std::isnan(timeline.probability(-1, 4)));

  // Many chunks: what is stored is always the newest frames, in order.
  auto two = DiarizerTimelineConfig::defaultConfig(2, 0.08f);
  two.maxStoredFrames = 7;
  DiarizerTimeline bounded(two);
  std::vector<float> all;
  for (int chunk = 0; chunk < 60; ++chunk) {
    std::vector<float> values;
    // Each value equals its position in the full sequence, so the expected stored list is the last
    // 14 values (7 frames by 2 slots); each chunk holds 1 to 5 frames.
    for (int i = 0; i < 2 * (1 + chunk % 5); ++i) values.push_back(static_cast<float>(all.size() + values.size()));
    all.insert(all.end(), values.begin(), values.end());
    bounded.addPredictions(values, {});
    const size_t kept = std::min<size_t>(all.size(), 14);
    ASSERT_EQ(bounded.finalizedPredictions(), std::vector<float>(all.end() - kept, all.end())) << chunk;
    const int64_t last = bounded.numFinalizedFrames() - 1;
    // The last value belongs to slot 1 of the last frame.
    EXPECT_EQ(bounded.probability(1, last), all.back());
  }

  // Nothing kept at all, yet segments are made.
  auto none = DiarizerTimelineConfig::defaultConfig(1, 0.08f);
  none.maxStoredFrames = 0;
  DiarizerTimeline zero(none);
  // Frames 0.9 then 0.1 make segment 0-1 even though nothing is stored.
  EXPECT_EQ(zero.addPredictions({0.9f, 0.1f}, {0.3f}).finalizedSegments.size(), 1u);
  EXPECT_TRUE(zero.finalizedPredictions().empty());
  EXPECT_EQ(zero.numFinalizedFrames(), 2);
  zero.finalize();
  EXPECT_TRUE(zero.finalizedPredictions().empty());
  // finalize counts the one tentative frame: 2 + 1.
  EXPECT_EQ(zero.numFinalizedFrames(), 3);
}

TEST(DiarizerTimeline, FinalizeMovesTentativeWork) {
  DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
  // Finalized frame 0 is (0.9,0.1), and the tentative frames are (0.9,0.9) and (0.1,0.9).
  timeline.addPredictions({0.9f, 0.1f}, {0.9f, 0.9f, 0.1f, 0.9f});
  // finalize appends the tentative values to the finalized list and moves each slot's tentative
  // segment into its finalized list, still flagged unfinalized: slot 0 gets 0-2 and slot 1 gets
  // 1-3.
  timeline.finalize();
  EXPECT_EQ(timeline.numTentativeFrames(), 0);
  EXPECT_EQ(timeline.numFinalizedFrames(), 3);
  EXPECT_EQ(timeline.finalizedPredictions(), (std::vector<float>{0.9f, 0.1f, 0.9f, 0.9f, 0.1f, 0.9f}));
  const auto speakers = timeline.speakers();
  ASSERT_EQ(speakers.size(), 2u);
  for (const auto& [slot, speaker] : speakers) {
    EXPECT_EQ(speaker->tentativeSegmentCount(), 0);
    ASSERT_EQ(speaker->finalizedSegmentCount(), 1);
    EXPECT_FALSE(speaker->finalizedSegments()[0].isFinalized);
  }
  EXPECT_EQ(speakers.at(0)->finalizedSegments()[0], DiarizerSegment(0, 0, 2, false, 0.08f, 0));
  EXPECT_EQ(speakers.at(1)->finalizedSegments()[0], DiarizerSegment(1, 1, 3, false, 0.08f, 0));
}

TEST(DiarizerTimeline, UpsertsByNameAndFreeSlot) {
  DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
  // With a slot given, the named speaker goes there; without one, it takes the first free slot,
  // here 1.
  const auto first = timeline.upsertSpeaker("Ana", 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->index(), 0);
  const auto second = timeline.upsertSpeaker("Bo");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->index(), 1);
  EXPECT_EQ(second->name(), "Bo");
  // Both slots are taken, so no speaker is made.
  EXPECT_FALSE(timeline.upsertSpeaker("Cy"));
  // Upserting onto an occupied slot updates that speaker in place, here clearing its name.
  const auto renamed = timeline.upsertSpeaker(std::nullopt, 0);
  EXPECT_EQ(renamed, first);
  EXPECT_FALSE(first->name().has_value());
  for (int64_t slot : {-1, 2, 5}) EXPECT_FALSE(timeline.upsertSpeaker("X", slot)) << slot;
  EXPECT_FALSE(timeline.hasSegments());

  // Removing an out-of-range slot returns null.
  EXPECT_FALSE(timeline.removeSpeaker(5, true));
  EXPECT_FALSE(timeline.removeSpeaker(-1, true));
  EXPECT_EQ(timeline.speakers().size(), 2u);
  EXPECT_EQ(timeline.removeSpeaker(1, false), second);
  EXPECT_FALSE(timeline.removeSpeaker(1, false));
  EXPECT_EQ(timeline.speakers().size(), 1u);
  // The freed slot 1 is reused.
  const auto di = timeline.upsertSpeaker("Di");
  EXPECT_EQ(di, timeline.speakers().at(1));

  auto config = DiarizerTimelineConfig::defaultConfig(2, 0.08f);
  config.numSpeakers = 0;
  DiarizerTimeline none(config);
  EXPECT_FALSE(none.upsertSpeaker("X"));
  // With no slots, neither form of upsert places a speaker.
  EXPECT_FALSE(none.upsertSpeaker(std::make_shared<DiarizerSpeaker>(platform::UUID::random(), 0), std::nullopt, true));
}

TEST(DiarizerTimeline, UpsertOfASpeakerObjectWithAndWithoutTransfer) {
  for (bool transfer : {true, false}) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(1, 0.08f));
    // Frame 1 opens a run and the tentative frame extends it, so the tentative segment is 1-3.
    timeline.addPredictions({0.1f, 0.9f}, {0.9f});
    const auto old = timeline.speakers().at(0);
    ASSERT_EQ(old->tentativeSegments(), std::vector<DiarizerSegment>{DiarizerSegment(0, 1, 3, false, 0.08f, 0)});
    // The fresh speaker's index 7 is replaced by the slot it is placed in.
    auto fresh = std::make_shared<DiarizerSpeaker>(platform::UUID::random(), 7, "New");
    EXPECT_EQ(timeline.upsertSpeaker(fresh, 0, transfer), fresh);
    EXPECT_EQ(fresh->index(), 0);
    EXPECT_EQ(timeline.speakers().at(0), fresh);
    if (transfer) {
      EXPECT_EQ(fresh->tentativeSegments(),
                std::vector<DiarizerSegment>{DiarizerSegment(0, 1, 3, false, 0.08f, 0)});
      EXPECT_FALSE(old->hasSegments());
    } else {
      EXPECT_FALSE(fresh->hasSegments());
      EXPECT_EQ(old->tentativeSegmentCount(), 1);
    }
    // Frames 2 (0.9) and 3 (0.2): with transfer, the run from frame 1 closes as 1-3.
    const auto update = timeline.addPredictions({0.9f, 0.2f}, {});
    ASSERT_EQ(update.finalizedSegments.size(), 1u);
    // Without transfer the slot's open run was forgotten: the segment starts anew.
    EXPECT_EQ(update.finalizedSegments[0], DiarizerSegment(0, transfer ? 1 : 2, 3, true, 0.08f, 0));
    EXPECT_EQ(fresh->finalizedSegments(), update.finalizedSegments);
  }

  // A finalized last segment that began before the open run stays put.
  auto config = DiarizerTimelineConfig::defaultConfig(1, 0.08f);
  config.minFramesOn = 2;  // no trailing tentative for the one-frame open run
  DiarizerTimeline timeline(config);
  // Segment 0-2 is finalized, and frame 3 opens a one-frame run.
  timeline.addPredictions({0.9f, 0.9f, 0.1f, 0.9f}, {});
  ASSERT_EQ(timeline.speakers().at(0)->segmentCount(), 1);
  auto fresh = std::make_shared<DiarizerSpeaker>(platform::UUID::random(), 0);
  EXPECT_FALSE(timeline.upsertSpeaker(fresh, std::nullopt, true));  // no free slot
  // Fresh replaces the old speaker in slot 0 but takes nothing: the old speaker's only segment is
  // the finalized 0-2, and the open run has no segment yet.
  timeline.upsertSpeaker(fresh, 0, true);
  EXPECT_FALSE(fresh->hasSegments());
  EXPECT_EQ(timeline.speakers().size(), 1u);
  EXPECT_EQ(timeline.speakers().at(0), fresh);
}

TEST(DiarizerTimeline, RemoveWithClearForgetsTheOpenRun) {
  for (bool clear : {true, false}) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(1, 0.08f));
    // Frame 1 opens a run that is still open at the end of the chunk.
    timeline.addPredictions({0.1f, 0.9f}, {});
    // The open run's trailing tentative segment made the slot's speaker.
    const auto removed = timeline.removeSpeaker(0, clear);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->tentativeSegmentCount(), 1);
    EXPECT_TRUE(timeline.speakers().empty());
    const auto update = timeline.addPredictions({0.9f, 0.1f}, {});
    ASSERT_EQ(update.finalizedSegments.size(), 1u);
    // Frames 2 (0.9) and 3 (0.1): without clear, the remembered run from frame 1 closes as 1-3;
    // with clear, a new run starts at frame 2.
    EXPECT_EQ(update.finalizedSegments[0].startFrame, clear ? 2 : 1);
  }
}
