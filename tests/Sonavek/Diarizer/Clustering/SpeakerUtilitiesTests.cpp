/*
 * Exercises the speaker clustering helpers through table-driven gtest cases: cosine distance,
 * embedding validation, assignment decisions under the platform presets, closest-speaker search,
 * speaker creation, embedding blending, bounded raw-embedding histories and speaker merging. Most
 * tests loop over a Case table and open a fresh Logs capture for the "SpeakerUtilities" category
 * for each row. Each row calls one SU function, then compares both the result and the exact log
 * lines it produced. The anonymous-namespace helpers supply shared constants and a synthetic
 * history builder, so the capacity and ordering cases can check which entries survive by segment
 * id and timestamp.
 */
#include "Sonavek/Diarizer/Clustering/SpeakerUtilities.hpp"

#include "tests/Sonavek/Diarizer/Clustering/SpeakerTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

using namespace sonavek;
namespace SU = sonavek::SpeakerUtilities;
using platform::UUID;
using platform::system::LogType;
using speakertest::axis;
using speakertest::Logs;
using std::chrono::seconds;

namespace {

// Infinity is the value the distance functions return for unusable input. NaN checks that
// threshold comparisons reject it.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Fixed base time so expected timestamps can be compared exactly; history() offsets every entry
// from it.
const SpeakerDate kT0 = SpeakerDate{} + seconds(1'700'000'000);

// Builds n raw embeddings with fresh segment ids, axis(i % 256) vectors and timestamps one second
// apart starting firstOffset seconds after kT0, so later entries are strictly newer. MergeSpeakers
// passes offset 1000 to make every entry of the second history newer than the first.
std::vector<RawEmbedding> history(size_t n, int firstOffset) {
  std::vector<RawEmbedding> out;
  for (size_t i = 0; i < n; ++i) out.emplace_back(UUID::random(), axis(i % 256), kT0 + seconds(firstOffset + int(i)));
  return out;
}

}  // namespace

// Each row holds the inputs, the expected distance and the single log line expected, if any;
// invalid input yields infinity instead of failing.
TEST(SpeakerUtilities, CosineDistanceCases) {
  struct Case {
    const char* what;
    std::vector<float> a, b;
    float expected;
    const char* line;  // expected log line, or nullptr for none
  };
  std::vector<float> neg = axis(0);
  neg[0] = -1;
  // Squared norms 1.0005 and 0.9995 take the plain dot product: 0.9999997...
  const std::vector<float> nearA = {std::sqrt(1.0005f), 0};
  const std::vector<float> nearB = {std::sqrt(0.9995f), 0};
  // The expected value mirrors the shortcut: with both squared norms near 1, the dot product is
  // used without dividing by the norms, clamped at 1.
  const float plainDot = nearA[0] * nearB[0];
  // Worked case: {2,0} and {0.6,0.8} have dot 1.2 and squared norms 4 and 1, so similarity is 1.2
  // / sqrt(4·1) = 0.6 and distance 0.4. Scaling keeps direction, so {0,5,0} against {0,0.5,0}
  // gives 0. An empty pair is reported through the count message, not the zero-magnitude one.
  const Case cases[] = {
      {"same", axis(0), axis(0), 0.0f, nullptr},
      {"opposite", axis(0), neg, 2.0f, nullptr},
      {"orthogonal", axis(0), axis(1), 1.0f, nullptr},
      {"near-unit shortcut", nearA, nearB, 1.0f - std::min(plainDot, 1.0f), nullptr},
      {"norms 4 and 1 divide by 2", {2, 0}, {0.6f, 0.8f}, 1.0f - 1.2f / 2.0f, nullptr},
      {"lengths differ", axis(0, 256), axis(0, 192), kInf, "Invalid embeddings: a.count=256, b.count=192"},
      {"empty first", {}, {}, kInf, "Invalid embeddings: a.count=0, b.count=0"},
      {"zero first", std::vector<float>(4, 0.0f), axis(0, 4), kInf, "Zero magnitude embedding detected"},
      {"zero second", axis(0, 4), std::vector<float>(4, 0.0f), kInf, "Zero magnitude embedding detected"},
      {"scaled same direction", {0, 5, 0}, {0, 0.5f, 0}, 0.0f, nullptr},
  };
  for (const auto& c : cases) {
    // A new capture per row, so messages from earlier rows cannot leak into this row's comparison.
    Logs logs("SpeakerUtilities");
    EXPECT_FLOAT_EQ(SU::cosineDistance(c.a, c.b), c.expected) << c.what;
    if (c.line) {
      EXPECT_EQ(logs.messages(), std::vector<std::string>{c.line}) << c.what;
    } else {
      EXPECT_TRUE(logs.messages().empty()) << c.what;
    }
  }
}

TEST(SpeakerUtilities, ValidateEmbeddingCases) {
  struct Case {
    const char* what;
    std::vector<float> v;
    bool ok;
    std::vector<std::string> lines;
  };
  // The rows pin the check order: emptiness, then magnitude against 0.1, then finiteness. A norm
  // exactly equal to 0.1 fails, so the magnitude must exceed it. A NaN component makes the norm
  // NaN, which fails the magnitude comparison and is logged as "nan". An infinite component gives
  // an infinite norm that passes magnitude and is caught only by the NaN-or-Inf message.
  const Case cases[] = {
      {"empty", {}, false, {"Empty embedding"}},
      {"norm equals the minimum", {0.1f}, false, {"Low magnitude embedding: 0.1"}},
      {"zero", {0, 0}, false, {"Low magnitude embedding: 0.0"}},
      {"NaN", {1, kNaN}, false, {"Low magnitude embedding: nan"}},
      {"infinity", {1, kInf}, false, {"Embedding contains NaN or Inf"}},
      {"good", {0.3f, 0.4f}, true, {}},
  };
  for (const auto& c : cases) {
    Logs logs("SpeakerUtilities");
    EXPECT_EQ(SU::validateEmbedding(c.v, 0.1f), c.ok) << c.what;
    EXPECT_EQ(logs.messages(), c.lines) << c.what;
  }
}

TEST(SpeakerUtilities, PresetDecisions) {
  struct Case {
    float distance, duration;
    bool assign, update;
    const char* reason;
  };
  // Under macOS (assign below 0.65, update up to 0.45, speaker duration 4, segment duration 1), a
  // very close match assigns even for a 0.5 s segment but updates only at duration 4. Update holds
  // at 0.45 and stops at 0.5, and 0.4 at 2.0 assigns without updating. A 1.0 segment is long
  // enough. 0.6 at 0.5 fails on duration, and 0.65, infinity and NaN are too far.
  const Case cases[] = {
      {0.1f, 0.5f, true, false, "Very high confidence match"},
      {0.1f, 4.0f, true, true, "Very high confidence match"},
      {0.4f, 5.0f, true, true, "Sufficient confidence and duration"},
      {0.45f, 5.0f, true, true, "Sufficient confidence and duration"},
      {0.5f, 5.0f, true, false, "Sufficient confidence and duration"},
      {0.4f, 2.0f, true, false, "Sufficient confidence and duration"},
      {0.4f, 1.0f, true, false, "Sufficient confidence and duration"},
      {0.6f, 0.5f, false, false, "Duration too short"},
      {0.65f, 5.0f, false, false, "Distance too far"},
      {kInf, 5.0f, false, false, "Distance too far"},
      {kNaN, 5.0f, false, false, "Distance too far"},
  };
  for (const auto& c : cases) {
    const auto d = SU::shouldAssignSpeaker(c.distance, c.duration, SU::AssignmentConfig::macOS);
    EXPECT_EQ(d.shouldAssign, c.assign) << c.distance << " " << c.duration;
    EXPECT_EQ(d.shouldUpdate, c.update) << c.distance << " " << c.duration;
    EXPECT_EQ(d.reason, c.reason) << c.distance << " " << c.duration;
  }
  // Confidence is 1 − distance: 0.4 gives 0.6, and an infinite distance gives negative infinity.
  EXPECT_FLOAT_EQ(SU::shouldAssignSpeaker(0.4f, 5, SU::AssignmentConfig::macOS).confidence, 0.6f);
  EXPECT_EQ(SU::shouldAssignSpeaker(kInf, 5, SU::AssignmentConfig::macOS).confidence, -kInf);
  // iOS assigns only below 0.55.
  EXPECT_EQ(SU::shouldAssignSpeaker(0.6f, 5, SU::AssignmentConfig::iOS).reason, "Distance too far");
  // The same 0.6 distance that iOS rejects is assigned under the current preset, whose assignment
  // limit matches macOS.
  EXPECT_EQ(SU::shouldAssignSpeaker(0.6f, 5, SU::AssignmentConfig::current).reason, "Sufficient confidence and duration");
  struct Preset {
    const SU::AssignmentConfig& config;
    float assign;
  };
  // All three presets share the update, speaker and segment limits and differ only in the
  // assignment distance.
  for (const Preset p : {Preset{SU::AssignmentConfig::macOS, 0.65f}, Preset{SU::AssignmentConfig::iOS, 0.55f},
                         Preset{SU::AssignmentConfig::current, 0.65f}}) {
    EXPECT_EQ(p.config.maxDistanceForAssignment, p.assign);
    EXPECT_EQ(p.config.maxDistanceForUpdate, 0.45f);
    EXPECT_EQ(p.config.minSpeakerDuration, 4.0f);
    EXPECT_EQ(p.config.minSegmentDuration, 1.0f);
  }
}

TEST(SpeakerUtilities, FindClosestSpeaker) {
  // Two candidates sit at distance 0 and "a" must win, so ties keep the first minimum.
  const std::vector<Speaker> candidates = {Speaker("far", std::nullopt, axis(1)), Speaker("a", std::nullopt, axis(0)),
                                           Speaker("b", std::nullopt, axis(0))};
  const auto best = SU::findClosestSpeaker(axis(0), candidates);
  ASSERT_TRUE(best.speaker.has_value());
  EXPECT_EQ(best.speaker->id(), "a");
  EXPECT_FLOAT_EQ(best.distance, 0.0f);
  // With no candidates the result has no speaker and an infinite distance.
  const auto none = SU::findClosestSpeaker(axis(0), {});
  EXPECT_FALSE(none.speaker.has_value());
  EXPECT_EQ(none.distance, kInf);
  Logs logs("SpeakerUtilities");
  // A query of a different length makes every cosine distance infinite, so no candidate beats the
  // initial infinity and none is returned.
  const auto unreachable = SU::findClosestSpeaker(axis(0, 3), candidates);
  EXPECT_FALSE(unreachable.speaker.has_value());
  EXPECT_EQ(unreachable.distance, kInf);
}

TEST(SpeakerUtilities, SpeakerCreation) {
  struct Case {
    std::string id;
    std::optional<std::string> name;
    float duration;
    std::vector<float> embedding;
    std::optional<std::string> failure;  // absent: success
    std::string expectedName;
  };
  // {3,4} normalises to {0.6,0.8}, which both the params and the speaker expose. Duration must be
  // at least the macOS minimum of 4.0. Both 3.9 and NaN fail, with values printed to one decimal,
  // and {0.01} fails the quality checks. Without a name the id is used as "Speaker <id>".
  const Case cases[] = {
      {"7", std::nullopt, 4.0f, {3, 4}, std::nullopt, "Speaker 7"},
      {"x", std::string("Named"), 10.0f, {3, 4}, std::nullopt, "Named"},
      {"7", std::nullopt, 3.9f, {3, 4}, std::string("Duration 3.9 < minimum 4.0"), ""},
      {"7", std::nullopt, 2.5f, {3, 4}, std::string("Duration 2.5 < minimum 4.0"), ""},
      {"7", std::nullopt, kNaN, {3, 4}, std::string("Duration nan < minimum 4.0"), ""},
      {"7", std::nullopt, 5.0f, {0.01f}, std::string("Invalid embedding: failed quality checks"), ""},
  };
  for (const auto& c : cases) {
    Logs logs("SpeakerUtilities");
    const auto result = SU::validateSpeakerCreation(c.id, c.name, c.duration, c.embedding, SU::AssignmentConfig::macOS);
    if (c.failure) {
      ASSERT_FALSE(result.isSuccess());
      EXPECT_EQ(*result.reason(), *c.failure);
    } else {
      ASSERT_TRUE(result.isSuccess());
      EXPECT_EQ(result.params()->name, c.expectedName);
      EXPECT_EQ(result.params()->id, c.id);
      EXPECT_FLOAT_EQ(result.params()->embedding[0], 0.6f);
      // A fresh creation stamps the same instant into both timestamps.
      EXPECT_EQ(result.params()->createdAt, result.params()->updatedAt);
    }
    // createSpeaker is checked on its own: on the same failures it returns nothing and logs the
    // validation reason after "Failed to create speaker: ".
    Logs createLogs("SpeakerUtilities");
    const auto speaker = SU::createSpeaker(c.id, c.name, c.duration, c.embedding, SU::AssignmentConfig::macOS);
    if (c.failure) {
      EXPECT_FALSE(speaker.has_value());
      EXPECT_TRUE(createLogs.has(LogType::error, "Failed to create speaker: " + *c.failure)) << *c.failure;
    } else {
      ASSERT_TRUE(speaker.has_value());
      EXPECT_EQ(speaker->id(), c.id);
      EXPECT_EQ(speaker->name, c.expectedName);
      EXPECT_EQ(speaker->duration, c.duration);
      EXPECT_FLOAT_EQ(speaker->currentEmbedding[1], 0.8f);
      // A new speaker starts with one update, an empty raw history and no permanent flag.
      EXPECT_EQ(speaker->updateCount, 1);
      EXPECT_TRUE(speaker->rawEmbeddings.empty());
      EXPECT_FALSE(speaker->isPermanent);
    }
  }
  // The params constructor applies the default name by itself, without checking the duration or
  // the empty embedding.
  EXPECT_EQ(SU::SpeakerCreationParams("9", std::nullopt, 1, {}, kT0, kT0).name, "Speaker 9");
}

TEST(SpeakerUtilities, UpdateEmbedding) {
  const float h = std::sqrt(0.5f);
  // 0.7·c + 0.3·n for orthogonal units, normalised.
  const float a = 0.7f / std::sqrt(0.58f), b = 0.3f / std::sqrt(0.58f);
  struct Case {
    const char* what;
    std::vector<float> current, next;
    float alpha;
    std::optional<std::vector<float>> expected;
  };
  // Both inputs are normalised before blending: {2,0} and {0,5} become (1,0) and (0,1), and
  // 0.7·(1,0)+0.3·(0,1) = (0.7,0.3) with norm √0.58. A zero current vector yields the normalised
  // new vector {0,1}. Empty input, a length mismatch and a new vector of magnitude 0.05 all return
  // nothing.
  const Case cases[] = {
      {"alpha 0.7", {2, 0}, {0, 5}, 0.7f, std::vector<float>{a, b}},
      {"alpha 0.5", {1, 0}, {0, 1}, 0.5f, std::vector<float>{h, h}},
      {"zero current gives n", {0, 0}, {0, 3}, 0.7f, std::vector<float>{0, 1}},
      {"empty current", {}, {}, 0.5f, std::nullopt},
      {"lengths differ", {1, 0}, {1, 0, 0}, 0.5f, std::nullopt},
      {"new too quiet", {1, 0}, {0.05f, 0}, 0.5f, std::nullopt},
  };
  for (const auto& c : cases) {
    Logs logs("SpeakerUtilities");
    const auto got = SU::updateEmbedding(c.current, c.next, c.alpha);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (got) {
      ASSERT_EQ(got->size(), c.expected->size());
      for (size_t i = 0; i < got->size(); ++i) EXPECT_NEAR((*got)[i], (*c.expected)[i], 1e-6) << c.what;
    } else {
      // Every rejected row logs the same generic error whichever check failed.
      EXPECT_TRUE(logs.has(LogType::error, "Invalid embeddings for update")) << c.what;
    }
  }
}

TEST(SpeakerUtilities, AddRawEmbeddingCapacities) {
  struct Case {
    size_t start;
    long capacity;
    std::optional<size_t> size;  // absent: no result
    bool recalc;
  };
  // Traced expectations: at capacity (3 of 3) the oldest entry is dropped and the size stays 3;
  // below capacity the size grows by one. shouldRecalculate is expected exactly in the rows whose
  // result holds 3 entries. Capacity 0 or −1 on an empty history gives no result, while capacity 0
  // with three entries still returns three.
  const Case cases[] = {
      {3, 3, 3, true}, {0, 5, 1, false}, {1, 5, 2, false}, {2, 5, 3, true},
      {0, 0, std::nullopt, false}, {0, -1, std::nullopt, false}, {3, 0, 3, true},
  };
  for (const auto& c : cases) {
    const auto before = history(c.start, 0);
    const auto segment = UUID::random();
    // {0,4} is stored normalised, hence the checked component 1.0, and the new entry goes at the
    // back.
    const auto got = SU::addRawEmbedding(before, segment, {0, 4}, kT0, c.capacity);
    ASSERT_EQ(got.has_value(), c.size.has_value()) << c.start << "/" << c.capacity;
    if (!got) continue;
    ASSERT_EQ(got->updated.size(), *c.size);
    EXPECT_EQ(got->shouldRecalculate, c.recalc);
    EXPECT_EQ(got->updated.back().segmentId, segment);
    EXPECT_EQ(got->updated.back().timestamp, kT0);
    EXPECT_FLOAT_EQ(got->updated.back().embedding[1], 1.0f);
    // When the starting count reaches the capacity (taken as at least 1), the first original entry
    // must be gone and before[1] leads.
    if (c.start >= static_cast<size_t>(std::max(c.capacity, 1L))) {
      EXPECT_EQ(got->updated.front().segmentId, before[1].segmentId);
    }
  }
  Logs logs("SpeakerUtilities");
  const auto segment = UUID::random();
  // A zero embedding produces two lines: the validation message, then the per-segment message
  // naming the uuid.
  EXPECT_FALSE(SU::addRawEmbedding({}, segment, {0, 0}, kT0, 5).has_value());
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Low magnitude embedding: 0.0",
                                                       "Invalid embedding for segment " + segment.uuidString()}));
}

TEST(SpeakerUtilities, RemoveRawEmbedding) {
  const auto h = history(2, 0);
  const auto miss = SU::removeRawEmbedding(h, UUID::random());
  EXPECT_EQ(miss.updated.size(), 2u);
  EXPECT_FALSE(miss.removed.has_value());
  EXPECT_FALSE(miss.shouldRecalculate);
  // Removing an entry that leaves others asks for recalculation. A miss changes nothing, and
  // removing the last entry leaves an empty history with no recalculation.
  const auto first = SU::removeRawEmbedding(h, h[0].segmentId);
  ASSERT_TRUE(first.removed.has_value());
  EXPECT_EQ(first.removed->segmentId, h[0].segmentId);
  ASSERT_EQ(first.updated.size(), 1u);
  EXPECT_TRUE(first.shouldRecalculate);
  const auto last = SU::removeRawEmbedding(first.updated, h[1].segmentId);
  EXPECT_TRUE(last.updated.empty());
  EXPECT_FALSE(last.shouldRecalculate);
}

TEST(SpeakerUtilities, UpdateSpeakerWithSegment) {
  {
    Logs logs("SpeakerUtilities");
    // A fourth argument of 0.8 (below the final 1.0) or NaN is rejected without any log.
    EXPECT_FALSE(SU::updateSpeakerWithSegment(axis(0), {}, 5, 0.8f, axis(1), UUID::random(), 0.9f, 1.0f).has_value());
    EXPECT_FALSE(SU::updateSpeakerWithSegment(axis(0), {}, 5, kNaN, axis(1), UUID::random(), 0.9f, 1.0f).has_value());
    EXPECT_TRUE(logs.messages().empty());
  }
  {
    Logs logs("SpeakerUtilities");
    // A segment of accepted length with an embedding of magnitude 0.05 is rejected with the
    // validation log.
    EXPECT_FALSE(
        SU::updateSpeakerWithSegment(axis(0), {}, 5, 2.0f, axis(1, 256, 0.05f), UUID::random(), 0.9f, 1.0f).has_value());
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"Low magnitude embedding: 0.05"});
  }
  {
    const auto h = history(2, 0);
    // Accepted: history grows from 2 to 3 and asks for recalculation, and duration becomes 5 + 2 =
    // 7. With the seventh argument at 0.5, the scaled axis(1) is normalised, so
    // 0.5·(1,0)+0.5·(0,1) normalises to (√0.5, √0.5).
    const auto got = SU::updateSpeakerWithSegment(axis(0), h, 5, 2.0f, axis(1, 256, 3), UUID::random(), 0.5f, 1.0f);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->updatedRawEmbeddings.size(), 3u);
    EXPECT_TRUE(got->shouldRecalculate);
    EXPECT_EQ(got->updatedDuration, 7.0f);
    ASSERT_TRUE(got->updatedMainEmbedding.has_value());
    EXPECT_NEAR((*got->updatedMainEmbedding)[0], std::sqrt(0.5f), 1e-6);
    EXPECT_NEAR((*got->updatedMainEmbedding)[1], std::sqrt(0.5f), 1e-6);
  }
  {
    Logs logs("SpeakerUtilities");
    // A main embedding of a different length fails only the blend: the raw entry is still added
    // and the call succeeds without a new main embedding.
    const auto got = SU::updateSpeakerWithSegment(axis(0, 192), {}, 5, 2.0f, axis(1), UUID::random(), 0.5f, 1.0f);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->updatedRawEmbeddings.size(), 1u);
    EXPECT_FALSE(got->updatedMainEmbedding.has_value());
    EXPECT_TRUE(logs.has(LogType::error, "Invalid embeddings for update"));
  }
}

TEST(SpeakerUtilities, MergeSpeakers) {
  struct Case {
    size_t first, second;
    long capacity;
    size_t kept;
    bool newestFirst;
    bool hasMain;
  };
  // 40 + 30 entries over capacity 50 are sorted newest first and the 20 oldest of the first
  // history dropped. 20 + 20 fit and keep the first history, then the second. Capacity 0 or −1, or
  // two empty histories, keep nothing and give no main embedding. Durations add to 1.5 + 2.0 = 3.5
  // in every row.
  const Case cases[] = {
      {40, 30, 50, 50, true, true}, {20, 20, 50, 40, false, true}, {3, 2, 0, 0, false, false},
      {3, 2, -1, 0, false, false},  {0, 0, 50, 0, false, false},
  };
  for (const auto& c : cases) {
    const auto a = history(c.first, 0);
    const auto b = history(c.second, 1000);
    const auto merged = SU::mergeSpeakers(a, 1.5f, b, 2.0f, c.capacity);
    ASSERT_EQ(merged.mergedRaw.size(), c.kept) << c.capacity;
    EXPECT_EQ(merged.mergedDuration, 3.5f);
    EXPECT_EQ(merged.newMainEmbedding.has_value(), c.hasMain);
    if (c.newestFirst) {
      EXPECT_EQ(merged.mergedRaw.front().segmentId, b.back().segmentId);
      for (size_t i = 1; i < merged.mergedRaw.size(); ++i) {
        EXPECT_GE(merged.mergedRaw[i - 1].timestamp, merged.mergedRaw[i].timestamp);
      }
      // The 20 oldest of the first history are gone.
      EXPECT_EQ(merged.mergedRaw.back().segmentId, a[20].segmentId);
    } else if (c.kept) {
      EXPECT_EQ(merged.mergedRaw.front().segmentId, a.front().segmentId);
      // With everything kept, the second history starts right after the c.first entries of the
      // first.
      EXPECT_EQ(merged.mergedRaw[c.first].segmentId, b.front().segmentId);
    }
  }
}

TEST(SpeakerUtilities, AverageEmbeddings) {
  // The result takes the first vector's length of 2. The averaged direction is (1,1), normalised
  // to √0.5 ≈ 0.7071068 per component.
  const auto avg = SU::averageEmbeddings({{1, 0}, {0, 1}, {1, 1, 1}});
  ASSERT_TRUE(avg.has_value());
  ASSERT_EQ(avg->size(), 2u);
  EXPECT_NEAR((*avg)[0], 0.7071068f, 1e-6);
  EXPECT_NEAR((*avg)[1], 0.7071068f, 1e-6);
  EXPECT_FALSE(SU::averageEmbeddings({}).has_value());
  // A set containing an empty vector yields no result.
  EXPECT_FALSE(SU::averageEmbeddings({{}, {1}}).has_value());
  // Magnitude is not tested: zeros average to zeros.
  EXPECT_EQ(*SU::averageEmbeddings({{0, 0}}), (std::vector<float>{0, 0}));
}
