/*
 * Tests the parts of VadManager that need no model. detectSpeechSampleRanges turns per-chunk
 * speech probabilities into padded sample ranges, segmentSpeech turns ready-made results into
 * timed segments, and streamStep advances a VadStreamState by one chunk and reports speech start
 * and end events. Each probability stands for one chunk, and the expected sample numbers fit a
 * 1600-sample pad. In the tables, speech starts at or above the speech threshold and silence needs
 * a probability below the lower one; values between the two, such as 0.75 or 0.8, neither start
 * nor end speech.
 */
#include "Sonavek/VAD/VadManager.hpp"

#include <gmock/gmock.h>

#include <limits>

namespace sonavek {
namespace {

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

// Builds a config from positional arguments: the five parameters set minimum speech, minimum
// silence, maximum speech, pad and the final flag, and the other four arguments are held fixed.
// Durations are in seconds, as 26096.0 / 16000.0 below shows.
VadSegmentationConfig segConfig(double pad, double maxSpeech = 14.0, bool useMax = true, double minSilence = 0.75,
                                double minSpeech = 0.15) {
  return VadSegmentationConfig(minSpeech, minSilence, maxSpeech, pad, 0.3f, std::nullopt, 0.15f, 0.098, useMax);
}

// Chunk k covers samples 4096k to 4096(k + 1). In the first row, speech ends at 12288 and silence
// follows, so the range ends at 12288 + 1600 = 13888; its start, 0 - 1600, is clamped to 0.
TEST(VadSegmentationTest, SpeechRangesTable) {
  // Infinity as the maximum speech duration turns splitting off, as the "no limit" row shows.
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    std::vector<float> probabilities;
    // Audio length in samples. Ranges are clamped to it, and it may end mid-chunk, as 5000 and
    // 6096 do.
    int64_t length;
    VadSegmentationConfig config;
    Ranges expected;
  };
  // "Speech running to the end" starts at 4096 - 1600 = 2496 and ends at the length, 8192. In "a
  // shallow silence", the gap 4096–12288 is 8192 samples, under 0.75 s = 12000, so speech runs on
  // to 16384 + 1600 = 17984. In "pads that meet", the ranges 0–8192 and 12288–20480 are 4096
  // apart, less than two 3200-sample pads, so they split the gap at 10240. "Final range shorter"
  // keeps 2000 samples, under 0.15 s = 2400, so it is dropped.
  const std::vector<Row> rows = {
      {"speech then deep silence ends at the silence, padded", {0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, 28672,
       VadSegmentationConfig(), {{0, 13888}}},
      {"speech running to the end", {0.1f, 0.9f}, 8192, VadSegmentationConfig(), {{2496, 8192}}},
      {"a single chunk of speech", {0.9f}, 4096, VadSegmentationConfig(), {{0, 4096}}},
      {"a chunk between the thresholds after speech starts no silence",
       {0.9f, 0.75f, 0.75f, 0.75f, 0.1f, 0.1f, 0.1f, 0.1f}, 32768, VadSegmentationConfig(), {{0, 17984}}},
      {"a chunk between the thresholds does not reset a silence",
       {0.9f, 0.9f, 0.1f, 0.75f, 0.1f, 0.1f, 0.1f}, 28672, VadSegmentationConfig(), {{0, 9792}}},
      {"a shallow silence shorter than the minimum keeps speech going",
       {0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, 32768, VadSegmentationConfig(), {{0, 17984}}},
      {"speech shorter than the minimum is dropped", {0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, 24576,
       segConfig(0.1, 14.0, true, 0.75, 0.3), {}},
      {"never speech", {0.1f, 0.75f, 0.84f}, 12288, VadSegmentationConfig(), {}},
      {"last range shorter than the audio's last chunk", {0.9f, 0.9f}, 5000, VadSegmentationConfig(), {{0, 5000}}},
      {"final range shorter than the minimum speech is dropped", {0.1f, 0.9f}, 4096 + 2000, VadSegmentationConfig(),
       {}},
      {"maximum speech without candidates cuts at the chunk and waits for speech",
       std::vector<float>(9, 0.9f), 36864, segConfig(0.0, 1.0), {{0, 12288}, {16384, 28672}, {32768, 36864}}},
      {"maximum speech with a deep candidate cuts at it and goes on after it",
       {0.9f, 0.2f, 0.9f, 0.9f, 0.9f}, 20480, segConfig(0.0, 1.0), {{0, 4096}, {8192, 20480}}},
      {"no deep candidate: the longest one", {0.9f, 0.5f, 0.5f, 0.9f, 0.5f, 0.9f, 0.9f}, 28672,
       segConfig(0.0, 26096.0 / 16000.0), {{0, 4096}, {12288, 28672}}},
      {"no deep candidate and no maximum silence: the latest one", {0.9f, 0.5f, 0.5f, 0.9f, 0.5f, 0.9f, 0.9f}, 28672,
       segConfig(0.0, 26096.0 / 16000.0, false), {{0, 16384}, {20480, 28672}}},
      {"a deep candidate wins over a longer shallow one", {0.9f, 0.5f, 0.5f, 0.9f, 0.2f, 0.9f, 0.9f}, 28672,
       segConfig(0.0, 26096.0 / 16000.0), {{0, 16384}, {20480, 28672}}},
      {"no limit: no split", std::vector<float>(9, 0.9f), 36864, segConfig(0.0, inf), {{0, 36864}}},
      {"pads that meet between close ranges share the gap",
       {0.9f, 0.9f, 0.1f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, 40000, segConfig(0.2, 14.0, true, 0.0),
       {{0, 10240}, {10240, 23680}}},
      {"pads of ranges far apart", {0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f}, 32768, VadSegmentationConfig(),
       {{0, 5696}, {27072, 32768}}},
  };
  // Maximum-speech rows use a limit of 1.0 s = 16000 samples. Nine speech chunks first pass it at
  // 16384, so the range is cut at 12288 and the next one waits for the speech chunk at 16384. A
  // 0.2 chunk at 4096–8192 is a deep candidate, so the cut falls there, giving 0–4096 and a
  // restart at 8192. With 26096 samples, the shallow 0.5 gaps 4096–12288 (8192 long) and
  // 16384–20480 are candidates: the longer is taken, or the later one when the flag is false,
  // unless a deep candidate exists.
  for (const auto& r : rows) {
    // The threshold comes from the row's config with 0.85 as the detector's value; without a
    // negative threshold that is 0.85 itself.
    const float t = r.config.speechThreshold(0.85f);
    EXPECT_EQ(VadManager::detectSpeechSampleRanges(r.probabilities, r.length, t, r.config), r.expected) << r.name;
  }
  // No probabilities give no ranges, whatever the length.
  EXPECT_TRUE(VadManager::detectSpeechSampleRanges({}, 1000, 0.85f, VadSegmentationConfig()).empty());
}

TEST(VadSegmentationTest, ANegativeThresholdSetsBothThresholds) {
  VadSegmentationConfig config;
  config.negativeThreshold = 0.3f;  // speech from 0.45, silence below 0.3
  // At 0.5 the chunks fall below 0.85 but above 0.45, so here they count as speech. The 0.1 chunks
  // from 8192 on are silence, which ends the range at 8192 + 1600 = 9792.
  const float t = config.speechThreshold(0.85f);
  EXPECT_EQ(VadManager::detectSpeechSampleRanges({0.5f, 0.5f, 0.1f, 0.1f, 0.1f, 0.1f}, 24576, t, config),
            (Ranges{{0, 9792}}));
}

TEST(VadSegmentationTest, SegmentsFromResults) {
  // Segmenting existing results needs no model, so an empty model pointer is enough.
  const VadManager detector(VadConfig(), std::shared_ptr<platform::ml::Model>{});
  const auto results = [](std::vector<float> ps) {
    std::vector<VadResult> out;
    // Each fake result marks voice at 0.85 and carries the initial state. Segmentation applies its
    // own threshold, as the strict case below shows.
    for (float p : ps) out.push_back(VadResult{p, p >= 0.85f, 0.0, VadState::initial()});
    return out;
  };
  auto segments = detector.segmentSpeech(results({0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}), 28672);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_DOUBLE_EQ(segments[0].startTime, 0.0);
  // Times are samples over 16000: 13888 / 16000 = 0.868.
  EXPECT_DOUBLE_EQ(segments[0].endTime, 0.868);
  segments = detector.segmentSpeech(results({0.1f, 0.9f}), 8192);
  ASSERT_EQ(segments.size(), 1u);
  // 2496 / 16000 = 0.156, and the end 8192 / 16000 = 0.512.
  EXPECT_DOUBLE_EQ(segments[0].startTime, 0.156);
  EXPECT_DOUBLE_EQ(segments[0].endTime, 0.512);
  segments = detector.segmentSpeech(results({0.9f}), 4096);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_DOUBLE_EQ(segments[0].endTime, 0.256);
  EXPECT_TRUE(detector.segmentSpeech(results({}), 4096).empty());
  // A length of zero or below gives no segments, even with speech probabilities.
  EXPECT_TRUE(detector.segmentSpeech(results({0.9f}), 0).empty());
  EXPECT_TRUE(detector.segmentSpeech(results({0.9f}), -5).empty());

  // The detector's own threshold is the speech threshold without a negative one.
  const VadManager strict(VadConfig(0.95f, false, platform::ml::ComputeUnits::cpuOnly),
                          std::shared_ptr<platform::ml::Model>{});
  // With a threshold of 0.95, the 0.9 chunks are not speech, so no segment is found.
  EXPECT_TRUE(strict.segmentSpeech(results({0.9f, 0.9f}), 8192).empty());
}

// One streamed chunk: its probability and its length in samples.
struct StreamFeed {
  float probability;
  int64_t length;
};

// Runs streamStep over the feeds and passes each returned state into the next call. seconds asks
// for event times, and resolution is their number of decimal places.
std::vector<VadStreamResult> runStream(const std::vector<StreamFeed>& feeds, const VadSegmentationConfig& config,
                                       bool seconds = false, int resolution = 1) {
  std::vector<VadStreamResult> out;
  VadStreamState state = VadManager::makeStreamState();
  for (const auto& f : feeds) {
    // Every step gets the initial model state, because the probability is supplied directly and no
    // model runs.
    out.push_back(VadManager::streamStep(state, f.probability, f.length, VadState::initial(),
                                         config.speechThreshold(0.85f), config, seconds, resolution));
    state = out.back().state;
  }
  return out;
}

using Event = std::optional<std::pair<VadStreamEvent::Kind, int64_t>>;

// Reduces each result to its event kind and sample index, or nullopt for a chunk without an event.
// Keeping one entry per chunk means the positions of events are compared too.
std::vector<Event> eventsOf(const std::vector<VadStreamResult>& results) {
  std::vector<Event> out;
  for (const auto& r : results) {
    if (r.event) out.emplace_back(std::make_pair(r.event->kind, r.event->sampleIndex));
    else out.emplace_back(std::nullopt);
  }
  return out;
}

TEST(VadStreamingRulesTest, EventsTable) {
  using K = VadStreamEvent::Kind;
  const Event none;
  struct Row {
    const char* name;
    std::vector<StreamFeed> feeds;
    std::vector<Event> expected;
  };
  // In the first row, speech at sample 0 starts at max(0 - 1600, 0) = 0, and silence begins at
  // 12288. After the sixth chunk, 24576 - 12288 = 12288 samples reach 0.75 s, and the end is 12288
  // - 4096 + 1600 = 9792: the silence start, minus the current chunk's length, plus the pad. In
  // the last row, silence starts at 6000 and has lasted 15000 samples by the fifth feed, giving
  // 6000 + 1600 - 5000 = 2600.
  const std::vector<Row> rows = {
      {"start on the first speech chunk, end after the minimum silence",
       {{0.9f, 4096}, {0.9f, 4096}, {0.1f, 4096}, {0.1f, 4096}, {0.1f, 4096}, {0.1f, 4096}},
       {Event({K::speechStart, 0}), none, none, none, none, Event({K::speechEnd, 9792})}},
      {"the start is padded backwards from the chunk's position",
       {{0.1f, 4096}, {0.1f, 4096}, {0.9f, 4096}},
       {none, none, Event({K::speechStart, 8192 - 1600})}},
      {"chunks between the thresholds neither start nor end speech",
       {{0.8f, 4096}, {0.9f, 4096}, {0.8f, 4096}, {0.8f, 4096}, {0.8f, 4096}, {0.8f, 4096}},
       {none, Event({K::speechStart, 2496}), none, none, none, none}},
      {"speech during a silence clears it",
       {{0.9f, 4096}, {0.1f, 4096}, {0.1f, 4096}, {0.9f, 4096}, {0.1f, 4096}, {0.1f, 4096}, {0.1f, 4096},
        {0.1f, 4096}},
       {Event({K::speechStart, 0}), none, none, none, none, none, none, Event({K::speechEnd, 20480 + 1600 - 4096})}},
      {"a chunk between the thresholds keeps the silence's start",
       {{0.9f, 4096}, {0.1f, 4096}, {0.8f, 4096}, {0.1f, 4096}, {0.1f, 4096}},
       {Event({K::speechStart, 0}), none, none, none, Event({K::speechEnd, 8192 + 1600 - 4096})}},
      {"other chunk lengths: the end is offset by the last chunk's length",
       {{0.9f, 1000}, {0.1f, 5000}, {0.1f, 5000}, {0.1f, 5000}, {0.1f, 5000}},
       {Event({K::speechStart, 0}), none, none, none, Event({K::speechEnd, 6000 + 1600 - 5000})}},
  };
  for (const auto& r : rows) {
    // Every row uses the default segmentation config and asks for no times.
    EXPECT_EQ(eventsOf(runStream(r.feeds, VadSegmentationConfig())), r.expected) << r.name;
  }
}

TEST(VadStreamingRulesTest, StateTimesAndProbability) {
  const auto results = runStream({{0.9f, 4096}, {0.9f, 4096}, {0.1f, 4096}, {0.1f, 4096}, {0.1f, 4096}, {0.1f, 4096}},
                                 VadSegmentationConfig(), true, 2);
  ASSERT_EQ(results.size(), 6u);
  ASSERT_TRUE(results[0].event);
  EXPECT_EQ(results[0].event->time, std::optional<double>(0.0));
  EXPECT_TRUE(results[0].state.triggered);
  // tempEndSample marks where silence began, 12288 at the end of the speech chunks, and stays
  // fixed while the silence lasts.
  EXPECT_EQ(results[2].state.tempEndSample, std::optional<int64_t>(12288));
  EXPECT_EQ(results[4].state.tempEndSample, std::optional<int64_t>(12288));
  ASSERT_TRUE(results[5].event);
  // 9792 / 16000 = 0.612, which rounds to 0.61 at 2 places.
  EXPECT_EQ(results[5].event->time, std::optional<double>(0.61));
  EXPECT_FALSE(results[5].state.triggered);
  // Once the end fires, the state is reset to not triggered with no pending silence start, while
  // processedSamples keeps counting.
  EXPECT_FALSE(results[5].state.tempEndSample);
  EXPECT_EQ(results[5].state.processedSamples, 24576);
  EXPECT_EQ(results[5].probability, 0.1f);

  // Without seconds no time; with 3 places 9792 samples are 0.612 s; halves round away from zero.
  EXPECT_FALSE(runStream({{0.9f, 4096}}, VadSegmentationConfig())[0].event->time);
  const auto fine = runStream({{0.9f, 4096}, {0.1f, 4096}, {0.1f, 4096}, {0.1f, 4096}, {0.1f, 4096}},
                              VadSegmentationConfig(), true, 3);
  EXPECT_EQ(fine[4].event->time, std::optional<double>(0.356));  // 5696 / 16000 = 0.356
  // The start is 3600 - 1600 = 2000 samples, which is 0.125 s.
  const auto half = runStream({{0.1f, 3600}, {0.9f, 4096}}, VadSegmentationConfig(), true, 2);  // 2000 samples
  EXPECT_EQ(half[1].event->time, std::optional<double>(0.13));  // 0.125 → 0.13
  const auto whole = runStream({{0.1f, 3600}, {0.9f, 4096}}, VadSegmentationConfig(), true, 0);
  EXPECT_EQ(whole[1].event->time, std::optional<double>(0.0));
}

}  // namespace
}  // namespace sonavek
