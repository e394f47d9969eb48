/*
 * Stress-tests a DiarizerTimeline shared by one writer thread and four reader threads. The writer
 * adds 400 random chunks and then sets done. The readers loop until then: they read speakers,
 * probabilities and snapshots, or pop segments and upsert speakers. The checks are on facts that
 * must hold at any moment, such as whole stored values, bounded snapshot sizes and speaker indexes
 * matching their slots, plus the final frame count once all threads are joined.
 */
#include "Sonavek/Diarizer/Core/DiarizerTimeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

using namespace sonavek;

// Readers of every kind against a writer adding chunks; run under the thread
// sanitizer this also checks the lock discipline (timeline before speaker,
// one speaker at a time) for races and lock-order inversions.
TEST(DiarizerTimelineStress, ReadersAgainstAWriter) {
  constexpr int64_t kSlots = 4;
  constexpr int kChunks = 400;
  constexpr int kFramesPerChunk = 12;
  auto config = DiarizerTimelineConfig::defaultConfig(kSlots, 0.08f);
  // Bounds the stored finalized frames; the snapshot size check below relies on this.
  config.maxStoredFrames = 100;
  config.minFramesOff = 2;
  DiarizerTimeline timeline(config);
  std::atomic<bool> done{false};
  std::atomic<int64_t> popped{0};

  std::thread writer([&] {
    // A fixed seed makes the writer's chunks the same on every run.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> p(0.0f, 1.0f);
    for (int chunk = 0; chunk < kChunks; ++chunk) {
      std::vector<float> finalized(kFramesPerChunk * kSlots), tentative(4 * kSlots);
      // Finalized values are only 0.9 or 0.1, and tentative ones only 0.8 or 0.2, so any other
      // value read is torn.
      for (auto& v : finalized) v = p(rng) < 0.3f ? 0.9f : 0.1f;
      for (auto& v : tentative) v = p(rng) < 0.5f ? 0.8f : 0.2f;
      timeline.addPredictions(finalized, tentative);
      // Every 50th chunk folds its 4 tentative frames into the finalized ones.
      if (chunk % 50 == 49) timeline.finalize();
    }
    done = true;
  });

  std::vector<std::thread> readers;
  readers.emplace_back([&] {
    while (!done) {
      for (const auto& [slot, speaker] : timeline.speakers()) {
        (void)speaker->finalizedSegments();
        (void)speaker->tentativeSegments();
        (void)speaker->description();
        (void)speaker->speechDuration();
        (void)speaker->lastSegment();
        (void)speaker->name();
        // A speaker's index must match its map slot even while the upserting reader runs.
        EXPECT_EQ(speaker->index(), slot);
      }
      (void)timeline.hasSegments();
    }
  });
  readers.emplace_back([&] {
    while (!done) {
      const int64_t frames = timeline.numFinalizedFrames();
      for (int64_t s = 0; s < kSlots; ++s) {
        // Reads the newest finalized frame; NaN is allowed, for example when frames is 0 and the
        // index is -1.
        const float v = timeline.probability(s, frames - 1);
        // A stored value whole, never torn: finalized or (after finalize()) former tentative.
        EXPECT_TRUE(std::isnan(v) || v == 0.9f || v == 0.1f || v == 0.8f || v == 0.2f) << v;
        (void)timeline.tentativeProbability(s, frames);
      }
      (void)timeline.finalizedPredictions();
      (void)timeline.numFrames();
      (void)timeline.duration();
    }
  });
  readers.emplace_back([&] {
    while (!done) {
      const auto snapshot = timeline.takeSnapshot();
      // At most maxStoredFrames frames times the slot count.
      EXPECT_LE(snapshot.finalizedPredictions().size(), size_t(100 * kSlots));
      EXPECT_EQ(snapshot.tentativePredictions().size() % kSlots, 0u);
      for (const auto& [slot, speaker] : snapshot.speakers()) EXPECT_EQ(speaker.index, slot);
    }
  });
  readers.emplace_back([&] {
    int round = 0;
    while (!done) {
      for (const auto& [slot, speaker] : timeline.speakers()) {
        // Pops a speaker's last segment if it is one frame long, racing with the writer's
        // additions.
        if (speaker->popLastIf([](const DiarizerSegment& s) { return s.length() == 1; })) ++popped;
      }
      // Renames or creates speakers round-robin over the slots while the writer runs.
      timeline.upsertSpeaker("Named " + std::to_string(round % 3), round % kSlots);
      ++round;
    }
  });

  writer.join();
  for (auto& r : readers) r.join();
  // 400 chunks of 12 frames plus 8 finalize calls of 4 tentative frames each: 4800 + 32 = 4832.
  EXPECT_EQ(timeline.numFinalizedFrames(), int64_t(kChunks) * kFramesPerChunk + (kChunks / 50) * 4);
  EXPECT_TRUE(timeline.hasSegments());
}
