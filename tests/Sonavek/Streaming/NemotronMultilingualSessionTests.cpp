// Stream operations of the multilingual Nemotron recogniser observed through
// a recording chunk step: chunk hand-off, compaction, finish, reset, the
// controls and the forced language prefix.

#include "tests/Sonavek/Streaming/NemotronMultilingualTestSupport.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

#include <gmock/gmock.h>

#include <random>

namespace nmltest {

using sonavek::ASRError;

// 56 × 160 = 8960 samples. At the 16 kHz used by the buffer in
// FinishRunsEveryWholeChunkThenThePaddedRest, that is 560 ms, matching chunkMs.
constexpr size_t kChunk = 56 * 160;

class NemotronMultilingualSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { clearModelVariables(env); }

  // The folder is written on the first call and then shared by every test in this binary. Tests
  // that load it must not modify it.
  static const fs::path& bareSet() {
    static const fs::path folder = writeSet(withModels({"decoder", "joint"}), "bare");
    return folder;
  }
  static const fs::path& fusedSet() {
    static const fs::path folder = writeSet(withModels({"decoder_joint"}), "fused");
    return folder;
  }

  std::vector<std::string> infos() const { return logs.infos(kCategory); }

  /// Every call's chunk is the next run of the ramp; next is the one after.
  static void expectConsecutive(const RecordingRecogniser& asr, size_t from = 0) {
    for (size_t i = 0; i < asr.calls.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i));
      ASSERT_EQ(asr.calls[i].chunk, rampSamples(kChunk, from + i * kChunk));
      if (asr.calls[i].next) {
        ASSERT_EQ(*asr.calls[i].next, rampSamples(kChunk, from + (i + 1) * kChunk));
      }
    }
  }

  EnvGuard env;
  sonavek::testkit::LogCapture logs;
};

// A manager that has never been loaded reports default prompt and blank token, zero counters and
// timers, default compute units and an empty partial, and it logs nothing on construction.
TEST_F(NemotronMultilingualSessionTest, ANewRecogniserStartsEmpty) {
  StreamingNemotronMultilingualAsrManager asr;
  const sonavek::NemotronMultilingualStreamingConfig defaults;
  EXPECT_EQ(asr.promptId(), defaults.defaultPromptId);
  EXPECT_EQ(asr.streamState().lastToken, defaults.blankIdx);
  EXPECT_FALSE(asr.detectedLanguage());
  EXPECT_FALSE(asr.forcedPrefixEnabled());
  EXPECT_FALSE(asr.appendTerminalPunctuation());
  EXPECT_EQ(asr.prepNanos() + asr.encNanos() + asr.decNanos(), 0u);
  EXPECT_EQ(asr.chunkCount() + asr.vadSkipCount() + asr.specWindowsTotal() + asr.specWindowsAllBlank() +
                asr.specWindowsHitNonBlank(),
            0);
  EXPECT_EQ(asr.mlConfiguration().computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(asr.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(asr.getPartialTranscript(), "");
  EXPECT_TRUE(logs.entries().empty());
}

// Audio handed over before loading is rejected with notInitialized and is not buffered. A later
// finish also throws, and no step ran.
TEST_F(NemotronMultilingualSessionTest, WithoutModelsAudioIsRefusedAndNotKept) {
  RecordingRecogniser asr;
  const auto samples = rampSamples(kChunk * 2);
  try {
    asr.process(std::span<const float>(samples));
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
    EXPECT_EQ(e.message(), "AsrManager not initialized. Call initialize() first.");
  }
  EXPECT_EQ(asr.bufferedSampleCount(), 0u);
  EXPECT_THROW(asr.finish(), ASRError);
  EXPECT_TRUE(asr.calls.empty());
}

// One sample short of a chunk runs nothing and keeps all of it pending. With 2.5 chunks, the first
// step gets the second chunk as look-ahead and the second step gets none, leaving half a chunk
// pending.
TEST_F(NemotronMultilingualSessionTest, TwoAndAHalfChunksRunTwoStepsWithTheHandOff) {
  RecordingRecogniser asr;
  asr.loadModels(bareSet());
  const auto few = rampSamples(kChunk - 1);
  EXPECT_EQ(asr.process(std::span<const float>(few)), "");
  EXPECT_TRUE(asr.calls.empty());
  EXPECT_EQ(asr.pendingSampleCount(), kChunk - 1);

  RecordingRecogniser other;
  other.loadModels(bareSet());
  const auto samples = rampSamples(kChunk * 5 / 2);
  other.process(std::span<const float>(samples));
  ASSERT_EQ(other.calls.size(), 2u);
  EXPECT_TRUE(other.calls[0].next);
  EXPECT_FALSE(other.calls[1].next);
  expectConsecutive(other);
  EXPECT_EQ(other.pendingSampleCount(), kChunk / 2);
}

TEST_F(NemotronMultilingualSessionTest, PiecesOfAnySizeGiveTheSameChunksInOrder) {
  // A fixed seed makes the random piece sizes, from 1 to 3 chunks, the same on every run.
  std::mt19937 rng(45);
  for (int round = 0; round < 4; ++round) {
    RecordingRecogniser asr;
    asr.loadModels(bareSet());
    const size_t total = kChunk * 7 + 1234;
    const auto samples = rampSamples(total);
    std::uniform_int_distribution<size_t> piece(1, kChunk * 3);
    size_t at = 0;
    while (at < total) {
      const size_t n = std::min(piece(rng), total - at);
      const size_t before = asr.calls.size();
      const size_t pendingBefore = asr.pendingSampleCount();
      asr.process(std::span<const float>(samples.data() + at, n));
      at += n;
      // The last step of a call sees a next chunk only when two were pending.
      const size_t pending = pendingBefore + n;
      const size_t steps = pending / kChunk;
      ASSERT_EQ(asr.calls.size() - before, steps);
      for (size_t s = 0; s < steps; ++s) {
        ASSERT_EQ(asr.calls[before + s].next.has_value(), pending - s * kChunk >= 2 * kChunk);
      }
    }
    EXPECT_EQ(asr.calls.size(), 7u);
    expectConsecutive(asr);
    EXPECT_EQ(asr.pendingSampleCount(), 1234u);
  }
}

// After sixteen whole chunks, every consumed sample is still held. The seventeenth step makes the
// buffer drop them, leaving only the 10 unconsumed samples.
TEST_F(NemotronMultilingualSessionTest, ConsumedSamplesAreDroppedAfterSeventeenChunks) {
  RecordingRecogniser asr;
  asr.loadModels(bareSet());
  for (size_t i = 0; i < 16; ++i) {
    const auto chunk = rampSamples(kChunk, i * kChunk);
    asr.process(std::span<const float>(chunk));
  }
  EXPECT_EQ(asr.bufferedSampleCount(), 16 * kChunk);
  const auto chunk = rampSamples(kChunk + 10, 16 * kChunk);
  asr.process(std::span<const float>(chunk));
  EXPECT_EQ(asr.bufferedSampleCount(), 10u);
  EXPECT_EQ(asr.pendingSampleCount(), 10u);
  EXPECT_EQ(asr.calls.size(), 17u);
  expectConsecutive(asr);
}

TEST_F(NemotronMultilingualSessionTest, AFailedStepLeavesItsSamplesPendingForTheRetry) {
  RecordingRecogniser asr;
  asr.loadModels(bareSet());
  // The first chunk runs; the second fails and stops the loop.
  const auto first = rampSamples(kChunk);
  asr.process(std::span<const float>(first));
  ASSERT_EQ(asr.calls.size(), 1u);
  // failNext makes the next step throw. The loop stops there, and the failed chunk and the one
  // after it both stay pending.
  asr.failNext = 1;
  const auto rest = rampSamples(kChunk * 2, kChunk);
  EXPECT_THROW(asr.process(std::span<const float>(rest)), std::runtime_error);
  EXPECT_EQ(asr.calls.size(), 1u);
  EXPECT_EQ(asr.pendingSampleCount(), 2 * kChunk);
  // An empty call retries the two pending chunks in order, so the failed chunk is not lost or
  // skipped.
  asr.process(std::span<const float>());
  EXPECT_EQ(asr.calls.size(), 3u);
  expectConsecutive(asr);

  // finish(): a failing padded chunk keeps the audio and tokens for a retry.
  asr.emit = {5};
  const auto tail = rampSamples(100, 3 * kChunk);
  asr.process(std::span<const float>(tail));
  asr.failNext = 1;
  EXPECT_THROW(asr.finish(), std::runtime_error);
  EXPECT_EQ(asr.pendingSampleCount(), kChunk);
  EXPECT_EQ(asr.finish(), "two");
  EXPECT_EQ(asr.calls.back().chunk.size(), kChunk);
  EXPECT_EQ(asr.calls.back().chunk[99], static_cast<float>(3 * kChunk + 99));
  EXPECT_EQ(asr.calls.back().chunk[100], 0.0f);
}

TEST_F(NemotronMultilingualSessionTest, FinishRunsEveryWholeChunkThenThePaddedRest) {
  struct Case {
    size_t appended;
    size_t steps;
  };
  // Each case gives samples appended and expected steps: 0 gives 0, 1 gives 1 padded step, one
  // chunk gives 1, 2.5 chunks give 2 whole steps plus 1 padded, and 3 chunks give 3.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{kChunk, 1}, Case{kChunk * 5 / 2, 3}, Case{kChunk * 3, 3}}) {
    SCOPED_TRACE(c.appended);
    RecordingRecogniser asr;
    asr.loadModels(bareSet());
    asr.emit = {4};
    // The ramp starts at 1, so no real sample is 0.0 and zero padding can be told apart from
    // audio.
    const auto samples = rampSamples(c.appended, 1);
    platform::audio::PCMBuffer buffer(platform::audio::AudioFormat::standard(16000, 1),
                                      static_cast<uint32_t>(std::max<size_t>(c.appended, 1)));
    buffer.setFrameLength(static_cast<uint32_t>(c.appended));
    std::copy(samples.begin(), samples.end(), buffer.floatChannelData(0));
    // appendAudio only buffers. No step runs until finish.
    asr.appendAudio(buffer);
    EXPECT_TRUE(asr.calls.empty());
    const std::string text = asr.finish();
    ASSERT_EQ(asr.calls.size(), c.steps);
    // Nothing appended is lost, and the padding is zeros.
    std::vector<float> seen;
    for (const auto& call : asr.calls) seen.insert(seen.end(), call.chunk.begin(), call.chunk.end());
    EXPECT_EQ(seen.size(), c.steps * kChunk);
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i < c.appended ? static_cast<float>(i + 1) : 0.0f);
    EXPECT_FALSE(asr.calls.empty() ? false : asr.calls.back().next.has_value());
    EXPECT_EQ(asr.bufferedSampleCount(), 0u);
    std::string expected;
    // Each step emits token 4, which decodes to "one", and the words of separate steps are joined
    // by single spaces: three steps give "one one one".
    for (size_t i = 0; i < c.steps; ++i) expected += i == 0 ? "one" : " one";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(asr.lastDecodeStats().tokenCount, static_cast<int64_t>(c.steps));
  }
}

TEST_F(NemotronMultilingualSessionTest, ASecondFinishReturnsNothingAndKeepsTheLanguage) {
  for (bool tidy : {false, true}) {
    RecordingRecogniser asr;
    asr.loadModels(bareSet());
    asr.setAppendTerminalPunctuation(tidy);
    // The tag token sets the detected language to "de" and does not appear in the text. With
    // tidying on, the text is capitalised and gets a full stop.
    asr.emit = {2, 8, 6};  // <de> zwei null
    const auto samples = rampSamples(kChunk * 3);
    asr.process(std::span<const float>(samples));
    auto first = asr.finishWithTokenTimings();
    EXPECT_EQ(first.text, tidy ? "Zwei null." : "zwei null");
    EXPECT_EQ(first.timings.size(), 3u);
    EXPECT_TRUE(asr.getTokenTimings().empty());
    const auto stats = asr.lastDecodeStats();
    EXPECT_EQ(stats.tokenCount, 3);
    EXPECT_EQ(stats.detectedLanguage, "de");
    EXPECT_EQ(stats.processedChunks, 3);
    // A second finish has nothing left to decode. It returns "" and a token count of 0, but keeps
    // the detected language and the processed-chunk count.
    EXPECT_EQ(asr.finish(), "");
    const auto again = asr.lastDecodeStats();
    EXPECT_EQ(again.tokenCount, 0);
    EXPECT_EQ(again.detectedLanguage, "de");
    EXPECT_EQ(again.processedChunks, 3);
  }
}

TEST_F(NemotronMultilingualSessionTest, PartialTranscriptDecodesTheTokensSoFar) {
  RecordingRecogniser asr;
  asr.loadModels(bareSet());
  // The tag is dropped from the text, and "one" and the suffix token join with no space, giving
  // "ones".
  asr.emit = {1, 4, 9};  // <en> one s
  const auto samples = rampSamples(kChunk * 3);
  asr.process(std::span<const float>(samples));
  EXPECT_EQ(asr.getPartialTranscript(), "ones");
  EXPECT_EQ(asr.detectedLanguage(), "en");
  EXPECT_EQ(asr.getTokenTimings().size(), 3u);
}

TEST_F(NemotronMultilingualSessionTest, TidyingTerminalPunctuation) {
  struct Case {
    std::string text;
    std::optional<std::string> language;
    std::string expected;
  };
  const std::string ideographic = "\xE3\x80\x82";
  // Text is trimmed, its first letter capitalised and a full stop added. zh and ja with region or
  // script suffixes get the ideographic mark, but "ZH" in capitals does not. Text already ending
  // in a tested end mark keeps it, and blank or empty text comes back untouched.
  const std::vector<Case> cases = {
      {"  hello there \n", "en", "Hello there."},
      {"hello", std::nullopt, "Hello."},
      {"ni hao", "zh", "Ni hao" + ideographic},
      {"konnichiwa", "ja-JP", "Konnichiwa" + ideographic},
      {"ni hao", "zh_Hans", "Ni hao" + ideographic},
      {"ni hao", "ZH", "Ni hao."},
      {"really?", "en", "Really?"},
      {"well\xE2\x80\xA6", "en", "Well\xE2\x80\xA6"},
      {"done" + ideographic, "en", "Done" + ideographic},
      {"stop\xEF\xBC\x81", "en", "Stop\xEF\xBC\x81"},
      {"   \t ", "en", "   \t "},
      {"", "en", ""},
      {"\xC3\x9F" "e", "de", "SSe."},       // a first letter whose capital is two letters
      {"\xC3\xA9lan", "fr", "\xC3\x89lan."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(c.text, c.language), c.expected);
  }
}

TEST_F(NemotronMultilingualSessionTest, ControlsLogAndKeepTheirValues) {
  RecordingRecogniser asr;
  asr.setForcedPrefix(true);  // before any model: nothing to seed, no error
  EXPECT_TRUE(contains(infos(), "Forced prefix enabled"));
  asr.loadModels(bareSet());
  asr.setLanguage(std::nullopt);
  // Choosing no language selects prompt 0. With models loaded and the forced prefix on, no
  // language means no seed.
  EXPECT_TRUE(contains(infos(), "Prompt id set to 0 for language auto"));
  EXPECT_FALSE(containsPrefix(infos(), "Forced prefix: seeded"));
  asr.setLanguage("de-AT");
  // The region in "de-AT" is ignored, and German maps to prompt 2.
  EXPECT_EQ(asr.promptId(), 2);
  EXPECT_TRUE(contains(infos(), "Prompt id set to 2 for language de-AT"));
  asr.setPromptId(3);
  EXPECT_EQ(asr.promptId(), 3);
  asr.setPromptId(int64_t{1} << 40);
  // A prompt id beyond the int32 range is clamped to INT32_MAX.
  EXPECT_EQ(asr.promptId(), INT32_MAX);

  std::vector<std::string> first, second;
  asr.setPartialCallback([&](const std::string& t) { first.push_back(t); });
  asr.setPartialCallback([&](const std::string& t) { second.push_back(t); });
  asr.setForcedPrefix(false);
  EXPECT_TRUE(contains(infos(), "Forced prefix disabled"));
  EXPECT_FALSE(asr.forcedPrefixEnabled());
}

TEST_F(NemotronMultilingualSessionTest, TheForcedPrefixSeedsTheDecoderWithTheLanguageTag) {
  RecordingRecogniser asr;
  asr.loadModels(bareSet());
  asr.setLanguage("de");
  // With the prefix off, setting the language does not seed the decoder.
  EXPECT_EQ(asr.streamState().lastToken, nmf::blankId);  // prefix off: no seed
  asr.setForcedPrefix(true);
  auto s = asr.streamState();
  EXPECT_EQ(s.lastToken, nmf::deTagId);
  // The fixture decoder marks the token fed and that a tag was fed.
  EXPECT_EQ(s.hState->value(nmf::deTagId), 1.0);
  EXPECT_EQ(s.cState->value(0), 1.0);
  EXPECT_EQ(asr.detectedLanguage(), "de");
  EXPECT_TRUE(contains(infos(), "Forced prefix: seeded decoder with lang-tag token id 2 for de"));
  EXPECT_TRUE(asr.accumulatedTokenIds().empty());

  // The prompt can change apart from the language; a reset seeds the
  // language's tag again.
  asr.setPromptId(1);
  // The prompt was moved to 1 separately from the language. A reset keeps prompt 1 and seeds the
  // German tag again, so the seed follows the language, not the prompt.
  asr.reset();
  s = asr.streamState();
  EXPECT_EQ(s.lastToken, nmf::deTagId);
  EXPECT_EQ(asr.promptId(), 1);
  EXPECT_EQ(asr.detectedLanguage(), "de");

  // A language without a tag token.
  asr.setLanguage("fr");
  EXPECT_TRUE(contains(infos(), "Forced prefix: no lang-tag token for fr; skipping seed"));
  asr.reset();
  EXPECT_EQ(asr.streamState().lastToken, nmf::blankId);
  EXPECT_FALSE(asr.detectedLanguage());

  // Fused decoders only: never seeded.
  RecordingRecogniser fused;
  fused.loadModels(fusedSet());
  fused.setForcedPrefix(true);
  fused.setLanguage("en");
  EXPECT_EQ(fused.streamState().lastToken, nmf::blankId);
}

// The language and prefix chosen before loading are applied by both loadModels and loadFromShared,
// and a reset afterwards gives the same prompt and seed. "en-US" maps to prompt 1. No language
// with the prefix on gives the default prompt and no seed.
TEST_F(NemotronMultilingualSessionTest, ALanguageChosenBeforeLoadingIsTheOneTheLoadedRecogniserUses) {
  struct Case {
    const char* name;
    std::optional<std::string> language;
    bool forcedPrefix;
    int64_t promptId;
    int32_t lastToken;
  };
  const Case cases[] = {
      {"de, no prefix", "de", false, 2, nmf::blankId},
      {"de with prefix", "de", true, 2, nmf::deTagId},
      {"en with prefix", "en", true, 1, nmf::enTagId},
      {"en-US, no prefix", "en-US", false, 1, nmf::blankId},
      {"none with prefix", std::nullopt, true, nmf::defaultPromptId, nmf::blankId},
  };
  const auto shared = StreamingNemotronMultilingualAsrManager::preloadShared(bareSet());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool adopt : {false, true}) {
      SCOPED_TRACE(adopt ? "shared set" : "folder");
      StreamingNemotronMultilingualAsrManager asr;
      asr.setForcedPrefix(c.forcedPrefix);
      asr.setLanguage(c.language);
      if (adopt) {
        asr.loadFromShared(shared);
      } else {
        asr.loadModels(bareSet());
      }
      EXPECT_EQ(asr.promptId(), c.promptId);
      EXPECT_EQ(asr.streamState().lastToken, c.lastToken);
      // A reset agrees with the load.
      asr.reset();
      EXPECT_EQ(asr.promptId(), c.promptId);
      EXPECT_EQ(asr.streamState().lastToken, c.lastToken);
    }
  }
}

// The finish runs 2 whole chunks plus 5 padded samples, which is 3 steps and 3 tokens. The reset
// clears buffers, chunk counters, frame base, language and timings, but keeps the last decode
// statistics. The 100 samples sent after finish are dropped.
TEST_F(NemotronMultilingualSessionTest, ResetStartsANewStreamAndKeepsTheStatistics) {
  RecordingRecogniser asr;
  asr.loadModels(bareSet());
  asr.emit = {1, 3};
  const auto samples = rampSamples(kChunk * 2 + 5);
  asr.process(std::span<const float>(samples));
  asr.finish();
  asr.process(std::span<const float>(samples.data(), 100));
  asr.reset();
  EXPECT_EQ(asr.bufferedSampleCount(), 0u);
  EXPECT_EQ(asr.processedChunks(), 0);
  EXPECT_EQ(asr.absoluteFrameBase(), 0);
  EXPECT_FALSE(asr.detectedLanguage());
  EXPECT_TRUE(asr.getTokenTimings().empty());
  EXPECT_EQ(asr.lastDecodeStats().tokenCount, 3);
  EXPECT_EQ(asr.lastDecodeStats().processedChunks, 3);
  // Fresh states.
  for (float v : asr.streamState().hState->toFloats()) ASSERT_EQ(v, 0.0f);
  // The chunk after a reset starts at the new audio.
  asr.calls.clear();
  // The first chunk after the reset must be exactly the new audio, with nothing left of the 100
  // samples sent before it.
  const auto more = rampSamples(kChunk, 7);
  asr.process(std::span<const float>(more));
  ASSERT_EQ(asr.calls.size(), 1u);
  EXPECT_EQ(asr.calls[0].chunk, more);
}

}  // namespace nmltest
