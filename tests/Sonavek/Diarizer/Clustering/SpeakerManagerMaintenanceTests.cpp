/*
 * Tests the maintenance side of SpeakerManager: permanence flags, merging one speaker into
 * another, proposing merges, removing speakers one at a time, by inactivity or by predicate,
 * upserting, moving one segment's raw embedding between speakers, and the global statistics. Each
 * case builds a fresh manager from speakers inserted through upsertSpeaker, so numeric ids raise
 * the manager's next-id counter before the call under test runs. Log output is captured per case
 * with Logs. The captured lines are compared either whole, which pins the wording, or through has,
 * which also pins the log level. Many cases also check that the next-id counter is left where it
 * was.
 */
#include "Sonavek/Diarizer/Clustering/SpeakerManager.hpp"
#include "Sonavek/Diarizer/Clustering/SpeakerUtilities.hpp"

#include "tests/Sonavek/Diarizer/Clustering/SpeakerTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

using namespace sonavek;
using platform::UUID;
using platform::system::LogType;
using speakertest::atDistance;
using speakertest::axis;
using speakertest::Logs;
using std::chrono::seconds;

namespace {

// A fixed instant 1,700,000,000 seconds after SpeakerDate's epoch; it lies in the past, so any
// timestamp the manager sets to now compares greater, which the updatedAt checks in the upsert
// tests rely on.
const SpeakerDate kMaintenanceT0 = SpeakerDate{} + seconds(1'700'000'000);

// The same four constructor values as makeManager in the assignment suite, so both suites run
// against one configuration.
SpeakerManager makeMaintenanceManager() { return SpeakerManager(0.84f, 0.56f, 1.0f, 2.0f); }

// Builds a speaker with duration 3.0 and both timestamps at kMaintenanceT0; the constructor
// normalises the embedding and leaves updateCount at 1, which the merge and statistics
// expectations add up from.
Speaker known(const std::string& id, std::vector<float> embedding, bool permanent = false, size_t history = 0) {
  Speaker s(id, "Name " + id, embedding, 3.0f, kMaintenanceT0, kMaintenanceT0, permanent);
  // History entries go straight into rawEmbeddings, skipping addRawEmbedding's energy gate and its
  // cap; entry i lies along axis i, one second after the previous one, so each has its own segment
  // id and timestamp.
  for (size_t i = 0; i < history; ++i) s.rawEmbeddings.emplace_back(UUID::random(), axis(i), kMaintenanceT0 + seconds(int(i)));
  return s;
}

// Inserts through upsertSpeaker, which raises the next-id counter for numeric ids: speakers "1"
// and "2" leave it at 3, as RemoveOne checks.
SpeakerManager withSpeakers(const std::vector<Speaker>& speakers) {
  SpeakerManager m = makeMaintenanceManager();
  for (const auto& s : speakers) m.upsertSpeaker(s);
  return m;
}

}  // namespace

TEST(SpeakerManagerMaintenance, Permanence) {
  Logs logs("SpeakerManager");
  SpeakerManager m = withSpeakers({known("b", axis(0)), known("a", axis(1)), known("c", axis(2))});
  m.makeSpeakerPermanent("b");
  m.makeSpeakerPermanent("a");
  m.makeSpeakerPermanent("a");
  m.makeSpeakerPermanent("zz");
  // Ids come back in string order: b was marked first, yet a is listed first; marking a twice adds
  // no duplicate, and the unknown zz adds nothing.
  EXPECT_EQ(m.permanentSpeakerIds(), (std::vector<std::string>{"a", "b"}));
  m.revokePermanence("b");
  m.revokePermanence("zz");
  EXPECT_EQ(m.permanentSpeakerIds(), std::vector<std::string>{"a"});
  m.resetPermanentFlags();
  EXPECT_TRUE(m.permanentSpeakerIds().empty());
  // Successful changes are logged at info level and unknown ids at error level.
  EXPECT_TRUE(logs.has(LogType::info, "Marking speaker a as permanent."));
  EXPECT_TRUE(logs.has(LogType::error, "Failed to mark speaker zz as permanent (speaker not found)."));
  EXPECT_TRUE(logs.has(LogType::info, "Revoking permanence from speaker b."));
  EXPECT_TRUE(logs.has(LogType::error, "Failed to revoke permanence from speaker zz (speaker not found)."));
}

// mergeSpeaker logs nothing in any of these cases, whether it merges or refuses; a refusal leaves
// both speakers as they were, and a merge removes the source and keeps the destination's id.
TEST(SpeakerManagerMaintenance, MergeSpeakerAndItsSilentRefusals) {
  struct Case {
    const char* what;
    std::string source, destination;
    bool sourcePermanent;
    bool stopIfPermanent;
    bool merged;
  };
  const Case cases[] = {
      {"same ids", "1", "1", false, true, false},
      {"missing source", "9", "2", false, true, false},
      {"missing destination", "1", "9", false, true, false},
      {"permanent source stopped", "1", "2", true, true, false},
      {"permanent source merged", "1", "2", true, false, true},
      {"plain merge", "1", "2", false, true, true},
  };
  for (const auto& c : cases) {
    // Source "1" has two history entries and destination "2" has three, each with duration 3.0 and
    // updateCount 1, so a merge gives 2 + 3 = 5 entries, duration 6.0 and updateCount 2; the
    // counter starts at 3 because of the two numeric ids.
    SpeakerManager m = withSpeakers({known("1", axis(0), c.sourcePermanent, 2), known("2", axis(1), false, 3)});
    const auto next = m.nextSpeakerIdForTesting();
    Logs logs("SpeakerManager");
    // stopIfPermanent only matters when the source is permanent: the "permanent source merged"
    // case passes false, and the merge goes ahead.
    m.mergeSpeaker(c.source, c.destination, std::string("Joined"), c.stopIfPermanent);
    EXPECT_TRUE(logs.messages().empty()) << c.what;
    // Neither merging nor refusing changes the next-id counter.
    EXPECT_EQ(m.nextSpeakerIdForTesting(), next) << c.what;
    if (c.merged) {
      EXPECT_EQ(m.speakerIds(), std::vector<std::string>{"2"}) << c.what;
      const Speaker d = *m.getSpeaker("2");
      // The name argument replaces the destination's name.
      EXPECT_EQ(d.name, "Joined");
      EXPECT_EQ(d.rawEmbeddings.size(), 5u);
      EXPECT_EQ(d.duration, 6.0f);
      EXPECT_EQ(d.updateCount, 2);
    } else {
      EXPECT_EQ(m.speakerCount(), 2u) << c.what;
      EXPECT_EQ(m.getSpeaker("2")->name, "Name 2") << c.what;
    }
  }
}

TEST(SpeakerManagerMaintenance, MergeProposals) {
  // Which of the two is met first depends on the map's order; take it from
  // the speaker list and check the rule against that order.
  struct Case {
    const char* what;
    bool firstPermanent, secondPermanent, exclude;
    float distance;
    int proposal;  // 0 none, 1 second into first, 2 first into second
  };
  // Reading the cases: a pair is proposed only when its distance is strictly below 0.5, so the
  // equal case gets none; the first speaker is the destination unless the second is permanent, in
  // which case the first is merged into the second; with both permanent and exclude set, nothing
  // is proposed and an info line is logged; with exclude unset, the second-is-permanent rule
  // applies.
  const Case cases[] = {
      {"neither permanent", false, false, true, 0.3f, 1},
      {"later permanent", false, true, true, 0.3f, 2},
      {"earlier permanent", true, false, true, 0.3f, 1},
      {"both permanent excluded", true, true, true, 0.3f, 0},
      {"both permanent allowed", true, true, false, 0.3f, 2},
      {"distance equal to threshold", false, false, true, 0.5f, 0},
  };
  for (const auto& c : cases) {
    // p sits on axis 0 and q at exactly c.distance from it, so the pair's distance is the case's
    // distance.
    SpeakerManager m = withSpeakers({known("p", axis(0)), known("q", atDistance(c.distance))});
    const auto order = m.getSpeakerList();
    const std::string first = order[0].id(), second = order[1].id();
    if (c.firstPermanent) m.makeSpeakerPermanent(first);
    if (c.secondPermanent) m.makeSpeakerPermanent(second);
    Logs logs("SpeakerManager");
    // The threshold is passed explicitly, so the stored speakerThreshold plays no part in these
    // cases.
    const auto pairs = m.findMergeablePairs(0.5f, c.exclude);
    if (c.proposal == 0) {
      EXPECT_TRUE(pairs.empty()) << c.what;
    } else {
      ASSERT_EQ(pairs.size(), 1u) << c.what;
      EXPECT_EQ(pairs[0].speakerToMerge, c.proposal == 1 ? second : first) << c.what;
      EXPECT_EQ(pairs[0].destination, c.proposal == 1 ? first : second) << c.what;
    }
    if (c.firstPermanent && c.secondPermanent && c.exclude) {
      EXPECT_TRUE(logs.has(LogType::info,
                           "findMergeablePairs: Skipping " + first + " and " + second + " as both are permanent"));
    }
    // findMergeablePairs only proposes merges; both speakers remain.
    EXPECT_EQ(m.speakerCount(), 2u);
  }
  // Three close speakers give three pairs in walk order; the stored threshold applies by default.
  SpeakerManager three = withSpeakers({known("a", axis(0)), known("b", atDistance(0.1f)), known("c", atDistance(0.2f))});
  // With a threshold of 0.5 every pair qualifies: a and b are 0.1 apart, a and c 0.2, and b and c,
  // both in the plane of axes 0 and 1, about 0.02.
  three.speakerThreshold = 0.5f;
  const auto pairs = three.findMergeablePairs();
  // The first and last pairs match an earlier-before-later walk over the speaker list, with the
  // earlier speaker as destination: (0, 1) comes first and (1, 2) comes last.
  ASSERT_EQ(pairs.size(), 3u);
  const auto order = three.getSpeakerList();
  EXPECT_EQ(pairs[0].destination, order[0].id());
  EXPECT_EQ(pairs[0].speakerToMerge, order[1].id());
  EXPECT_EQ(pairs[2].destination, order[1].id());
  EXPECT_EQ(pairs[2].speakerToMerge, order[2].id());
}

TEST(SpeakerManagerMaintenance, RemoveOne) {
  struct Case {
    const char* what;
    std::string id;
    bool keepIfPermanent;
    bool removed;
    std::string line;
  };
  // keepIfPermanent protects speaker "2" only while it is set; a missing id and a protected
  // speaker each produce a single log line and leave the set of speakers unchanged.
  const Case cases[] = {
      {"plain", "1", true, true, "Removing speaker: 1"},
      {"permanent kept", "2", true, false, "Failed to remove speaker: 2 (Speaker is permanent)"},
      {"permanent removed", "2", false, true, "Removing speaker: 2"},
      {"missing", "9", true, false, "Failed to remove speaker: 9 (Speaker not found)"},
  };
  for (const auto& c : cases) {
    SpeakerManager m = withSpeakers({known("1", axis(0)), known("2", axis(1), true)});
    Logs logs("SpeakerManager");
    m.removeSpeaker(c.id, c.keepIfPermanent);
    // Presence is expected only for the kept permanent speaker; "9" never existed, so hasSpeaker
    // is false for it in every case.
    EXPECT_EQ(m.hasSpeaker(c.id), !c.removed && c.id != "9") << c.what;
    EXPECT_EQ(logs.messages(), std::vector<std::string>{c.line}) << c.what;
    // The counter stays at 3 from loading "1" and "2": removing a speaker never lowers it, so a
    // removed numeric id is not handed out again.
    EXPECT_EQ(m.nextSpeakerIdForTesting(), 3) << c.what;
  }
}

TEST(SpeakerManagerMaintenance, RemoveByInactivityAndPredicate) {
  // old and oldKept were last updated 10 seconds before kMaintenanceT0 and edge exactly at it;
  // oldKept is permanent.
  auto make = [] {
    Speaker old = known("old", axis(0));
    old.updatedAt = kMaintenanceT0 - seconds(10);
    Speaker edge = known("edge", axis(1));  // updatedAt == kMaintenanceT0
    Speaker oldKept = known("oldKept", axis(2), true);
    oldKept.updatedAt = kMaintenanceT0 - seconds(10);
    SpeakerManager m = makeMaintenanceManager();
    // The names old, edge and oldKept are not numeric, so loading them leaves the counter at 1.
    for (const auto& s : {old, edge, oldKept}) m.initializeKnownSpeakers({s}, SpeakerInitializationMode::skip, true);
    return m;
  };
  {
    SpeakerManager m = make();
    Logs logs("SpeakerManager");
    // With a date cutoff, only speakers updated strictly before it are removed: edge, updated
    // exactly at the cutoff, stays, and oldKept stays because a true second argument keeps
    // permanent speakers.
    m.removeSpeakersInactive(kMaintenanceT0, true);
    EXPECT_EQ(m.speakerIds(), (std::vector<std::string>{"edge", "oldKept"}));
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"Removing speaker old due to inactivity"});
  }
  {
    SpeakerManager m = make();
    // With false, the permanent oldKept is removed as well.
    m.removeSpeakersInactive(kMaintenanceT0, false);
    EXPECT_EQ(m.speakerIds(), std::vector<std::string>{"edge"});
  }
  {
    SpeakerManager m = make();
    // The numeric form counts seconds of inactivity back from now.
    m.removeSpeakersInactive(60.0 * 60 * 24 * 365 * 1000, true);  // a thousand years: nothing is that old
    EXPECT_EQ(m.speakerCount(), 3u);
    m.removeSpeakersInactive(0.0, true);  // everything is older than now
    EXPECT_EQ(m.speakerIds(), std::vector<std::string>{"oldKept"});
    // A 1e300-second cutoff and a NaN cutoff both remove nothing here, even though oldKept is not
    // protected.
    m.removeSpeakersInactive(1e300, false);
    m.removeSpeakersInactive(std::nan(""), false);
    EXPECT_EQ(m.speakerCount(), 1u);
  }
  {
    SpeakerManager m = make();
    // Three far-apart new speakers get the ids 1, 2 and 3, since the loaded names left the counter
    // at 1; that makes six speakers in all.
    for (int i = 0; i < 3; ++i) m.assignSpeaker(axis(10 + i), 2);
    const auto next = m.nextSpeakerIdForTesting();
    size_t calls = 0;
    Logs logs("SpeakerManager");
    // By default removeSpeakers keeps permanent speakers, even though the predicate is asked about
    // them and answers true.
    m.removeSpeakers([&](const Speaker&) {
      ++calls;
      return true;
    });
    EXPECT_EQ(calls, 6u);  // permanent speakers are asked too
    EXPECT_EQ(m.speakerIds(), std::vector<std::string>{"oldKept"});
    EXPECT_EQ(m.nextSpeakerIdForTesting(), next);
    EXPECT_TRUE(logs.has(LogType::info, "Removing speaker 2 based on predicate"));
    m.removeSpeakers([](const Speaker&) { return true; }, false);
    EXPECT_EQ(m.speakerCount(), 0u);
    // Even after the store is emptied the counter is untouched, so the next speaker founded takes
    // id 4, not 1.
    EXPECT_EQ(m.assignSpeaker(axis(0), 2)->id(), std::to_string(next));
  }
}

TEST(SpeakerManagerMaintenance, Upserts) {
  struct Case {
    const char* what;
    std::string id;
    std::optional<std::string> name;
    int64_t nextBefore;
    int64_t nextAfter;
    std::string expectedName;
  };
  // Reading the cases: a numeric id at or above the counter raises it to id + 1 (12 gives 13, and
  // "+20", sign included, gives 21); a smaller id or a non-numeric one leaves it at 5; without a
  // name, the id becomes the name.
  const Case cases[] = {
      {"numeric above the counter", "12", std::nullopt, 5, 13, "12"},
      {"numeric below the counter", "3", std::string("Three"), 5, 5, "Three"},
      {"name-like id", "bob", std::nullopt, 5, 5, "bob"},
      {"signed", "+20", std::nullopt, 5, 21, "+20"},
  };
  for (const auto& c : cases) {
    SpeakerManager m = makeMaintenanceManager();
    // Founding four speakers on distinct axes brings the counter to 5; removing them all
    // afterwards keeps it there, so only the upsert can move it.
    for (int i = 0; i < c.nextBefore - 1; ++i) m.assignSpeaker(axis(i), 2);
    ASSERT_EQ(m.nextSpeakerIdForTesting(), c.nextBefore);
    m.removeSpeakers([](const Speaker&) { return true; });
    Logs logs("SpeakerManager");
    // The embedding (0, 3, 4) has length 5, so inserting normalises it to (0, 0.6, 0.8); the
    // missing update time becomes now, which is why updatedAt ends up later than kMaintenanceT0.
    m.upsertSpeaker(c.id, c.name, {0, 3, 4}, 2.5f, {}, 7, kMaintenanceT0, std::nullopt, true);
    EXPECT_EQ(m.nextSpeakerIdForTesting(), c.nextAfter) << c.what;
    const Speaker s = *m.getSpeaker(c.id);
    EXPECT_EQ(s.name, c.expectedName) << c.what;
    EXPECT_NEAR(s.currentEmbedding[1], 0.6f, 1e-6) << c.what;  // inserted: normalised, length not checked
    EXPECT_EQ(s.updateCount, 7);
    EXPECT_EQ(s.createdAt, kMaintenanceT0);
    EXPECT_GT(s.updatedAt, kMaintenanceT0);
    EXPECT_TRUE(s.isPermanent);
    // An insert logs exactly one line.
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"Inserted new speaker: " + c.id});
  }
}

TEST(SpeakerManagerMaintenance, UpsertUpdatesInPlace) {
  SpeakerManager m = withSpeakers({known("1", axis(0), true, 2)});
  const Speaker before = *m.getSpeaker("1");
  Logs logs("SpeakerManager");
  // The incoming speaker is not permanent and has an empty history; its update time is 50 seconds
  // earlier than its creation time.
  Speaker incoming("1", "Renamed", axis(5), 9.0f, kMaintenanceT0 + seconds(100), kMaintenanceT0 + seconds(50), false);
  incoming.updateCount = 42;
  incoming.currentEmbedding = {1, 2, 3};  // stored unchanged on update
  // An update takes the name, embedding, duration, update count, history and update time from the
  // incoming speaker, but keeps the stored createdAt and the stored permanent flag.
  m.upsertSpeaker(incoming);
  const Speaker after = *m.getSpeaker("1");
  EXPECT_EQ(after.currentEmbedding, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(after.name, "Renamed");
  EXPECT_EQ(after.duration, 9.0f);
  EXPECT_EQ(after.updateCount, 42);
  EXPECT_TRUE(after.rawEmbeddings.empty());
  EXPECT_EQ(after.createdAt, before.createdAt);
  // The incoming updatedAt is taken as given, even though it lies 50 seconds before the incoming
  // createdAt.
  EXPECT_EQ(after.updatedAt, kMaintenanceT0 + seconds(50));
  EXPECT_TRUE(after.isPermanent);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"Updated existing speaker: 1"});
  // Without a name the name stays; without an update time it is now.
  m.upsertSpeaker("1", std::nullopt, axis(1), 1, {}, 1, std::nullopt, std::nullopt, false);
  EXPECT_EQ(m.getSpeaker("1")->name, "Renamed");
  // Now is later than kMaintenanceT0 + 100 s, the latest time set so far.
  EXPECT_GT(m.getSpeaker("1")->updatedAt, kMaintenanceT0 + seconds(100));
}

TEST(SpeakerManagerMaintenance, ReassignSegment) {
  Speaker from = known("a", axis(0), false, 3);
  Speaker to = known("b", axis(1), false, 1);
  // The segment to move is the middle one of a's three history entries, so the check on a
  // afterwards can see that index 1 now holds a different entry.
  const UUID moved = from.rawEmbeddings[1].segmentId;
  struct Case {
    const char* what;
    UUID segment;
    std::string source, destination;
    bool ok;
    std::string line;
  };
  const UUID stranger = UUID::random();
  // Each failure returns false with exactly one log line: a missing speaker on either side, a
  // segment that a does not hold, and a move to the same speaker, which is refused even though a
  // holds the segment.
  const Case cases[] = {
      {"moved", moved, "a", "b", true, "Reassigned segment " + moved.uuidString() + " from a to b"},
      {"missing source", moved, "x", "b", false, "One or both speakers not found: from=x, to=b"},
      {"missing destination", moved, "a", "y", false, "One or both speakers not found: from=a, to=y"},
      {"segment not held", stranger, "a", "b", false,
       "Segment " + stranger.uuidString() + " not found in speaker a"},
      {"to itself", moved, "a", "a", false,
       "Cannot reassign segment " + moved.uuidString() + " from speaker a to itself"},
  };
  for (const auto& c : cases) {
    // Copies of from and to are upserted into a fresh manager each round, so a move in one case
    // does not carry over into the next.
    SpeakerManager m = withSpeakers({from, to});
    const Speaker a0 = *m.getSpeaker("a"), b0 = *m.getSpeaker("b");
    Logs logs("SpeakerManager");
    EXPECT_EQ(m.reassignSegment(c.segment, c.source, c.destination), c.ok) << c.what;
    EXPECT_EQ(logs.messages(), std::vector<std::string>{c.line}) << c.what;
    const Speaker a1 = *m.getSpeaker("a"), b1 = *m.getSpeaker("b");
    if (c.ok) {
      ASSERT_EQ(a1.rawEmbeddings.size(), 2u);
      ASSERT_EQ(b1.rawEmbeddings.size(), 2u);
      // The moved entry is appended after b's existing one.
      EXPECT_EQ(b1.rawEmbeddings.back().segmentId, moved);
      EXPECT_NE(a1.rawEmbeddings[1].segmentId, moved);
    } else {
      EXPECT_EQ(a1.rawEmbeddings.size(), 3u) << c.what;
      EXPECT_EQ(b1.rawEmbeddings.size(), 1u) << c.what;
    }
    // Nothing else changes.
    EXPECT_EQ(a1.currentEmbedding, a0.currentEmbedding);
    EXPECT_EQ(b1.currentEmbedding, b0.currentEmbedding);
    EXPECT_EQ(a1.updatedAt, a0.updatedAt);
    EXPECT_EQ(b1.updateCount, b0.updateCount);
    EXPECT_EQ(b1.duration, b0.duration);
  }
}

TEST(SpeakerManagerMaintenance, GlobalStats) {
  {
    Logs logs("SpeakerManager");
    // An empty manager gives zero for every field and writes no log line.
    const auto empty = makeMaintenanceManager().getGlobalSpeakerStats();
    EXPECT_EQ(empty.totalSpeakers, 0);
    EXPECT_EQ(empty.totalDuration, 0.0f);
    EXPECT_EQ(empty.averageConfidence, 0.0f);
    EXPECT_EQ(empty.speakersWithHistory, 0);
    EXPECT_TRUE(logs.messages().empty());
  }
  {
    Speaker a = known("a", axis(0), false, 2);
    Speaker b = known("b", axis(1));
    a.updateCount = 30;
    b.updateCount = 10;
    b.duration = 1.5f;
    // a has two history entries and b has none, so one speaker counts as having history; the
    // durations add up to 3.0 + 1.5 = 4.5.
    SpeakerManager m = withSpeakers({a, b});
    Logs logs("SpeakerManager");
    const auto stats = m.getGlobalSpeakerStats();
    EXPECT_EQ(stats.totalSpeakers, 2);
    EXPECT_EQ(stats.totalDuration, 4.5f);
    EXPECT_EQ(stats.averageConfidence, 1.0f);
    EXPECT_EQ(stats.speakersWithHistory, 1);
    EXPECT_EQ(logs.messages(), std::vector<std::string>{
                                   "Global stats - Speakers: 2, Duration: 4.5s, Avg confidence: 2.00, With history: 1"});
  }
  {
    Speaker a = known("a", axis(0));
    a.updateCount = 3;
    SpeakerManager m = withSpeakers({a});
    EXPECT_FLOAT_EQ(m.getGlobalSpeakerStats().averageConfidence, 0.3f);
  }
}
