/*
 * Tests the dual-decode arbitration of the chunk processor in two ways. First, the rule
 * chooseDualDecodeLayout and the probe line it logs are checked on hand-built DualDecodeScores.
 * Second, processWithDualDecodeArbitration runs end to end against a ScriptedAsrManager, whose
 * respond callback answers each window call and records it. The end-to-end tests check which
 * windows get decoded, with what offsets, lengths and last-chunk flags, along with the progress
 * reports, merged text and duration. They also check that cancellation and a failed decoder-state
 * allocation reach the caller as exceptions.
 */
#include "Sonavek/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor+Internal.hpp"

#include "Sonavek/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/Shared/Audio/ArrayAudioSampleSource.hpp"
#include "tests/Sonavek/ASR/Parakeet/ScriptedAsrManager.hpp"

#include "Platform/Core/Error.hpp"
#include "tests/support/BuildFiles.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonavek {
namespace {

using chunkdetail::DualDecodeScores;
using testkit::hypothesisOf;
using testkit::WindowScript;
using testkit::ScriptedAsrManager;
using testkit::WindowCall;

// The confidence of a layout with no tokens; the probe line prints it as "-inf".
constexpr float kNoTokens = -std::numeric_limits<float>::infinity();

// countA is fixed at 10 for every case, and the other count fields keep their defaults, so only
// ratios, agreement and confidences vary.
DualDecodeScores scores(float ratioB, float ratioC, float agreement, float confA, float confB, float confC) {
  DualDecodeScores s;
  s.countA = 10;
  s.ratioB = ratioB;
  s.ratioC = ratioC;
  s.agreement = agreement;
  s.confidenceA = confA;
  s.confidenceB = confB;
  s.confidenceC = confC;
  return s;
}

// Each case sits just inside or just outside a bound. In the table, B is taken for ratioB 0.6 and
// 0.9 but not for 0.59 or 0.91, and only while confidenceB beats confidenceA by the margin. C is
// taken at agreement 0.75 but not at 0.74.
TEST(DualDecodeRuleTest, ChoicesAtTheBoundaries) {
  struct Case {
    DualDecodeScores s;
    char expected;
  };
  const std::vector<Case> cases{
      {scores(1, 1, 1, 0.8f, 0.8f, 0.8f), 'A'},             // coinciding layouts
      {scores(1, 1.15f, 0.75f, 0.8f, 0.8f, 0.83f), 'C'},    // C at its bounds
      {scores(1, 1.15f, 0.74f, 0.8f, 0.8f, 0.8f), 'A'},     // too little agreement
      {scores(1, 1.2f, 0.9f, 0.8f, 0.8f, 0.84f), 'A'},      // C's confidence out of the band
      {scores(0.59f, 1, 1, 0.5f, 0.9f, 0.5f), 'A'},         // B lost too much
      {scores(0.6f, 1, 1, 0.5f, 0.9f, 0.5f), 'B'},          // the floor itself allows B
      {scores(0.9f, 1, 1, 0.5f, 0.6f, 0.5f), 'B'},          // the ceiling still allows B
      {scores(0.91f, 1, 1, 0.5f, 0.6f, 0.5f), 'A'},
      {scores(0.8f, 1, 1, 0.5f, 0.5f + 0.001f, 0.5f), 'A'},  // the margin is strict
  };
  for (const Case& c : cases) {
    // Streaming the probe line as the failure message prints every score of a failing case.
    EXPECT_EQ(chunkdetail::chooseDualDecodeLayout(c.s), c.expected)
        << chunkdetail::dualDecodeProbeLine(c.s, c.expected);
  }
}

// Default scores with all three confidences at -inf, as for audio that gives one chunk. The
// expected line reports n=0 for each layout, ratios and agreement of 1.0, and choice A.
TEST(DualDecodeRuleTest, ProbeLineOfASingleChunkAudio) {
  DualDecodeScores s;
  s.confidenceA = s.confidenceB = s.confidenceC = kNoTokens;
  EXPECT_EQ(chunkdetail::dualDecodeProbeLine(s, chunkdetail::chooseDualDecodeLayout(s)),
            "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 "
            "C-agree=1.0 -> A");
}

// The default config with the fourth constructor argument set to 4 and three boolean arguments
// replaced; every dual-decode test uses it.
ASRConfig dualConfig() {
  const ASRConfig& d = ASRConfig::defaultConfig();
  return ASRConfig(d.sampleRate, d.tdtConfig, d.encoderHiddenSize, 4, true, d.streamingThreshold, false, true);
}

// totalSamples is taken from the vector before the vector is moved into the source, so the two
// always match.
ChunkProcessor dualProcessorOver(std::vector<float> samples) {
  ChunkProcessor p;
  p.totalSamples = static_cast<int64_t>(samples.size());
  p.sampleSource = std::make_shared<ArrayAudioSampleSource>(std::move(samples));
  return p;
}

// A 440 Hz sine at amplitude 0.5 sampled at 16 kHz, loud at every sample, so no window of it
// scores as quiet.
std::vector<float> loudTone(size_t n) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * double(i) / 16000.0));
  return s;
}

TEST(DualDecodeTest, SingleChunkAudio) {
  auto script = std::make_shared<WindowScript>();
  // The tokens are given out of time order: id 101 at frame 30 before id 100 at frame 10.
  script->respond = [](const WindowCall&, std::stop_token) { return hypothesisOf({101, 100}, {30, 10}); };
  ScriptedAsrManager manager(dualConfig(), script, {{100, "\u2581a"}, {101, "\u2581b"}});
  const ChunkProcessor p = dualProcessorOver(loudTone(100000));
  std::vector<double> progress;
  const ASRResult result = p.processWithDualDecodeArbitration(
      manager, {&manager}, 2, 240000, AsrModelVersion::v3, std::chrono::steady_clock::now(),
      [&](double f) { progress.push_back(f); }, std::nullopt);
  // 100,000 samples are shorter than one 239,360-sample chunk, so only one window is decoded and
  // progress is reported once.
  EXPECT_EQ(script->recorded().size(), 1u);
  EXPECT_EQ(progress, std::vector<double>{1.0});
  EXPECT_EQ(result.text, "a b");  // sorted by timestamp
  // The recording's length, not 0.
  EXPECT_DOUBLE_EQ(result.duration, 100000.0 / 16000.0);
}

TEST(DualDecodeTest, CoincidingLayoutsDecodeEachChunkOnce) {
  // Constant loud audio: no quiet boundary, so every layout falls back to the
  // regular grid and the probe decodes only layout A.
  auto script = std::make_shared<WindowScript>();
  script->respond = [](const WindowCall& c, std::stop_token) {
    // 162 frames is the stride of 207,360 samples divided by 1,280 samples per frame. Dividing by
    // it recovers the chunk index, and each chunk k answers one token, 100 + k, 30 frames into its
    // audio.
    const int chunk = c.globalFrameOffset / 162;
    return hypothesisOf({100 + chunk}, {c.globalFrameOffset + 30});
  };
  Vocabulary vocabulary;
  for (int i = 0; i < 5; ++i) vocabulary[100 + i] = "\u2581w" + std::to_string(i);
  ScriptedAsrManager manager(dualConfig(), script, vocabulary);
  // Four strides plus 1,000 samples give regular starts 0 through 4 × stride, five chunks in all.
  const int64_t stride = 207360;
  const ChunkProcessor p = dualProcessorOver(loudTone(static_cast<size_t>(4 * stride + 1000)));
  std::vector<double> progress;
  const ASRResult result = p.processWithDualDecodeArbitration(
      manager, {&manager}, 2, 240000, AsrModelVersion::v3, std::chrono::steady_clock::now(),
      [&](double f) { progress.push_back(f); }, std::nullopt);
  const auto calls = script->recorded();
  ASSERT_EQ(calls.size(), 5u);
  for (size_t k = 0; k < calls.size(); ++k) {
    EXPECT_EQ(calls[k].globalFrameOffset, static_cast<int>(162 * k));
    EXPECT_EQ(calls[k].contextFrameAdjustment, 0);
    EXPECT_FALSE(calls[k].emitTokensAfterGlobalFrame.has_value());
    EXPECT_EQ(calls[k].paddedSize, 240000u);
  }
  // The first chunk reads the full chunk length, 239,360 samples, padded to the 240,000-sample
  // window.
  EXPECT_EQ(calls[0].originalLength, 239360);
  EXPECT_TRUE(calls[4].isLastChunk);
  EXPECT_TRUE(calls[3].isLastChunk);  // its body already reaches the end
  EXPECT_FALSE(calls[2].isLastChunk);
  EXPECT_EQ(progress, (std::vector<double>{0.2, 0.8, 1.0}));
  EXPECT_EQ(result.text, "w0 w1 w2 w3 w4");
  // The duration is the whole sample count over 16,000 Hz: 830,440 / 16,000.
  EXPECT_DOUBLE_EQ(result.duration, double(4 * stride + 1000) / 16000.0);
}

TEST(DualDecodeTest, ALastStartMovedIntoAnEarlierQuietGapStillCoversTheEnd) {
  // Loud audio with one quiet gap 60,160 samples before the stride target
  // 207,360: layout A's second (and last) chunk starts in the gap, at
  // 147,200, and its 239,360 samples end at 386,560, short of the end.
  std::vector<float> samples = loudTone(400000);
  // Zeroes 2,560 samples (two frames) around 147,200, which is frame 115.
  std::fill(samples.begin() + 145920, samples.begin() + 148480, 0.0f);
  auto script = std::make_shared<WindowScript>();
  // One token per chunk near the end of its audio, named by its frame offset.
  script->respond = [](const WindowCall& c, std::stop_token) {
    // Each chunk answers one token two frames before the end of its actual audio, with id 1000
    // plus its frame offset, so an id names its chunk.
    return hypothesisOf({1000 + c.globalFrameOffset}, {c.globalFrameOffset + *c.actualAudioFrames - 2});
  };
  ScriptedAsrManager manager(dualConfig(), script);
  const ChunkProcessor p = dualProcessorOver(std::move(samples));
  std::vector<double> progress;
  const ASRResult result = p.processWithDualDecodeArbitration(
      manager, {&manager}, 2, 240000, AsrModelVersion::v3, std::chrono::steady_clock::now(),
      [&](double f) { progress.push_back(f); }, std::nullopt);

  const auto calls = script->recorded();
  ASSERT_GE(calls.size(), 2u);
  // 147,200 / 1,280 = 115.
  EXPECT_EQ(calls[1].globalFrameOffset, 115);  // A's chunk in the gap
  EXPECT_FALSE(calls[1].isLastChunk);
  // The walk goes on a stride after A's last start and reaches the end.
  EXPECT_EQ(calls.back().globalFrameOffset, (147200 + 207360) / 1280);
  EXPECT_EQ(calls.back().originalLength, 400000 - (147200 + 207360));
  EXPECT_TRUE(calls.back().isLastChunk);
  ASSERT_TRUE(result.tokenTimings.has_value());
  std::vector<int> ids;
  for (const auto& t : *result.tokenTimings) ids.push_back(t.tokenId);
  // One token from each of the chunks at frames 0, 115 and 277, each appearing once in the merged
  // timings.
  EXPECT_EQ(ids, (std::vector<int>{1000, 1115, 1277}));
  EXPECT_EQ(progress, (std::vector<double>{0.5, 1.0, 1.0}));
}

// The first window call requests stop. The call passes an empty worker list and no progress
// callback, and must throw CancellationError without decoding a second chunk.
TEST(DualDecodeTest, CancellationBeforeTheProbe) {
  std::stop_source source;
  auto script = std::make_shared<WindowScript>();
  script->respond = [&](const WindowCall&, std::stop_token) {
    source.request_stop();
    return hypothesisOf({}, {});
  };
  ScriptedAsrManager manager(dualConfig(), script);
  const ChunkProcessor p = dualProcessorOver(loudTone(500000));
  EXPECT_THROW(p.processWithDualDecodeArbitration(manager, {}, 2, 240000, AsrModelVersion::v3,
                                                  std::chrono::steady_clock::now(), nullptr, std::nullopt,
                                                  source.get_token()),
               platform::CancellationError);
  EXPECT_EQ(script->recorded().size(), 1u);  // chunk 0 only
}

}  // namespace
}  // namespace sonavek

namespace sonavek {
namespace {

// Passing 1 << 30 as the third argument makes the decoder-state allocation fail before any window
// is decoded.
TEST(DualDecodeTest, ADecoderStateThatCannotBeAllocatedIsThrownToTheCaller) {
  if (testsupport::sanitized()) GTEST_SKIP() << "the address sanitizer stops the process on a huge allocation";
  auto script = std::make_shared<WindowScript>();
  ScriptedAsrManager manager(dualConfig(), script);
  const ChunkProcessor p = dualProcessorOver(loudTone(100000));
  try {
    p.processWithDualDecodeArbitration(manager, {&manager}, 1 << 30, 240000, AsrModelVersion::v3,
                                       std::chrono::steady_clock::now(), nullptr, std::nullopt);
    FAIL() << "no error";
  } catch (const ASRError& e) {
    // rfind from position 0 returns 0 only when the text starts with the prefix.
    EXPECT_EQ(e.text().rfind("Failed to allocate decoder state: ", 0), 0u) << e.text();
  }
  EXPECT_TRUE(script->recorded().empty());
}

}  // namespace
}  // namespace sonavek
