// The transcription actor on the tone-language fixture model set: rendered
// word sequences go in as files and must come out word for word, with word
// timings on the rendered bursts.

#include "Sonavek/ASR/Parakeet/AsrManager.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/ASR/Parakeet/ParakeetVocabulary.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/Sonavek/ASR/Parakeet/ToneWords.hpp"
#include "tests/support/AudioFiles.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Executor.hpp"
#include "Sonavek/Shared/ML/MLArrayCache.hpp"
#include "Platform/ML/Model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

namespace sonavek {
namespace {

namespace tone = fixtures::parakeet;

using tonewords::expectedText;
using tonewords::toneAsrModels;
using tonewords::wordSequence;

ASRConfig configWithConcurrency(int concurrency) {
  const ASRConfig& d = ASRConfig::defaultConfig();
  return ASRConfig(d.sampleRate, d.tdtConfig, d.encoderHiddenSize, concurrency, d.streamingEnabled,
                   d.streamingThreshold, d.melChunkContext, d.dualDecodeArbitration);
}

struct Case {
  double seconds;
  int concurrency;
  tone::Version version;
};

class ToneTranscriptionTest : public ::testing::TestWithParam<Case> {};

TEST_P(ToneTranscriptionTest, TranscribesRenderedWordsExactly) {
  const Case c = GetParam();
  const auto words = wordSequence(c.seconds, static_cast<uint32_t>(c.seconds * 10));
  const auto samples = tone::renderWords(words);
  const auto file = testaudio::tempPath("words", ".wav");
  tone::writeWav(file, samples);

  auto manager = std::make_shared<AsrManager>(configWithConcurrency(c.concurrency), toneAsrModels(c.version));
  ASSERT_TRUE(manager->isAvailable());
  TdtDecoderState state = TdtDecoderState::make(manager->decoderLayerCount());
  const ASRResult result = manager->transcribe(file, state);

  EXPECT_EQ(result.text, expectedText(words));
  EXPECT_NEAR(result.duration, double(samples.size()) / 16000.0, 1e-9);
  EXPECT_GT(result.confidence, 0.5f);

  // Every word starts on its burst: the first token of word i lies within
  // the burst that renders it (one frame of emission delay allowed).
  ASSERT_TRUE(result.tokenTimings.has_value());
  const auto timings = buildWordTimings(*result.tokenTimings);
  std::vector<size_t> spokenPositions;  // positions of words that start a word timing
  for (size_t i = 0; i < words.size(); ++i)
    if (words[i] != "period") spokenPositions.push_back(i);
  ASSERT_EQ(timings.size(), spokenPositions.size());
  for (size_t k = 0; k < timings.size(); ++k) {
    const double burstStart = tone::burstStartFrame(spokenPositions[k]) * 0.08;
    const double burstEnd = burstStart + tone::burstFrames * 0.08;
    EXPECT_GE(timings[k].startTime, burstStart - 0.08 - 1e-9) << "word " << k << " " << timings[k].word;
    EXPECT_LT(timings[k].startTime, burstEnd) << "word " << k << " " << timings[k].word;
    EXPECT_GT(timings[k].endTime, timings[k].startTime);
  }
  EXPECT_EQ(testaudio::tempFilesStartingWith("sonavek-streaming-").size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ToneTranscriptionTest,
                         ::testing::Values(Case{5, 4, tone::Version::v2}, Case{20, 4, tone::Version::v2},
                                           Case{20, 1, tone::Version::v3}, Case{45, 4, tone::Version::v2},
                                           Case{45, 2, tone::Version::v3}, Case{180, 4, tone::Version::v2},
                                           Case{20, 2, tone::Version::tdtCtc110m},
                                           Case{20, 2, tone::Version::tdtJa}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::to_string(int(info.param.seconds)) + "s_" +
                                  tone::versionName(info.param.version) + "_x" +
                                  std::to_string(info.param.concurrency);
                         });

// Runs of repeated words across chunk seams. With the default layout chunk k
// decodes frames [161k, 161k + 186), so neighbouring chunks share the 25
// frames from 161k on. Every seam gets a run of 2 to 4 equal words that ends
// where the earlier chunk's words end; the rest is random words, and the
// whole rendering starts after a random part of a frame of silence, so words
// do not begin on frame edges.
struct SeamCase {
  int chunks;
  int concurrency;
  uint32_t seed;
};

constexpr int kStrideFrames = 161;
constexpr int kChunkFrames = 186;
constexpr int kWordFrames = tone::burstFrames + tone::gapFrames;

struct SeamRecording {
  std::vector<std::string> words;
  std::vector<float> samples;
  std::string runs;  // for failure messages
};

SeamRecording seamRecording(int chunks, std::mt19937& rng) {
  const std::vector<std::string> vocabulary{"zero", "one", "two",   "three", "four", "five", "six",
                                            "seven", "eight", "nine", "yes", "no", "the"};
  // A rendering of n words has 4 + 6n frames (plus the lead below one frame);
  // it has `chunks` chunks when it is longer than chunk (chunks - 2) reaches
  // and no longer than chunk (chunks - 1) reaches.
  std::vector<size_t> counts;
  for (size_t n = 1; n < 200; ++n) {
    const int frames = tone::leadFrames + tone::tailFrames + kWordFrames * int(n) + 1;
    if (frames > (chunks - 2) * kStrideFrames + kChunkFrames && frames <= (chunks - 1) * kStrideFrames + kChunkFrames &&
        (frames - 1) * tone::samplesPerFrame > 240000)
      counts.push_back(n);
  }
  SeamRecording rec;
  const size_t count = counts[rng() % counts.size()];
  const auto randomWordBut = [&](const std::string& other) {
    for (;;) {
      const std::string& w = vocabulary[rng() % vocabulary.size()];
      if (w != other) return w;
    }
  };
  rec.words.resize(count);
  for (auto& w : rec.words) w = randomWordBut("");
  for (int seam = 1; seam < chunks; ++seam) {
    // The earlier chunk ends 25 frames into the later one; a word whose
    // burst starts less than 5 frames before that end is left to the later
    // chunk. The run's last word is the last one the earlier chunk keeps,
    // or its neighbour on either side.
    const int earlierEnd = seam * kStrideFrames + (kChunkFrames - kStrideFrames);
    size_t lastKept = 0;
    while (tone::burstStartFrame(lastKept + 1) + 5 <= earlierEnd) ++lastKept;
    const size_t length = 2 + rng() % 3;
    const size_t last = std::min(lastKept - 1 + rng() % 3, count - 1);
    const size_t first = last + 1 - length;
    const std::string w = randomWordBut("");
    for (size_t k = 0; k < length; ++k) rec.words[first + k] = w;
    // The words beside the run differ from it, so the run has its length.
    if (first > 0 && rec.words[first - 1] == w) rec.words[first - 1] = randomWordBut(w);
    if (first + length < count && rec.words[first + length] == w) rec.words[first + length] = randomWordBut(w);
    rec.runs += " " + w + " x" + std::to_string(length) + " from frame " + std::to_string(tone::burstStartFrame(first));
  }
  const size_t lead = rng() % tone::samplesPerFrame;
  rec.samples.assign(lead, 0.0f);
  const auto rendered = tone::renderWords(rec.words);
  rec.samples.insert(rec.samples.end(), rendered.begin(), rendered.end());
  rec.runs += ", lead " + std::to_string(lead) + " samples";
  return rec;
}

class ToneSeamRepeatsTest : public ::testing::TestWithParam<SeamCase> {};

TEST_P(ToneSeamRepeatsTest, RepeatedWordsAcrossEverySeamComeOutWordForWord) {
  const SeamCase c = GetParam();
  std::mt19937 rng(c.seed);
  auto manager = std::make_shared<AsrManager>(configWithConcurrency(c.concurrency), toneAsrModels(tone::Version::v2));
  for (int round = 0; round < 2; ++round) {
    const SeamRecording rec = seamRecording(c.chunks, rng);
    const auto chunkEnd = [](int k) { return size_t(k * kStrideFrames + kChunkFrames) * tone::samplesPerFrame; };
    ASSERT_GT(rec.samples.size(), c.chunks == 2 ? size_t(240000) : chunkEnd(c.chunks - 2));
    ASSERT_LE(rec.samples.size(), chunkEnd(c.chunks - 1));
    TdtDecoderState state = TdtDecoderState::make(2);
    EXPECT_EQ(manager->transcribe(rec.samples, state).text, expectedText(rec.words))
        << "round " << round << ", runs:" << rec.runs;
  }
}

INSTANTIATE_TEST_SUITE_P(Seams, ToneSeamRepeatsTest,
                         ::testing::ValuesIn([] {
                           std::vector<SeamCase> cases;
                           for (int chunks : {2, 3, 5})
                             for (int concurrency : {1, 4})
                               for (uint32_t seed : {11u, 29u, 47u}) cases.push_back({chunks, concurrency, seed});
                           return cases;
                         }()),
                         [](const ::testing::TestParamInfo<SeamCase>& info) {
                           return std::to_string(info.param.chunks) + "chunks_x" +
                                  std::to_string(info.param.concurrency) + "_seed" + std::to_string(info.param.seed);
                         });

// Push-to-talk recordings often stop right after the last word: the last
// window's final pass looks at its last frames again, where the last word
// may still sound, and must say that word once.
struct EndCase {
  tone::Version version;
  std::vector<std::string> words;
};

class ToneTranscriptionEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(ToneTranscriptionEndTest, RecordingsCutShortlyAfterTheLastWordComeOutExactly) {
  const EndCase c = GetParam();
  // Seconds after the end of the last word's 0.24 s burst; negative: inside
  // it ("one" cut at 0.30 s and "one two" cut at 0.80 s are -0.10 and -0.08).
  const std::vector<double> cuts{-0.10, -0.08, 0.0, 0.05, 0.1, 0.15, 0.2, 0.3, 0.4};
  auto manager = std::make_shared<AsrManager>(configWithConcurrency(2), toneAsrModels(c.version));
  const auto rendered = tone::renderWords(c.words);
  const int burstEnd = tone::burstStartFrame(c.words.size() - 1) + tone::burstFrames;
  for (double cut : cuts) {
    const auto length = size_t(burstEnd * tone::samplesPerFrame + std::lround(cut * 16000));
    const std::vector<float> samples(rendered.begin(), rendered.begin() + std::ptrdiff_t(length));
    TdtDecoderState state = TdtDecoderState::make(2);
    EXPECT_EQ(manager->transcribe(samples, state).text, expectedText(c.words)) << "cut " << cut << " s after the last word";
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, ToneTranscriptionEndTest,
                         ::testing::Values(EndCase{tone::Version::v2, {"one"}},
                                           EndCase{tone::Version::v2, {"one", "two"}},
                                           EndCase{tone::Version::v3, {"yes", "no", "no"}},
                                           EndCase{tone::Version::v2, {"six", "six", "six", "six"}},
                                           EndCase{tone::Version::v3, {"four", "period"}},
                                           EndCase{tone::Version::v3, {"zero", "the", "the"}},
                                           EndCase{tone::Version::v2, wordSequence(20, 3)}),
                         [](const ::testing::TestParamInfo<EndCase>& info) {
                           return tone::versionName(info.param.version) + "_" +
                                  std::to_string(info.param.words.size()) + "words_" + info.param.words.back();
                         });

// v3 without mel chunk context: silence-aligned chunk starts, and the
// dual-decode road when it is switched on; both must keep every word,
// the last ones included.
TEST(ToneTranscriptionRoadsTest, V3WithoutMelContextKeepsEveryWord) {
  const auto words = wordSequence(90, 900);
  const auto samples = tone::renderWords(words);
  const ASRConfig& d = ASRConfig::defaultConfig();
  for (bool dualDecode : {false, true}) {
    const ASRConfig config(d.sampleRate, d.tdtConfig, d.encoderHiddenSize, 3, d.streamingEnabled,
                           d.streamingThreshold, false, dualDecode);
    auto manager = std::make_shared<AsrManager>(config, toneAsrModels(tone::Version::v3));
    TdtDecoderState state = TdtDecoderState::make(2);
    EXPECT_EQ(manager->transcribe(samples, state).text, expectedText(words)) << "dual decode " << dualDecode;
  }
}

TEST(ToneTranscriptionLogTest, TheActorsLogLines) {
  const auto samples = tone::renderWords({"one", "two"});
  {
    logcapture::Capture log("ASR");
    AsrManager manager(configWithConcurrency(4));
    manager.loadModels(toneAsrModels(tone::Version::v2));
    TdtDecoderState state = TdtDecoderState::make(2);
    EXPECT_EQ(manager.transcribe(samples, state, Language::english).text, "one two");
    manager.removeDuplicateTokenSequence({1, 2, 3, 4}, {3, 4, 5}, 10);
    manager.removeDuplicateTokenSequence({1, 2, 3, 4}, {9, 2, 3, 7}, 10);
    manager.calculateConfidence(2, false, {});
    manager.cleanup();
    EXPECT_EQ(log.sink->messages(),
              (std::vector<std::string>{
                  "Loading AsrManager with provided models", "AsrManager loaded successfully with provided models",
                  "Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is v2.",
                  "Found exact suffix-prefix overlap of length 2",
                  "Found duplicate sequence length=2 at currStart=1 (boundarySearch=20)",
                  "Expected token confidences but got none - this should not happen",
                  "AsrManager resources cleaned up"}));
  }
  {
    logcapture::Capture log("ASR");
    AsrManager manager(configWithConcurrency(4), toneAsrModels(tone::Version::tdtJa));
    TdtDecoderState state = TdtDecoderState::make(2);
    manager.transcribe(samples, state, Language::english);
    EXPECT_EQ(log.sink->messages(),
              std::vector<std::string>{"Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports "
                                       "Latin/Cyrillic only; Japanese output is always kept."});
  }
  {
    logcapture::Capture log("ChunkProcessor");
    AsrManager manager(configWithConcurrency(3), toneAsrModels(tone::Version::v2));
    TdtDecoderState state = TdtDecoderState::make(2);
    manager.transcribe(tone::renderWords(wordSequence(20, 7)), state);
    EXPECT_EQ(log.sink->messages(), std::vector<std::string>{"ChunkProcessor using worker pool of size 3"});
  }
}

TEST(ToneTranscriptionBoundaryTest, ShortestAcceptedAudio) {
  auto manager = std::make_shared<AsrManager>(configWithConcurrency(4), toneAsrModels(tone::Version::v2));
  TdtDecoderState state = TdtDecoderState::make(2);
  // The burst of one word without its lead-in, cut to 0.3 s.
  const std::vector<float> rendered = tone::renderWords({"seven"});
  std::vector<float> samples(rendered.begin() + tone::leadFrames * tone::samplesPerFrame, rendered.end());
  samples.resize(4800);
  EXPECT_THROW(manager->transcribe(std::vector<float>(samples.begin(), samples.begin() + 4799), state), ASRError);
  const ASRResult result = manager->transcribe(samples, state);
  EXPECT_EQ(result.text, "seven");
  EXPECT_DOUBLE_EQ(result.duration, 0.3);
  // The whole rendered word (12,800 samples, ten frames) comes out exactly.
  TdtDecoderState fresh = TdtDecoderState::make(2);
  EXPECT_EQ(manager->transcribe(rendered, fresh).text, "seven");
}

// Records what the real window inference hands the preprocessor and the decoder.
class RecordingAsrManager : public AsrManager {
 public:
  using AsrManager::AsrManager;
  platform::ml::DictionaryFeatureProvider preparePreprocessorInput(const std::vector<float>& samples,
                                                                   std::optional<int> actualLength) override {
    auto input = AsrManager::preparePreprocessorInput(samples, actualLength);
    audioLength = static_cast<int>(input.multiArray("audio_length")->value(0));
    signalLength = input.multiArray("audio_signal")->count();
    return input;
  }
  TdtHypothesis tdtDecodeWithTimings(const platform::ml::MultiArray& encoderOutput, int encoderSequenceLength,
                                     int actualAudioFrames, const std::vector<float>& originalAudioSamples,
                                     TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk,
                                     int globalFrameOffset, std::optional<Language> language,
                                     std::optional<int> emitTokensAfterGlobalFrame,
                                     std::optional<int> initialTimeIndexOverride, std::stop_token stop) override {
    decodedFrames = actualAudioFrames;
    return AsrManager::tdtDecodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames,
                                            originalAudioSamples, decoderState, contextFrameAdjustment, isLastChunk,
                                            globalFrameOffset, language, emitTokensAfterGlobalFrame,
                                            initialTimeIndexOverride, stop);
  }
  int audioLength = -1;
  int64_t signalLength = -1;
  int decodedFrames = -1;
};

TEST(ToneTranscriptionBoundaryTest, WindowInputsAtTheSampleCountBoundaries) {
  struct Case {
    size_t samples;
    int audioLength;
    int frames;
  };
  for (const Case& c : {Case{4800, 5120, 4}, Case{12800, 12800, 10}, Case{239500, 239500, 188},
                        Case{240000, 240000, 188}}) {
    RecordingAsrManager manager(configWithConcurrency(4), toneAsrModels(tone::Version::v2));
    TdtDecoderState state = TdtDecoderState::make(2);
    const ASRResult result = manager.transcribe(std::vector<float>(c.samples, 0.0f), state);
    EXPECT_EQ(manager.audioLength, c.audioLength) << c.samples;
    EXPECT_EQ(manager.signalLength, 240000) << c.samples;
    EXPECT_EQ(manager.decodedFrames, c.frames) << c.samples;
    EXPECT_DOUBLE_EQ(result.duration, double(c.samples) / 16000.0);
  }
}

TEST(ToneTranscriptionBoundaryTest, CancelledBeforeAnyPredictionGivesTheInputBack) {
  auto manager = std::make_shared<AsrManager>(configWithConcurrency(4), toneAsrModels(tone::Version::v2));
  platform::Executor::shared().drain();  // the creation's pool prewarm
  MLArrayCache& cache = sharedMLArrayCache();
  const size_t pooled = cache.pooledCount({1, 240000}, platform::ml::ArrayDataType::float32);
  ASSERT_GE(pooled, 1u);
  std::stop_source stop;
  stop.request_stop();
  TdtDecoderState state = TdtDecoderState::make(2);
  EXPECT_THROW(manager->transcribe(tone::renderWords({"one", "two"}), state, std::nullopt, stop.get_token()),
               platform::CancellationError);
  EXPECT_EQ(cache.pooledCount({1, 240000}, platform::ml::ArrayDataType::float32), pooled);
}

TEST(ToneTranscriptionBoundaryTest, EncoderInputsComeFromThePreprocessorOutputThenItsInput) {
  const tone::Layout layout = tone::layout(tone::Version::v2);
  const auto folder = platform::paths::temporaryDirectory() / "asr-tone-encoders";
  std::filesystem::create_directories(folder);
  // An encoder that also reads "audio_length" (from the preprocessor's
  // input), and one that needs a feature nobody provides.
  auto withLength = tone::encoderModel(layout, "EncoderWithLength");
  withLength.input("audio_length", platform::ml::ArrayDataType::int32, {1});
  auto withMystery = tone::encoderModel(layout, "EncoderWithMystery");
  withMystery.input("mystery", platform::ml::ArrayDataType::float32, {1});

  AsrManager manager(configWithConcurrency(4), toneAsrModels(tone::Version::v2));
  TdtDecoderState state = TdtDecoderState::make(2);
  const auto samples = tone::renderWords({"three", "four"});
  manager.setEncoderModel(platform::ml::Model::load(withLength.writeCompiled(folder)));
  EXPECT_EQ(manager.transcribe(samples, state).text, "three four");

  manager.setEncoderModel(platform::ml::Model::load(withMystery.writeCompiled(folder)));
  try {
    manager.transcribe(samples, state);
    FAIL() << "no error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
    EXPECT_EQ(e.text().rfind("Missing required encoder input: mystery. Available inputs: ", 0), 0u) << e.text();
    EXPECT_NE(e.text().find(", fallback inputs: audio_length, audio_signal"), std::string::npos) << e.text();
  }
}

TEST(ToneTranscriptionBoundaryTest, WorkerClonesLeaveTheWarmedPoolAsTheyFindIt) {
  // Clones are made for every chunked request: warming the shared pool
  // again would replace its arrays by new ones on each request's path.
  auto manager = std::make_shared<AsrManager>(configWithConcurrency(4), toneAsrModels(tone::Version::v2));
  platform::Executor::shared().drain();
  MLArrayCache& cache = sharedMLArrayCache();
  const std::vector<int64_t> window{1, 240000};
  ASSERT_EQ(cache.pooledCount(window, platform::ml::ArrayDataType::float32), 5u);  // the creation warms it
  platform::ml::MultiArray taken = cache.getArray(window, platform::ml::ArrayDataType::float32);
  auto clone = manager->makeWorkerClone();
  ASSERT_TRUE(clone);
  platform::Executor::shared().drain();
  EXPECT_EQ(cache.pooledCount(window, platform::ml::ArrayDataType::float32), 4u);
  cache.returnArray(taken);
}

TEST(ToneTranscriptionBoundaryTest, ClonesShareTheModels) {
  auto manager = std::make_shared<AsrManager>(configWithConcurrency(4), toneAsrModels(tone::Version::v2));
  auto clone = manager->makeWorkerClone();
  ASSERT_TRUE(clone);
  EXPECT_TRUE(clone->isAvailable());
  EXPECT_EQ(clone->decoderModel(), manager->decoderModel());
  EXPECT_EQ(clone->config(), manager->config());
  manager->cleanup();
  EXPECT_FALSE(manager->isAvailable());
  EXPECT_TRUE(clone->isAvailable());
  EXPECT_FALSE(manager->makeWorkerClone());
  EXPECT_FALSE(manager->vocabulary().empty());
  manager->loadModels(toneAsrModels(tone::Version::v2));
  TdtDecoderState state = TdtDecoderState::make(2);
  EXPECT_EQ(manager->transcribe(tone::renderWords({"yes", "no"}), state).text, "yes no");
}

}  // namespace
}  // namespace sonavek
