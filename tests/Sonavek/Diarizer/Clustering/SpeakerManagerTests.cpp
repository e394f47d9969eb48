/*
 * Tests SpeakerManager's assignment path and its bookkeeping: founding new speakers, matching
 * against the thresholds, refusing bad input, looking speakers up, loading known speakers in each
 * initialisation mode, resetting, and the next-id counter that numbers founded speakers.
 * assignSpeaker normalises the embedding and compares it with the stored speakers. It refines the
 * closest match when that match is near enough, only adds time when the match is farther but still
 * within the assignment threshold, and otherwise founds a new numbered speaker if the segment is
 * long enough. In these tests the counter rises through founding and through loading numeric ids,
 * and reset is the call that lowers it. Probes are built with axis and atDistance so that
 * distances fall exactly on the thresholds.
 */
#include "Sonavek/Diarizer/Clustering/SpeakerManager.hpp"
#include "Sonavek/Diarizer/Clustering/SpeakerUtilities.hpp"

#include "tests/Sonavek/Diarizer/Clustering/SpeakerTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>

using namespace sonavek;
using platform::UUID;
using platform::system::LogType;
using speakertest::atDistance;
using speakertest::axis;
using speakertest::Logs;
using std::chrono::seconds;

namespace {

// The distance findSpeaker reports when nothing matches.
constexpr float kManagerInf = std::numeric_limits<float>::infinity();
// The same fixed past instant as the maintenance suite, earlier than any now the manager sets.
const SpeakerDate kManagerT0 = SpeakerDate{} + seconds(1'700'000'000);

SpeakerManager makeManager() { return SpeakerManager(0.84f, 0.56f, 1.0f, 2.0f); }

// Takes an axis index and a dimension, so a speaker can be given a wrong-sized embedding, as in
// the 255 case in LoadingCountsOnlyStoredIds; no history is added.
Speaker known(const std::string& id, size_t axisIndex = 0, bool permanent = false, size_t dims = 256) {
  Speaker s(id, "Name " + id, axis(axisIndex, dims), 3.0f, kManagerT0, kManagerT0, permanent);
  return s;
}

}  // namespace

TEST(SpeakerManager, FirstAssignmentFoundsSpeakerOne) {
  Logs logs("SpeakerManager");
  SpeakerManager m = makeManager();
  // The probe has length 3 along axis 0; the founded speaker stores its unit version both as the
  // main embedding and as its single history entry.
  const auto first = m.assignSpeaker(axis(0, 256, 3.0f), 1.0f);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id(), "1");
  EXPECT_EQ(first->name, "Speaker 1");
  EXPECT_EQ(first->currentEmbedding, axis(0));
  EXPECT_EQ(first->duration, 1.0f);
  EXPECT_EQ(first->updateCount, 1);
  EXPECT_FALSE(first->isPermanent);
  ASSERT_EQ(first->rawEmbeddings.size(), 1u);
  EXPECT_EQ(first->rawEmbeddings[0].embedding, axis(0));
  // With no speakers yet, the closest distance is infinite and printed as inf.
  EXPECT_TRUE(logs.has(LogType::info, "Created new speaker 1 (distance to closest: inf)"));

  // The last argument names the speaker; without it, a founded speaker is called "Speaker"
  // followed by its id. Axis 1 is orthogonal to axis 0, hence the distance 1.0 in the log.
  const auto second = m.assignSpeaker(axis(1), 1.0f, 0.5f, std::nullopt, std::string("Guest"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id(), "2");
  EXPECT_EQ(second->name, "Guest");
  EXPECT_TRUE(logs.has(LogType::info, "Created new speaker 2 (distance to closest: 1.0)"));
  EXPECT_EQ(m.speakerCount(), 2u);
}

TEST(SpeakerManager, AssignmentThresholdEdges) {
  struct Case {
    const char* what;
    float distance;
    float duration;
    std::optional<float> overrideThreshold;
    const char* expectedId;  // nullptr: nothing returned
    bool embeddingUpdated;
  };
  // Speaker "1" sits on axis 0; thresholds 0.84 (assign) and 0.56 (refine). The
  // probes are exact in floats so distances meet the thresholds exactly.
  const Case cases[] = {
      {"close refines", 0.25f, 0.5f, std::nullopt, "1", true},
      {"equal to the embedding threshold only adds time", 0.5f, 0.5f, std::nullopt, "1", false},
      {"beyond the embedding threshold only adds time", 0.75f, 0.5f, std::nullopt, "1", false},
      {"equal to the threshold is no match", 0.75f, 2.0f, 0.75f, "2", false},
      {"equal and too short", 0.75f, 0.5f, 0.75f, nullptr, false},
      {"override widens", 1.0f, 0.5f, 1.5f, "1", false},
  };
  for (const auto& c : cases) {
    SpeakerManager m = makeManager();
    // Only the 0.5 case lowers the refinement threshold, to exactly the probe's distance, so that
    // equality at that threshold is tested.
    if (c.distance == 0.5f) m.embeddingThreshold = 0.5f;
    ASSERT_TRUE(m.assignSpeaker(axis(0), 1.0f).has_value());
    const Speaker before = *m.getSpeaker("1");
    const auto probe = atDistance(c.distance);
    // Guards the premise of the table: if atDistance's floats did not give the exact distance, the
    // equality cases would prove nothing.
    ASSERT_EQ(SpeakerUtilities::cosineDistance(probe, axis(0)), c.distance) << c.what;
    // Reading the cases: below the refinement threshold the match is refined (a new history entry,
    // updateCount 2, a moved embedding); at or above it but below the assignment threshold only
    // duration is added; a distance equal to the assignment threshold is no match, so a new
    // speaker is founded if the segment is long enough; an override threshold replaces the stored
    // one for this call only.
    const auto got = m.assignSpeaker(probe, c.duration, 1.0f, c.overrideThreshold);
    if (!c.expectedId) {
      EXPECT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(m.speakerCount(), 1u) << c.what;
      // A refused segment leaves the counter at 2, so no id is used up.
      EXPECT_EQ(m.nextSpeakerIdForTesting(), 2) << c.what;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(got->id(), c.expectedId) << c.what;
    if (std::string(c.expectedId) != "1") continue;
    // Speaker equality is by id alone, so this only ties the returned speaker to the stored one by
    // id; the field checks below do the rest.
    EXPECT_EQ(*got, *m.getSpeaker("1"));
    // Duration grows in every matching case, whether the embedding is refined or not.
    EXPECT_EQ(got->duration, before.duration + c.duration) << c.what;
    EXPECT_GT(got->updatedAt, before.updatedAt - seconds(1)) << c.what;
    if (c.embeddingUpdated) {
      EXPECT_NE(got->currentEmbedding, before.currentEmbedding) << c.what;
      EXPECT_EQ(got->updateCount, 2) << c.what;
      EXPECT_EQ(got->rawEmbeddings.size(), 2u) << c.what;
    } else {
      EXPECT_EQ(got->currentEmbedding, before.currentEmbedding) << c.what;
      EXPECT_EQ(got->updateCount, 1) << c.what;
      EXPECT_EQ(got->rawEmbeddings.size(), 1u) << c.what;
    }
  }
}

TEST(SpeakerManager, DurationEdgeForNewSpeakers) {
  Logs logs("SpeakerManager");
  SpeakerManager m = makeManager();
  m.minSpeechDuration = 3.0f;
  // The largest float below 3.0, 2.9999998, is refused and printed at full precision, while
  // exactly 3.0 is accepted, so the minimum duration is inclusive.
  EXPECT_FALSE(m.assignSpeaker(axis(0), std::nextafter(3.0f, 0.0f)).has_value());
  EXPECT_TRUE(logs.has(LogType::debug, "Audio segment too short (2.9999998s) to create new speaker"));
  EXPECT_EQ(m.nextSpeakerIdForTesting(), 1);
  const auto made = m.assignSpeaker(axis(0), 3.0f);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->id(), "1");
}

TEST(SpeakerManager, WrongEmbeddingSizesAreRefused) {
  // Only embeddingSize, 256, is accepted: an empty vector, one value short and one value too many
  // are each refused with an error and leave both the speaker count and the counter unchanged.
  for (size_t n : {0u, 255u, 257u}) {
    Logs logs("SpeakerManager");
    SpeakerManager m = makeManager();
    EXPECT_FALSE(m.assignSpeaker(std::vector<float>(n, 1.0f), 9).has_value());
    EXPECT_TRUE(logs.has(LogType::error, "Invalid embedding size: " + std::to_string(n)));
    EXPECT_EQ(m.speakerCount(), 0u);
    EXPECT_EQ(m.nextSpeakerIdForTesting(), 1);
  }
}

TEST(SpeakerManager, AllZeroEmbeddingFoundsASpeakerWithoutHistory) {
  SpeakerManager m = makeManager();
  ASSERT_TRUE(m.assignSpeaker(axis(0), 2).has_value());
  // An all-zero vector does not match speaker 1 and still founds speaker 2, stored as zeros; the
  // history stays empty because a zero vector fails the raw-embedding energy gate tested in the
  // Speaker suite.
  const auto zero = m.assignSpeaker(std::vector<float>(256, 0.0f), 2);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->id(), "2");
  EXPECT_EQ(zero->currentEmbedding, std::vector<float>(256, 0.0f));
  EXPECT_TRUE(zero->rawEmbeddings.empty());
}

TEST(SpeakerManager, FindSpeakerIsInclusiveAndMatchesAreSorted) {
  SpeakerManager m = makeManager();
  // a and b are loaded as given, at 0.75 and 0.25 from axis 0; c lies on axis 2, at distance 1.
  Speaker a("a", std::nullopt, atDistance(0.75f)), b("b", std::nullopt, atDistance(0.25f));
  m.initializeKnownSpeakers({a, b, known("c", 2)}, SpeakerInitializationMode::skip, true);
  const auto probe = axis(0);  // 0.75 from a, 0.25 from b, 1 from c
  // findSpeaker returns the closest speaker when its distance is at or below the threshold, so
  // 0.25 against 0.25 is a hit; equality counts here, unlike in assignSpeaker.
  const auto hit = m.findSpeaker(probe, 0.25f);
  ASSERT_TRUE(hit.id.has_value());
  EXPECT_EQ(*hit.id, "b");
  EXPECT_EQ(hit.distance, 0.25f);
  // On a miss the id is empty and the distance is infinite, not the closest distance that was
  // found.
  const auto miss = m.findSpeaker(probe, 0.2f);
  EXPECT_FALSE(miss.id.has_value());
  EXPECT_EQ(miss.distance, kManagerInf);

  // Matches come sorted nearest first, and the bound is inclusive, so c at exactly 1.0 is
  // included.
  const auto matches = m.findMatchingSpeakers(probe, 1.0f);
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].id, "b");
  EXPECT_EQ(matches[1].id, "a");
  EXPECT_EQ(matches[2].id, "c");
  EXPECT_EQ(matches[1].distance, 0.75f);
  EXPECT_EQ(matches[2].distance, 1.0f);
  EXPECT_EQ(m.findMatchingSpeakers(probe, 0.5f).size(), 1u);
  // A negative threshold matches nothing.
  EXPECT_TRUE(m.findMatchingSpeakers(probe, -1.0f).empty());
  // Stored threshold when none is given.
  m.speakerThreshold = 0.76f;
  // The stored 0.76 takes a at 0.75 and b, but not c.
  EXPECT_EQ(m.findMatchingSpeakers(probe).size(), 2u);
}

TEST(SpeakerManager, LookUps) {
  SpeakerManager m = makeManager();
  m.initializeKnownSpeakers({known("2", 0), known("10", 1), known("1", 2)}, SpeakerInitializationMode::skip, true);
  // Ids sort as strings, so "10" comes before "2".
  EXPECT_EQ(m.speakerIds(), (std::vector<std::string>{"1", "10", "2"}));
  // With these speakers, getCurrentSpeakerNames returns the ids, not the "Name" values.
  EXPECT_EQ(m.getCurrentSpeakerNames(), m.speakerIds());
  EXPECT_TRUE(m.hasSpeaker("10"));
  EXPECT_FALSE(m.hasSpeaker("3"));
  EXPECT_EQ(m.getSpeaker("10")->name, "Name 10");
  EXPECT_FALSE(m.getSpeaker("3").has_value());
  EXPECT_EQ(m.getAllSpeakers().size(), 3u);
  EXPECT_EQ(m.getSpeakerList().size(), 3u);
  auto ids = m.findSpeakers([](const Speaker& s) { return s.id() != "2"; });
  // The result is sorted before comparing, so the check does not depend on the order findSpeakers
  // returns.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "10"}));
  EXPECT_EQ(SpeakerManager::embeddingSize, 256u);
}

TEST(SpeakerManager, CopiesAreIndependent) {
  SpeakerManager a = makeManager();
  a.assignSpeaker(axis(0), 2);
  // The copy gets its own store and counter: b's new speaker takes id 2, and b's removal of
  // speaker 1 leaves a with speaker 1 and its counter still at 2.
  SpeakerManager b = a;
  b.assignSpeaker(axis(1), 2);
  b.removeSpeaker("1", false);
  EXPECT_EQ(a.speakerIds(), std::vector<std::string>{"1"});
  EXPECT_EQ(b.speakerIds(), std::vector<std::string>{"2"});
  EXPECT_EQ(a.nextSpeakerIdForTesting(), 2);
}

TEST(SpeakerManager, KnownSpeakerLoadingModes) {
  struct Case {
    const char* what;
    SpeakerInitializationMode mode;
    bool preserve;
    bool storedPermanent;
    std::string expectedName;  // of speaker "3" afterwards
    int64_t expectedNext;
    const char* line;
  };
  // Reading the cases: skip keeps the stored speaker; overwrite and merge take the incoming name
  // unless the stored speaker is permanent and preserve is set; with preserve unset, a permanent
  // speaker is overwritten; reset with preserve set keeps a permanent speaker and logs the
  // overwrite refusal.
  const Case cases[] = {
      {"skip", SpeakerInitializationMode::skip, true, false, "Speaker 3", 4,
       "Speaker 3 is already initialized. Skipping new speaker."},
      {"overwrite", SpeakerInitializationMode::overwrite, true, false, "Name 3", 4,
       "Speaker 3 is already initialized. Overwriting old speaker."},
      {"overwrite refused", SpeakerInitializationMode::overwrite, true, true, "Speaker 3", 4,
       "Failed to overwrite Speaker 3 because it is permanent. Skipping"},
      {"overwrite permanent not preserved", SpeakerInitializationMode::overwrite, false, true, "Name 3", 4,
       "Speaker 3 is already initialized. Overwriting old speaker."},
      {"merge", SpeakerInitializationMode::merge, true, false, "Name 3", 4,
       "Speaker 3 is already initialized. Merging with old speaker."},
      {"merge refused", SpeakerInitializationMode::merge, true, true, "Speaker 3", 4,
       "Failed to merge Speaker 3 into Speaker 3 because the existing speaker is permanent. Skipping"},
      {"reset keeps the permanent", SpeakerInitializationMode::reset, true, true, "Speaker 3", 4,
       "Failed to overwrite Speaker 3 because it is permanent. Skipping"},
  };
  for (const auto& c : cases) {
    Logs logs("SpeakerManager");
    SpeakerManager m = makeManager();
    // Three founded speakers, ids 1 to 3, each with duration 2, leave the counter at 4; the
    // incoming "3" lies on axis 9 with duration 3 and the name "Name 3".
    for (size_t i = 0; i < 3; ++i) m.assignSpeaker(axis(i), 2);
    if (c.storedPermanent) m.makeSpeakerPermanent("3");
    const Speaker before = *m.getSpeaker("3");
    m.initializeKnownSpeakers({known("3", 9)}, c.mode, c.preserve);
    ASSERT_TRUE(m.hasSpeaker("3")) << c.what;
    const Speaker after = *m.getSpeaker("3");
    EXPECT_EQ(after.name, c.expectedName) << c.what;
    // Loading "3" never raises the counter past 4, whatever the mode.
    EXPECT_EQ(m.nextSpeakerIdForTesting(), c.expectedNext) << c.what;
    // The outcome for an existing id is logged at error level in every mode, plain skipping
    // included.
    EXPECT_TRUE(logs.has(LogType::error, c.line)) << c.what;
    if (c.mode == SpeakerInitializationMode::merge && !c.storedPermanent) {
      // Merging adds the incoming duration (2 + 3 = 5) and update count (1 + 1 = 2).
      EXPECT_EQ(after.duration, before.duration + 3.0f);
      EXPECT_EQ(after.updateCount, 2);
    }
  }
}

TEST(SpeakerManager, LoadingCountsOnlyStoredIds) {
  {
    Logs logs("SpeakerManager");
    SpeakerManager m = makeManager();
    // reset with preserve unset clears the store first; the counter becomes one past the largest
    // loaded numeric id, 9 + 1 = 10.
    m.initializeKnownSpeakers({known("4"), known("9")}, SpeakerInitializationMode::reset, false);
    EXPECT_EQ(m.speakerIds(), (std::vector<std::string>{"4", "9"}));
    EXPECT_TRUE(logs.has(LogType::info, "Initialized with 2 known speakers, next ID will be: 10"));
    EXPECT_TRUE(logs.has(LogType::info, "Initialized known speaker: 4 with 0 raw embeddings"));
  }
  {
    // Skipped ids, wrong sizes and names never raise the counter; it never goes down.
    Logs logs("SpeakerManager");
    SpeakerManager m = makeManager();
    m.assignSpeaker(axis(0), 2);
    // alice and bob are not numeric, "1" already exists and is skipped, "50" has 255 values and is
    // refused before it could raise the counter to 51, and "-7" is negative; so the counter stays
    // at 2 from the founded speaker.
    m.initializeKnownSpeakers({known("alice", 1), known("bob", 2), known("1", 3), known("50", 4, false, 255),
                               known("-7", 5)},
                              SpeakerInitializationMode::skip, true);
    EXPECT_EQ(m.nextSpeakerIdForTesting(), 2);
    EXPECT_TRUE(logs.has(LogType::error, "Skipping speaker 50 - invalid embedding size: 255"));
    // Ids sort as strings, so "-7" comes first.
    EXPECT_EQ(m.speakerIds(), (std::vector<std::string>{"-7", "1", "alice", "bob"}));
    EXPECT_EQ(m.assignSpeaker(axis(9), 2)->id(), "2");
  }
  {
    SpeakerManager m = makeManager();
    for (size_t i = 0; i < 3; ++i) m.assignSpeaker(axis(i), 2);
    // Merging into the existing "1" leaves the counter at 4.
    m.initializeKnownSpeakers({known("1", 1)}, SpeakerInitializationMode::merge, true);
    EXPECT_EQ(m.assignSpeaker(axis(20), 2)->id(), "4");
  }
  {
    // Loaded speakers are stored as given, not normalised.
    SpeakerManager m = makeManager();
    Speaker raw = known("x");
    raw.currentEmbedding = axis(0, 256, 5.0f);
    m.initializeKnownSpeakers({raw}, SpeakerInitializationMode::overwrite, true);
    EXPECT_EQ(m.getSpeaker("x")->currentEmbedding, axis(0, 256, 5.0f));
    // "+12" raises the counter to 13; "007" parses as 7, below that, so it does not lower the
    // counter.
    m.initializeKnownSpeakers({known("+12"), known("007")}, SpeakerInitializationMode::overwrite, true);
    EXPECT_EQ(m.nextSpeakerIdForTesting(), 13);
  }
}

TEST(SpeakerManager, ResetModes) {
  Logs logs("SpeakerManager");
  SpeakerManager m = makeManager();
  m.initializeKnownSpeakers({known("7", 0, true), known("x", 1, true), known("12", 2)}, SpeakerInitializationMode::skip,
                            true);
  // reset(true) keeps the permanent speakers and recomputes the counter from what is left: "7"
  // gives 8, "x" is not numeric, and the removed "12" no longer counts.
  m.reset(true);
  EXPECT_EQ(m.speakerIds(), (std::vector<std::string>{"7", "x"}));
  EXPECT_EQ(m.nextSpeakerIdForTesting(), 8);
  EXPECT_TRUE(logs.has(LogType::info, "Speaker database reset"));
  // reset(false) clears everything, permanent speakers included, and returns the counter to 1.
  m.reset(false);
  EXPECT_EQ(m.speakerCount(), 0u);
  EXPECT_EQ(m.nextSpeakerIdForTesting(), 1);

  SpeakerManager negative = makeManager();
  negative.initializeKnownSpeakers({known("-4", 0, true), known("30", 1)}, SpeakerInitializationMode::skip, true);
  // The only id kept is negative, so the counter drops to 1, even though "30" had raised it to 31
  // before the reset.
  negative.reset(true);
  EXPECT_EQ(negative.nextSpeakerIdForTesting(), 1);
}

TEST(SpeakerManager, CounterAtTheLargestIdRefusesToAdvance) {
  const std::string maxText = std::to_string(std::numeric_limits<int64_t>::max());
  const std::string belowMax = std::to_string(std::numeric_limits<int64_t>::max() - 1);
  Logs logs("SpeakerManager");
  SpeakerManager m = makeManager();
  // Loading the largest id is refused; the one below it leaves the counter at the largest.
  m.initializeKnownSpeakers({known(maxText, 0), known(belowMax, 1)}, SpeakerInitializationMode::skip, true);
  EXPECT_FALSE(m.hasSpeaker(maxText));
  EXPECT_TRUE(m.hasSpeaker(belowMax));
  EXPECT_EQ(m.nextSpeakerIdForTesting(), std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(logs.has(LogType::error, "Skipping speaker " + maxText + " - its ID leaves no next speaker ID"));

  const auto before = m.speakerIds();
  // axis 50 matches no stored speaker, so a new speaker would be needed; with the counter already
  // at INT64_MAX, founding is refused, the call returns nothing and the ids stay as they were.
  EXPECT_FALSE(m.assignSpeaker(axis(50), 10).has_value());
  EXPECT_EQ(m.speakerIds(), before);
  EXPECT_EQ(m.nextSpeakerIdForTesting(), std::numeric_limits<int64_t>::max());

  // Upserting the largest id is refused in the same way.
  m.upsertSpeaker(maxText, std::nullopt, axis(3), 1, {}, 1, std::nullopt, std::nullopt, false);
  EXPECT_FALSE(m.hasSpeaker(maxText));
  EXPECT_EQ(m.speakerIds(), before);
  // Matches still work: only founding is refused.
  EXPECT_EQ(m.assignSpeaker(axis(1), 1)->id(), belowMax);
}

TEST(SpeakerManager, RandomEmbeddingsFoundDistinctSpeakers) {
  // A fixed seed keeps the vectors, and so their distances, the same on every run.
  std::mt19937 rng(3);
  std::normal_distribution<float> dist(0, 1);
  SpeakerManager m = makeManager();
  m.speakerThreshold = 0.5f;
  m.embeddingThreshold = 0.3f;
  std::vector<std::vector<float>> voices;
  for (int i = 0; i < 8; ++i) {
    std::vector<float> v(256);
    for (float& x : v) x = dist(rng);
    voices.push_back(v);
  }
  // Random 256-dimensional vectors are nearly orthogonal (distance 1 ± 0.06, far above 0.5).
  for (size_t i = 0; i < voices.size(); ++i) EXPECT_EQ(m.assignSpeaker(voices[i], 2)->id(), std::to_string(i + 1));
  // The same voices again, slightly perturbed, come back to their own speakers.
  for (size_t i = 0; i < voices.size(); ++i) {
    auto v = voices[i];
    // Noise with a standard deviation of 0.1 per value, against 1 for the voice, moves each voice
    // by a cosine distance of roughly 0.005, well below both lowered thresholds.
    for (float& x : v) x += 0.1f * dist(rng);
    EXPECT_EQ(m.assignSpeaker(v, 2)->id(), std::to_string(i + 1));
  }
  // No perturbed voice founded a new speaker, so the count stays at 8.
  EXPECT_EQ(m.speakerCount(), voices.size());
}
