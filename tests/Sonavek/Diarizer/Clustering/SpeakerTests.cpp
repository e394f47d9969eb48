/*
 * Tests the Speaker record, its RawEmbedding history entries and the SendableSpeaker summary,
 * together with their JSON form. A speaker keeps a capped history of raw embeddings and a main
 * embedding; additions must pass an energy gate, and the main embedding is the normalised mean of
 * the history entries that share the first entry's length. updateMainEmbedding blends that mean
 * with the new segment by alpha. mergeWith adds two speakers' histories and counts, sorting newest
 * first and trimming to 50 only when the combined history is too long. The coding tests check key
 * order and exact round trips, and that decoding rejects missing keys and wrongly typed values
 * without normalising or trimming what it reads.
 */
#include "Sonavek/Diarizer/Clustering/Speaker.hpp"

#include "Platform/Core/JsonDecoding.hpp"
#include "tests/Sonavek/Diarizer/Clustering/SpeakerTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>

using namespace sonavek;
using platform::UUID;
using speakertest::axis;
using std::chrono::seconds;

namespace {

// A fixed past instant for every timestamp here; it is earlier than any now that the methods under
// test set.
const SpeakerDate kEpoch = SpeakerDate{} + seconds(1'700'000'000);

// A history entry with a fresh random segment id, a unit vector along the given axis and a
// timestamp offset from kEpoch.
RawEmbedding entry(size_t axisIndex, int secondsOffset = 0, size_t n = 256) {
  return RawEmbedding(UUID::random(), axis(axisIndex, n), kEpoch + seconds(secondsOffset));
}

// Pushes entries straight into rawEmbeddings, bypassing the gate and the 50-entry cap, so
// histories of 60 can be built; timestamps rise by one second per entry from firstOffset.
Speaker speakerWith(const std::string& id, size_t historySize, int firstOffset = 0) {
  Speaker s(id, std::nullopt, axis(0));
  for (size_t i = 0; i < historySize; ++i) s.rawEmbeddings.push_back(entry(i % 256, firstOffset + int(i)));
  return s;
}

// Compares element by element within a tolerance, because normalisation leaves rounding in the
// last bits.
void expectVectorNear(const std::vector<float>& got, const std::vector<float>& want, float tol = 1e-6f) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "index " << i;
}

}  // namespace

TEST(Speaker, InitialiserDefaultsAndNormalises) {
  const auto before = platform::WallClock::now();
  // With no id, a 36-character UUID string is generated and the name defaults to it; updateCount
  // starts at 1 and both timestamps are the same now.
  Speaker anon(std::nullopt, std::nullopt, {});
  EXPECT_EQ(anon.id().size(), 36u);
  EXPECT_TRUE(UUID::parse(anon.id()).has_value());
  EXPECT_EQ(anon.name, anon.id());
  EXPECT_TRUE(anon.currentEmbedding.empty());
  EXPECT_EQ(anon.updateCount, 1);
  EXPECT_TRUE(anon.rawEmbeddings.empty());
  EXPECT_FALSE(anon.isPermanent);
  EXPECT_EQ(anon.duration, 0.0f);
  EXPECT_GE(anon.createdAt, before);
  EXPECT_EQ(anon.createdAt, anon.updatedAt);

  Speaker named("7", "Ann", {3, 4}, 2.5f, kEpoch, kEpoch + seconds(1), true);
  EXPECT_EQ(named.id(), "7");
  EXPECT_EQ(named.name, "Ann");
  // (3, 4) has length 5 and is stored as (0.6, 0.8).
  expectVectorNear(named.currentEmbedding, {0.6f, 0.8f});
  EXPECT_EQ(named.duration, 2.5f);
  EXPECT_EQ(named.createdAt, kEpoch);
  EXPECT_EQ(named.updatedAt, kEpoch + seconds(1));
  EXPECT_TRUE(named.isPermanent);

  // Identity is the id alone.
  Speaker other("7", "Bob", {1, 0});
  EXPECT_TRUE(named == other);
  EXPECT_EQ(std::hash<Speaker>{}(named), std::hash<Speaker>{}(other));
  EXPECT_FALSE(named == Speaker("8", "Ann", {3, 4}));
}

TEST(Speaker, RawEmbeddingInitialiserNormalises) {
  // The constructor normalises (0, 5) to (0, 1).
  RawEmbedding e(UUID::random(), {0, 5}, kEpoch);
  expectVectorNear(e.embedding, {0, 1});
}

TEST(Speaker, AddRawEmbeddingEnergyGate) {
  struct Case {
    const char* what;
    std::vector<float> embedding;
    bool accepted;
  };
  // The float just above 0.1; multiplied by 1.01 its square is about 0.0102, just over the 0.01
  // gate that the next test hits exactly.
  const float justAbove = std::nextafter(0.1f, 1.0f);
  const Case cases[] = {
      {"all zero", std::vector<float>(256, 0.0f), false},
      {"NaN", {std::numeric_limits<float>::quiet_NaN(), 1.0f}, false},
      {"just above", {justAbove * 1.01f}, true},
      {"unit", axis(3), true},
  };
  for (const auto& c : cases) {
    Speaker s("1", std::nullopt, axis(0));
    const auto embeddingBefore = s.currentEmbedding;
    // Bypass the initialiser's normalisation to test the gate on raw values.
    auto json = RawEmbedding(UUID::random(), {1}, kEpoch).toJson();
    // fromJson keeps values as written, as StoredValuesAreNotNormalisedOrTrimmed checks, so a zero
    // or NaN vector reaches addRawEmbedding intact.
    json["embedding"] = platform::Json::array();
    for (float x : c.embedding) json["embedding"].push_back(x);
    s.addRawEmbedding(RawEmbedding::fromJson(json));
    EXPECT_EQ(s.rawEmbeddings.size(), c.accepted ? 1u : 0u) << c.what;
    // A rejected entry leaves the main embedding as it was; NaN is rejected just as the all-zero
    // vector is.
    if (!c.accepted) {
      EXPECT_EQ(s.currentEmbedding, embeddingBefore) << c.what;
    }
  }
}

TEST(Speaker, AddRawEmbeddingSumOfSquaresExactlyPointZeroOneIsIgnored) {
  // Values whose squares add to exactly 0.01f.
  std::vector<float> v = {0.06f, 0.08f};
  // 0.0036 + 0.0064 comes to exactly 0.01f in float arithmetic; the assertion keeps the test
  // meaningful, showing that an entry exactly at the gate is ignored and that the sum must be
  // strictly above 0.01.
  ASSERT_EQ(v[0] * v[0] + v[1] * v[1], 0.01f);
  auto json = RawEmbedding(UUID::random(), {1}, kEpoch).toJson();
  json["embedding"] = {0.06f, 0.08f};
  // The speaker's own 2-dimensional embedding matches the entry's length.
  Speaker s("1", std::nullopt, axis(0, 2));
  s.addRawEmbedding(RawEmbedding::fromJson(json));
  EXPECT_TRUE(s.rawEmbeddings.empty());
}

TEST(Speaker, HistoryKeepsFiftyByDroppingTheFront) {
  struct Case {
    size_t start;
    size_t after;
  };
  // A decoded history may exceed 50; each accepted addition drops one front entry.
  for (const Case c : {Case{0, 1}, Case{49, 50}, Case{50, 50}, Case{60, 60}}) {
    Speaker s = speakerWith("1", c.start);
    // The second entry is remembered because, once the front entry is dropped, it becomes the new
    // first.
    const auto secondId = c.start > 1 ? std::optional(s.rawEmbeddings[1].segmentId) : std::nullopt;
    const auto added = entry(5, 1000);
    // 0 → 1 and 49 → 50 only append; 50 → 50 and 60 → 60 append and drop the oldest entry, so a
    // single addition does not cut an oversized decoded history back to 50.
    s.addRawEmbedding(added);
    ASSERT_EQ(s.rawEmbeddings.size(), c.after) << c.start;
    EXPECT_EQ(s.rawEmbeddings.back().segmentId, added.segmentId);
    if (c.start >= 50) {
      EXPECT_EQ(s.rawEmbeddings.front().segmentId, *secondId);
    }
  }
}

TEST(Speaker, RecalculateAveragesOnlyEntriesOfTheFirstLength) {
  Speaker s("1", std::nullopt, axis(0, 4));
  s.rawEmbeddings.push_back(entry(0, 0, 256));
  // This 192-value entry differs from the first entry's 256 values and is skipped; the mean of the
  // two axis vectors, (0.5, 0.5), normalises to (h, h) with h = √0.5 ≈ 0.7071, replacing the
  // 4-dimensional main embedding.
  s.rawEmbeddings.push_back(entry(0, 1, 192));
  s.rawEmbeddings.push_back(entry(1, 2, 256));
  s.recalculateMainEmbedding();
  ASSERT_EQ(s.currentEmbedding.size(), 256u);
  const float h = std::sqrt(0.5f);
  EXPECT_NEAR(s.currentEmbedding[0], h, 1e-6);
  EXPECT_NEAR(s.currentEmbedding[1], h, 1e-6);

  // An empty history, or an empty first entry, changes nothing.
  Speaker untouched("2", std::nullopt, axis(2, 4), 0, kEpoch, kEpoch);
  untouched.recalculateMainEmbedding();
  // The unchanged updatedAt shows that nothing was recomputed.
  EXPECT_EQ(untouched.updatedAt, kEpoch);
  untouched.rawEmbeddings.push_back(RawEmbedding(UUID::random(), {}, kEpoch));
  untouched.rawEmbeddings.push_back(entry(0, 0, 4));
  // The valid 4-value second entry is not used either, because the empty first entry sets the
  // length.
  untouched.recalculateMainEmbedding();
  EXPECT_EQ(untouched.currentEmbedding, axis(2, 4));
  EXPECT_EQ(untouched.updatedAt, kEpoch);
}

TEST(Speaker, UpdateMainEmbeddingBlends) {
  struct Case {
    const char* what;
    float alpha;
    std::vector<float> embedding;
    std::vector<float> expected;  // of the main embedding (2-D)
  };
  // History starts with one entry along x; the new segment is along y, so the
  // history mean is the normalised (1, 1).
  const float h = std::sqrt(0.5f);
  const Case cases[] = {
      {"alpha 1 keeps the history mean", 1.0f, {0, 3}, {h, h}},
      {"alpha 0 takes the new segment", 0.0f, {0, 3}, {0, 1}},
      {"alpha 0.5", 0.5f, {0, 3}, [&] {
         // The blend is alpha times the history mean (h, h) plus (1 − alpha) times the new unit
         // vector (0, 1), then normalised; at alpha 0.5 that is (0.5h, 0.5h + 0.5) divided by its
         // length.
         const float a = 0.5f * h, b = 0.5f * h + 0.5f;
         const float n = std::sqrt(a * a + b * b);
         return std::vector<float>{a / n, b / n};
       }()},
  };
  for (const auto& c : cases) {
    Speaker s("1", std::nullopt, {1, 0}, 1.0f, kEpoch, kEpoch);
    s.rawEmbeddings.push_back(RawEmbedding(UUID::random(), {1, 0}, kEpoch));
    const auto segment = UUID::random();
    // The segment (0, 3) is stored normalised as (0, 1) and joins the history before the mean is
    // taken, so the mean covers both (1, 0) and (0, 1).
    s.updateMainEmbedding(2.0f, c.embedding, segment, c.alpha);
    expectVectorNear(s.currentEmbedding, c.expected, 1e-6f);
    EXPECT_EQ(s.rawEmbeddings.size(), 2u) << c.what;
    EXPECT_EQ(s.rawEmbeddings.back().segmentId, segment);
    expectVectorNear(s.rawEmbeddings.back().embedding, {0, 1});
    // Duration becomes 1 + 2 = 3 and updateCount 1 + 1 = 2 in every case.
    EXPECT_EQ(s.duration, 3.0f) << c.what;
    EXPECT_EQ(s.updateCount, 2) << c.what;
    EXPECT_GT(s.updatedAt, kEpoch) << c.what;
  }
}

TEST(Speaker, UpdateMainEmbeddingWithOtherLengthKeepsTheHistoryMean) {
  Speaker s("1", std::nullopt, axis(0, 256), 1.0f, kEpoch, kEpoch);
  s.rawEmbeddings.push_back(entry(0, 0, 256));
  // The 192-value segment is still appended, but the mean uses only entries as long as the first
  // one, so the main embedding stays on axis 0 instead of blending; duration and count still grow.
  s.updateMainEmbedding(1.5f, axis(1, 192), UUID::random(), 0.9f);
  EXPECT_EQ(s.rawEmbeddings.size(), 2u);
  expectVectorNear(s.currentEmbedding, axis(0, 256));
  EXPECT_EQ(s.duration, 2.5f);
  EXPECT_EQ(s.updateCount, 2);
  EXPECT_GT(s.updatedAt, kEpoch);
}

TEST(Speaker, UpdateMainEmbeddingIgnoresQuietSegments) {
  Speaker s("1", std::nullopt, axis(0), 1.0f, kEpoch, kEpoch);
  std::vector<float> exactlyGate(256, 0.0f);  // sum of squares exactly 0.01f
  exactlyGate[0] = 0.06f;
  exactlyGate[1] = 0.08f;
  for (const auto& quiet : {std::vector<float>(256, 0.0f), exactlyGate}) {
    // Quiet segments change nothing: no history entry, no added duration, no count and no new
    // timestamp.
    s.updateMainEmbedding(5.0f, quiet, UUID::random(), 0.9f);
    EXPECT_TRUE(s.rawEmbeddings.empty());
    EXPECT_EQ(s.duration, 1.0f);
    EXPECT_EQ(s.updateCount, 1);
    EXPECT_EQ(s.updatedAt, kEpoch);
  }
}

TEST(Speaker, RemoveRawEmbedding) {
  Speaker s("1", std::nullopt, axis(7), 0, kEpoch, kEpoch);
  const auto only = entry(3);
  s.rawEmbeddings.push_back(only);
  // An unknown segment id returns nothing and leaves the history alone.
  EXPECT_FALSE(s.removeRawEmbedding(UUID::random()).has_value());
  EXPECT_EQ(s.rawEmbeddings.size(), 1u);
  const auto removed = s.removeRawEmbedding(only.segmentId);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->segmentId, only.segmentId);
  // Removing the last entry keeps the main embedding and updatedAt as they were, rather than
  // clearing them.
  EXPECT_TRUE(s.rawEmbeddings.empty());
  EXPECT_EQ(s.currentEmbedding, axis(7));
  EXPECT_EQ(s.updatedAt, kEpoch);

  // With entries left the main embedding is recomputed from them.
  Speaker two("2", std::nullopt, axis(7));
  two.rawEmbeddings = {entry(1), entry(2)};
  // With only axis 2's entry left, the main embedding becomes axis 2, replacing axis 7.
  two.removeRawEmbedding(two.rawEmbeddings[0].segmentId);
  expectVectorNear(two.currentEmbedding, axis(2));
}

TEST(Speaker, MergeWithTrimsToTheFiftyNewestNewestFirst) {
  struct Case {
    size_t mine, theirs, kept;
    bool sorted;
  };
  // Reading the cases: 30 + 30 and 50 + 1 exceed 50, so the combined history is sorted newest
  // first and cut to 50; 20 + 20 stays in combined order, with this speaker's entries first; 0 + 0
  // leaves the main embedding as it was.
  for (const Case c : {Case{30, 30, 50, true}, Case{20, 20, 40, false}, Case{50, 1, 50, true}, Case{0, 0, 0, false}}) {
    // This speaker's entries are older (offsets 0...) than the other's (1000...).
    Speaker a = speakerWith("a", c.mine, 0);
    Speaker b = speakerWith("b", c.theirs, 1000);
    a.duration = 1.5f;
    b.duration = 2.0f;
    a.updateCount = 3;
    b.updateCount = 4;
    a.createdAt = kEpoch;
    a.updatedAt = kEpoch;
    // Set on this speaker only, so the checks below show that mergeWith keeps this speaker's flag,
    // along with its id, name and createdAt.
    a.isPermanent = true;
    const auto mainBefore = a.currentEmbedding;
    const auto firstOfA = c.mine ? a.rawEmbeddings.front().segmentId : UUID{};
    a.mergeWith(b, std::nullopt);
    ASSERT_EQ(a.rawEmbeddings.size(), c.kept);
    if (c.sorted) {
      for (size_t i = 1; i < a.rawEmbeddings.size(); ++i) {
        EXPECT_GE(a.rawEmbeddings[i - 1].timestamp, a.rawEmbeddings[i].timestamp);
      }
      // The newest are kept: all of b's, then a's newest.
      EXPECT_EQ(a.rawEmbeddings.front().segmentId, b.rawEmbeddings.back().segmentId);
    } else if (c.kept > 0) {
      EXPECT_EQ(a.rawEmbeddings.front().segmentId, firstOfA);
      // Unsorted, b's first entry follows directly after this speaker's c.mine entries.
      EXPECT_EQ(a.rawEmbeddings[c.mine].segmentId, b.rawEmbeddings.front().segmentId);
    } else {
      EXPECT_EQ(a.currentEmbedding, mainBefore);
    }
    // Durations and counts add up: 1.5 + 2.0 = 3.5 and 3 + 4 = 7.
    EXPECT_EQ(a.duration, 3.5f);
    EXPECT_EQ(a.updateCount, 7);
    EXPECT_EQ(a.name, "a");
    EXPECT_EQ(a.id(), "a");
    EXPECT_EQ(a.createdAt, kEpoch);
    EXPECT_TRUE(a.isPermanent);
    // updatedAt moves to now.
    EXPECT_GT(a.updatedAt, kEpoch);
    EXPECT_EQ(b.rawEmbeddings.size(), c.theirs);  // the other is only read
  }
}

TEST(Speaker, MergeWithEqualTimestampsKeepsCombinedOrderAndTakesName) {
  Speaker a = speakerWith("a", 30, 0);
  Speaker b = speakerWith("b", 30, 0);
  // With every timestamp equal, the sort keeps entries in combined order; trimming 60 to 50 then
  // keeps a's 30 entries and b's first 20.
  for (auto& e : a.rawEmbeddings) e.timestamp = kEpoch;
  for (auto& e : b.rawEmbeddings) e.timestamp = kEpoch;
  const auto firstA = a.rawEmbeddings.front().segmentId;
  // Given a name, mergeWith takes it.
  a.mergeWith(b, std::string("Merged"));
  ASSERT_EQ(a.rawEmbeddings.size(), 50u);
  EXPECT_EQ(a.rawEmbeddings.front().segmentId, firstA);
  EXPECT_EQ(a.rawEmbeddings[30].segmentId, b.rawEmbeddings[0].segmentId);
  EXPECT_EQ(a.name, "Merged");
}

TEST(Speaker, SendableSummaries) {
  struct Case {
    const char* id;
    std::optional<int64_t> numeric;  // absent: hash-derived
  };
  // Reading the cases: a decimal string with an optional sign and leading zeros, within int64
  // range, becomes the numeric id; an empty string, a lone sign, letters, trailing characters, a
  // leading space or a value one past INT64_MAX fall back to a hash that is non-negative and the
  // same on every call.
  const Case cases[] = {
      {"12", 12},  {"-3", -3}, {"+7", 7}, {"007", 7}, {"9223372036854775807", INT64_MAX},
      {"", {}},    {"+", {}},  {"Speaker 1", {}}, {"12a", {}}, {" 7", {}}, {"9223372036854775808", {}},
  };
  for (const auto& c : cases) {
    // The name is empty, so the label falls back to "Speaker #" followed by the numeric id.
    Speaker s(c.id, "", {1, 0}, 2.0f, kEpoch, kEpoch + seconds(5));
    const SendableSpeaker summary = s.toSendable();
    if (c.numeric) {
      EXPECT_EQ(summary.id, *c.numeric) << c.id;
    } else {
      EXPECT_GE(summary.id, 0) << c.id;
      EXPECT_EQ(summary.id, SendableSpeaker::numericId(c.id)) << "stable for " << c.id;
    }
    EXPECT_EQ(summary.label(), "Speaker #" + std::to_string(summary.id));
    EXPECT_EQ(summary.duration, 2.0f);
    EXPECT_EQ(summary.mainEmbedding, s.currentEmbedding);
    EXPECT_EQ(summary.createdAt, kEpoch);
    EXPECT_EQ(summary.updatedAt, kEpoch + seconds(5));
  }
  EXPECT_NE(SendableSpeaker::numericId("alice"), SendableSpeaker::numericId("bob"));
  // An empty embedding still yields a summary, and a non-empty name becomes the label unchanged.
  EXPECT_EQ(Speaker("3", "", {}).toSendable().label(), "Speaker #3");
  EXPECT_EQ(Speaker("3", "Carol", {}).toSendable().label(), "Carol");
}

TEST(Speaker, SendableHashMagnitudeHasNoNegativeResult) {
  struct Case {
    int64_t in, out;
  };
  // hashMagnitude returns the absolute value, except that INT64_MIN, whose absolute value does not
  // fit in int64, maps to INT64_MAX.
  for (const Case c : {Case{5, 5}, Case{-5, 5}, Case{0, 0}, Case{INT64_MAX, INT64_MAX}, Case{-INT64_MAX, INT64_MAX},
                       Case{INT64_MIN, INT64_MAX}}) {
    EXPECT_EQ(SendableSpeaker::hashMagnitude(c.in), c.out) << c.in;
  }
}

TEST(Speaker, SendableEqualityIsIdAndName) {
  const SendableSpeaker a(1, "A", 1, {}, kEpoch, kEpoch);
  // Only id and name count: this one differs in its other constructor values and still compares
  // equal.
  EXPECT_TRUE(a == SendableSpeaker(1, "A", 9, {1}, kEpoch + seconds(1), kEpoch));
  EXPECT_FALSE(a == SendableSpeaker(1, "B", 1, {}, kEpoch, kEpoch));
  EXPECT_FALSE(a == SendableSpeaker(2, "A", 1, {}, kEpoch, kEpoch));
}

// MARK: - Encoded form

TEST(SpeakerCoding, RoundTripKeepsEveryFieldInKeyOrder) {
  Speaker s("4", "Dee", axis(2), 3.25f, kEpoch, kEpoch + seconds(9), true);
  s.updateCount = 17;
  s.rawEmbeddings = {entry(1, 1), entry(2, 2)};
  const platform::Json json = s.toJson();
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // The encoder writes the keys in this fixed order, which the test pins.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt",
                                            "updateCount", "rawEmbeddings", "isPermanent"}));
  std::vector<std::string> rawKeys;
  for (auto it = json["rawEmbeddings"][0].begin(); it != json["rawEmbeddings"][0].end(); ++it) rawKeys.push_back(it.key());
  EXPECT_EQ(rawKeys, (std::vector<std::string>{"segmentId", "embedding", "timestamp"}));
  // Segment ids are encoded as UUID strings.
  EXPECT_EQ(json["rawEmbeddings"][0]["segmentId"], s.rawEmbeddings[0].segmentId.uuidString());
  // 1 700 000 000 Unix seconds are 721 692 800 seconds after 2001-01-01.
  EXPECT_DOUBLE_EQ(json["createdAt"].get<double>(), 721692800.0);

  // Decoding from the dumped text, rather than from the Json object, checks that the numbers
  // survive printing and parsing exactly.
  const Speaker back = Speaker::fromJson(platform::Json::parse(json.dump()));
  EXPECT_EQ(back.id(), "4");
  EXPECT_EQ(back.name, "Dee");
  EXPECT_EQ(back.currentEmbedding, s.currentEmbedding);
  EXPECT_EQ(back.duration, 3.25f);
  EXPECT_EQ(back.createdAt, s.createdAt);
  EXPECT_EQ(back.updatedAt, s.updatedAt);
  EXPECT_EQ(back.updateCount, 17);
  ASSERT_EQ(back.rawEmbeddings.size(), 2u);
  EXPECT_EQ(back.rawEmbeddings[1].segmentId, s.rawEmbeddings[1].segmentId);
  EXPECT_EQ(back.rawEmbeddings[1].embedding, s.rawEmbeddings[1].embedding);
  EXPECT_EQ(back.rawEmbeddings[1].timestamp, s.rawEmbeddings[1].timestamp);
  EXPECT_TRUE(back.isPermanent);
  // Re-encoding the decoded speaker gives identical JSON.
  EXPECT_EQ(back.toJson(), json);
}

TEST(SpeakerCoding, RandomRecordsRoundTrip) {
  std::mt19937 rng(11);
  std::normal_distribution<float> dist(0, 1);
  // Dates range a billion seconds either side of SpeakerDate's epoch, so negative times are
  // covered too.
  std::uniform_real_distribution<double> when(-1e9, 1e9);
  for (int trial = 0; trial < 10; ++trial) {
    std::vector<float> v(256);
    for (float& x : v) x = dist(rng);
    const auto date = SpeakerDate{} + std::chrono::duration_cast<SpeakerDate::duration>(
                                          std::chrono::duration<double>(when(rng)));
    // The duration is a normal draw and may be negative; the round trip must hold for it as for
    // every other field.
    Speaker s(std::nullopt, std::nullopt, v, dist(rng), date, date);
    for (int i = 0; i < 3; ++i) s.rawEmbeddings.push_back(RawEmbedding(UUID::random(), v, date));
    const auto json = s.toJson();
    const auto back = Speaker::fromJson(platform::Json::parse(json.dump()));
    // Identical re-encoded JSON shows that fractional dates and floats come through the round trip
    // unaltered.
    EXPECT_EQ(back.toJson(), json);
    EXPECT_EQ(back.currentEmbedding, s.currentEmbedding);
  }
}

TEST(SpeakerCoding, StoredValuesAreNotNormalisedOrTrimmed) {
  Speaker s("1", std::nullopt, axis(0));
  auto json = s.toJson();
  // Decoding keeps this (3, 4) as written, whereas the constructor would make it (0.6, 0.8).
  json["currentEmbedding"] = {3.0, 4.0};
  // Sixty entries, more than the 50 that addRawEmbedding keeps, and all of them are decoded.
  for (int i = 0; i < 60; ++i) {
    auto raw = entry(0, i).toJson();
    raw["embedding"] = {0.0, 2.0};
    json["rawEmbeddings"].push_back(raw);
  }
  // Unknown keys are ignored, not rejected.
  json["extra"] = "ignored";
  const auto back = Speaker::fromJson(json);
  EXPECT_EQ(back.currentEmbedding, (std::vector<float>{3, 4}));
  ASSERT_EQ(back.rawEmbeddings.size(), 60u);
  EXPECT_EQ(back.rawEmbeddings[0].embedding, (std::vector<float>{0, 2}));
}

TEST(SpeakerCoding, MissingKeysAndWrongKindsFail) {
  Speaker s("1", "n", axis(0), 1, kEpoch, kEpoch);
  s.rawEmbeddings = {entry(1)};
  const auto good = s.toJson();
  for (const char* key : {"id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt", "updateCount",
                          "rawEmbeddings", "isPermanent"}) {
    // Each of the nine keys is required; removing any one of them throws DecodingError.
    auto json = good;
    json.erase(key);
    EXPECT_THROW(Speaker::fromJson(json), platform::json::DecodingError) << key;
  }
  // The three keys of a history entry are required as well.
  for (const char* key : {"segmentId", "embedding", "timestamp"}) {
    auto json = good;
    json["rawEmbeddings"][0].erase(key);
    EXPECT_THROW(Speaker::fromJson(json), platform::json::DecodingError) << key;
  }
  struct Bad {
    const char* key;
    platform::Json value;
  };
  // Each of these throws: a number where a string is needed, a non-number inside the embedding, a
  // date given as text, numbers out of range for the date or the count, a fractional count, a
  // non-entry in the history, and 1 in place of a boolean.
  const Bad bads[] = {
      {"id", 7},
      {"currentEmbedding", "x"},
      {"currentEmbedding", platform::Json::array({1, "a"})},
      {"duration", "1"},
      {"createdAt", "2001-01-01"},
      {"createdAt", 1e300},
      {"updateCount", 1.5},
      {"updateCount", 1e300},
      {"updateCount", 18446744073709551615ull},
      {"rawEmbeddings", platform::Json::array({1})},
      {"isPermanent", 1},
  };
  for (const auto& b : bads) {
    auto json = good;
    json[b.key] = b.value;
    EXPECT_THROW(Speaker::fromJson(json), platform::json::DecodingError) << b.key << " " << b.value.dump();
  }
  auto badUuid = good;
  // A segment id that does not parse as a UUID throws, and so does a top-level array in place of
  // an object.
  badUuid["rawEmbeddings"][0]["segmentId"] = "not-a-uuid";
  EXPECT_THROW(Speaker::fromJson(badUuid), platform::json::DecodingError);
  EXPECT_THROW(Speaker::fromJson(platform::Json::array()), platform::json::DecodingError);
}
