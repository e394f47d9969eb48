// The sliding-window recogniser on the tone-language fixture set (v3):
// rendered words are streamed in live pieces of random sizes and must come
// out word for word, with every update's tokens on the rendered bursts.

#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/ASR/Parakeet/AsrManager.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/Sonavek/ASR/Parakeet/ToneWords.hpp"

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/ML/PredictionFailureHook.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace sonavek {
namespace {

namespace tone = fixtures::parakeet;
using tonewords::expectedText;
using tonewords::toneAsrModels;
using tonewords::wordSequence;

// Timings are converted to samples with startTime × 16000, and kFrame is one frame of slack in
// those comparisons.
constexpr int kFrame = tone::samplesPerFrame;

// A 16 kHz mono buffer whose capacity and frame length are both count. The copy is skipped for
// count 0, which lets callers pass nullptr.
platform::audio::PCMBuffer monoBuffer(const float* samples, size_t count) {
  platform::audio::PCMBuffer buffer(platform::audio::AudioFormat::standard(16000, 1), static_cast<uint32_t>(count));
  buffer.setFrameLength(static_cast<uint32_t>(count));
  if (count > 0) std::copy(samples, samples + count, buffer.floatChannelData(0));
  return buffer;
}

/// Piece sizes of a live feed: "0.1s", "single" (one sample at a time for a
/// stretch, then 0.1 s), "2s" or "random" (1 sample to 3 s).
enum class Feed { tenth, single, twoSeconds, random };

// tenth is 1600 samples (0.1 s), twoSeconds is 32000 samples and random draws up to 48000 (3 s). A
// random piece is 1–16 samples with probability ¼, 1–2000 with ¼, and 1–48000 otherwise.
size_t nextPiece(Feed feed, std::mt19937& rng, size_t position) {
  switch (feed) {
    case Feed::tenth: return 1600;
    // Starting from 0, this gives 400 one-sample pieces and then 1600-sample pieces at positions
    // 400 + 1600k. Those positions stay at 400 or more modulo 48000, so the single-sample stretch
    // occurs only once.
    case Feed::single: return position % 48000 < 400 ? 1 : 1600;
    case Feed::twoSeconds: return 32000;
    case Feed::random: {
      const uint32_t kind = rng() % 4;
      if (kind == 0) return 1 + rng() % 16;
      if (kind == 1) return 1 + rng() % 2000;
      return 1 + rng() % 48000;
    }
  }
  // Reached only for a Feed value outside the enumerators.
  return 1600;
}

// Feeds [from, min(to, size)); the last piece is clipped to what remains. A fixed seed reproduces
// the same piece sizes.
void stream(SlidingWindowAsrManager& manager, const std::vector<float>& samples, Feed feed, uint32_t seed,
            size_t from = 0, size_t to = SIZE_MAX) {
  std::mt19937 rng(seed);
  to = std::min(to, samples.size());
  for (size_t at = from; at < to;) {
    const size_t n = std::min(nextPiece(feed, rng, at), to - at);
    manager.streamAudio(monoBuffer(samples.data() + at, n));
    at += n;
  }
}

// Collects updates until tryNext yields nothing.
std::vector<SlidingWindowTranscriptionUpdate> drain(const SlidingWindowAsrManager::Updates& updates) {
  std::vector<SlidingWindowTranscriptionUpdate> out;
  while (auto u = updates.tryNext()) out.push_back(*u);
  return out;
}

std::shared_ptr<SlidingWindowAsrManager> loadedManager(SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig()) {
  auto manager = std::make_shared<SlidingWindowAsrManager>(config);
  manager->loadModels(toneAsrModels(tone::Version::v3));
  return manager;
}

/// Token ids of a rendered word sequence in the v3 vocabulary.
std::vector<int> tokenIdsOf(const std::vector<std::string>& words) {
  std::vector<int> ids;
  // wordIndex is dereferenced unchecked, so every word must belong to the fixture vocabulary.
  for (const auto& w : words) ids.push_back(tone::tokenId(tone::Version::v3, *tone::wordIndex(w)));
  return ids;
}

/// Every update's tokens lie inside its window, on the burst of the word
/// they stand for (within the half frame the window offsets round off).
void expectTimingsOnBursts(const std::vector<SlidingWindowTranscriptionUpdate>& updates,
                           const std::vector<std::string>& words) {
  // position runs across all updates, so their tokens taken in order must match the words one for
  // one.
  size_t position = 0;
  for (const auto& u : updates) {
    ASSERT_EQ(u.tokenTimings.size(), u.tokenIds.size());
    for (size_t k = 0; k < u.tokenIds.size(); ++k, ++position) {
      ASSERT_LT(position, words.size());
      const double expected = tone::burstStartFrame(position) * 0.08;
      // 0.081 s allows just over one 0.08 s frame of rounding.
      EXPECT_NEAR(u.tokenTimings[k].startTime, expected, 0.081) << "token " << position << " '" << words[position] << "'";
    }
  }
}

TEST(SlidingWindowAsrManagerTest, ThirtySecondsInEveryFeedComeOutWordForWordWithWindowsWhereTheyBelong) {
  const auto words = wordSequence(30.0, 7);
  auto samples = tone::renderWords(words);
  // Pads with silence to 480000 samples (30 s), so the flush window ends exactly there.
  samples.resize(480000, 0.0f);
  for (const Feed feed : {Feed::tenth, Feed::single, Feed::twoSeconds}) {
    SCOPED_TRACE(static_cast<int>(feed));
    auto manager = loadedManager();
    const auto updates = manager->transcriptionUpdates();
    manager->startStreaming(AudioSource::microphone);
    stream(*manager, samples, feed, 1);
    // Two windows run while streaming: [0, 208000) and [144000, 384000).
    const auto first = updates.next();
    const auto second = updates.next();
    ASSERT_TRUE(first && second);
    const std::string text = manager->finish();
    auto all = drain(updates);
    ASSERT_EQ(all.size(), 1u) << "one flush window at finish()";
    all.insert(all.begin(), {*first, *second});
    EXPECT_EQ(text, expectedText(words));
    // The flush window at finish() moves the next centre to the end of the padded audio.
    EXPECT_EQ(manager->nextWindowCenterStart(), 480000);
    // Window k covers [start_k, end_k) in frames: offsets 0, 112 and 250.
    const std::vector<std::pair<double, double>> windows{{0, 208000}, {144000, 384000}, {320000, 480000}};
    std::vector<int> streamed;
    for (size_t i = 0; i < all.size(); ++i) {
      for (const auto& t : all[i].tokenTimings) {
        // One frame of slack below the window start because offsets truncate: 144000 samples is
        // 112.5 frames, kept as 112, which is 143360 samples.
        EXPECT_GE(t.startTime * 16000 + kFrame, windows[i].first) << "window " << i;
        EXPECT_LT(t.startTime * 16000, windows[i].second) << "window " << i;
      }
      // The flush window is confirmed too, since by then more than 10 s of audio has been seen.
      EXPECT_TRUE(all[i].isConfirmed) << "window " << i << " is confident and comes after 10 s";
      EXPECT_EQ(all[i].tokens().size(), all[i].tokenIds.size());
      streamed.insert(streamed.end(), all[i].tokenIds.begin(), all[i].tokenIds.end());
    }
    EXPECT_EQ(streamed, tokenIdsOf(words));
    expectTimingsOnBursts(all, words);
    // Confirmed text trails by one window.
    EXPECT_EQ(manager->volatileTranscript(), all[2].text);
    EXPECT_FALSE(manager->confirmedTranscript().empty());
  }
}

struct LongCase {
  double seconds;
  uint32_t seed;
};

class SlidingWindowLongRecordingTest : public ::testing::TestWithParam<LongCase> {};

TEST_P(SlidingWindowLongRecordingTest, RandomPiecesOfLongRecordingsComeOutWordForWord) {
  // Each case streams its own random pieces, seeded with the case seed, so failures reproduce.
  const LongCase c = GetParam();
  const auto words = wordSequence(c.seconds, c.seed);
  const auto samples = tone::renderWords(words);
  auto manager = loadedManager();
  const auto updates = manager->transcriptionUpdates();
  manager->startStreaming(AudioSource::system);
  stream(*manager, samples, Feed::random, c.seed);
  const std::string text = manager->finish();
  EXPECT_EQ(text, expectedText(words));
  const auto all = drain(updates);
  std::vector<int> streamed;
  for (const auto& u : all) streamed.insert(streamed.end(), u.tokenIds.begin(), u.tokenIds.end());
  EXPECT_EQ(streamed, tokenIdsOf(words));
  expectTimingsOnBursts(all, words);
  // The buffer keeps only the left context before the next centre.
  EXPECT_LE(manager->bufferedSampleCount(), size_t(32000 + 176000));
  EXPECT_EQ(manager->failedWindowCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Recordings, SlidingWindowLongRecordingTest,
                         ::testing::Values(LongCase{47.0, 3}, LongCase{95.5, 11}, LongCase{180.0, 5},
                                           LongCase{240.0, 31}, LongCase{301.0, 23}, LongCase{362.0, 41}),
                         [](const auto& info) {
                           // Test names such as 47s_seed3; 95.5 s is truncated to 95s_seed11.
                           return std::to_string(static_cast<int>(info.param.seconds)) + "s_seed" +
                                  std::to_string(info.param.seed);
                         });

// Runs of one word placed across every window seam (13 s, 24 s, 35 s, ...,
// and the left-context starts 9 s, 20 s, ...).
TEST(SlidingWindowAsrManagerTest, WordsRepeatedAcrossWindowSeamsAreKept) {
  std::vector<std::string> words;
  const std::vector<std::string> cycle{"one", "two", "three", "four", "five", "six", "seven"};
  std::mt19937 rng(17);
  // Adds runs of 1–4 copies of one word until at least 120 words, so the total may reach 123.
  while (words.size() < 120) {
    const std::string& w = cycle[rng() % cycle.size()];
    const size_t run = 1 + rng() % 4;
    for (size_t i = 0; i < run; ++i) words.push_back(w);
  }
  const auto samples = tone::renderWords(words);
  auto manager = loadedManager();
  manager->startStreaming();
  stream(*manager, samples, Feed::random, 4);
  EXPECT_EQ(manager->finish(), expectedText(words));
}

TEST(SlidingWindowAsrManagerTest, FiveSecondsRunOneVolatileFlushWindowAtFinish) {
  logcapture::Capture capture("SlidingWindowASR");
  const auto words = wordSequence(5.0, 2);
  auto samples = tone::renderWords(words);
  // 80000 samples is 5 s, shorter than the 208000-sample first window, so only finish() runs a
  // window.
  samples.resize(80000, 0.0f);
  auto manager = loadedManager();
  const auto updates = manager->transcriptionUpdates();
  manager->startStreaming();
  stream(*manager, samples, Feed::tenth, 1);
  EXPECT_EQ(manager->finish(), expectedText(words));
  const auto all = drain(updates);
  ASSERT_EQ(all.size(), 1u);
  // 5 s is under the 10 s of context needed to confirm, so the text stays volatile and the
  // confirmed text empty.
  EXPECT_FALSE(all[0].isConfirmed);
  EXPECT_EQ(all[0].text, expectedText(words));
  EXPECT_EQ(manager->volatileTranscript(), expectedText(words));
  EXPECT_EQ(manager->confirmedTranscript(), "");
  EXPECT_EQ(manager->nextWindowCenterStart(), 80000);
  const std::string volatileLine =
      "): insufficient context (5.0s) - updated volatile '" + expectedText(words) + "'";
  bool found = false;
  for (const auto& m : capture.sink->messages()) found = found || m.find(volatileLine) != std::string::npos;
  EXPECT_TRUE(found);
  EXPECT_TRUE(capture.sink->contains("Chunk 1: '" + expectedText(words) + "', time: " +
                                     capture.sink->messages().back().substr(0, 0)) ||
              capture.sink->containsPrefix("Chunk 1: '" + expectedText(words) + "', time: "));
  EXPECT_TRUE(capture.sink->contains("Final transcription: " + std::to_string(expectedText(words).size()) + " characters"));
}

TEST(SlidingWindowAsrManagerTest, NonConfidentWindowsReplaceTheVolatileTextAndFinishStillDecodesEveryToken) {
  const auto words = wordSequence(30.0, 9);
  const auto samples = tone::renderWords(words);
  // A threshold no window can reach: nothing is ever confirmed.
  auto manager = loadedManager(SlidingWindowAsrConfig::custom(11.0, 1.5));
  const auto updates = manager->transcriptionUpdates();
  manager->startStreaming();
  stream(*manager, samples, Feed::tenth, 1);
  // finish() still returns every word although nothing was confirmed.
  EXPECT_EQ(manager->finish(), expectedText(words));
  const auto all = drain(updates);
  ASSERT_EQ(all.size(), 3u);
  for (const auto& u : all) EXPECT_FALSE(u.isConfirmed);
  EXPECT_EQ(manager->confirmedTranscript(), "");
  EXPECT_EQ(manager->volatileTranscript(), all.back().text);
}

TEST(SlidingWindowAsrManagerTest, AConfidentWindowPromotesTheVolatileTextOfTheOneBefore) {
  const auto words = wordSequence(30.0, 12);
  const auto samples = tone::renderWords(words);
  auto manager = loadedManager();
  const auto updates = manager->transcriptionUpdates();
  manager->startStreaming();
  // Stops at 208000 samples, the end of the first window, so exactly one window can run.
  stream(*manager, samples, Feed::tenth, 1, 0, 208000);
  const auto first = updates.next();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->isConfirmed);
  // Confirming with an empty volatile text leaves the confirmed text as it is.
  EXPECT_EQ(manager->confirmedTranscript(), "");
  EXPECT_EQ(manager->volatileTranscript(), first->text);
  // Streams up to 384000 samples, where the second window ends.
  stream(*manager, samples, Feed::tenth, 1, 208000, 384000);
  const auto second = updates.next();
  ASSERT_TRUE(second && second->isConfirmed);
  // The second confident window promotes the first window's volatile text.
  EXPECT_EQ(manager->confirmedTranscript(), first->text);
  EXPECT_EQ(manager->volatileTranscript(), second->text);
  manager->finish();
}

TEST(SlidingWindowAsrManagerTest, ZeroFrameBuffersAddNothing) {
  auto manager = loadedManager();
  manager->startStreaming();
  for (int i = 0; i < 100; ++i) manager->streamAudio(monoBuffer(nullptr, 0));
  EXPECT_EQ(manager->finish(), "");
  EXPECT_EQ(manager->processedChunks(), 0);
  // Buffer start plus buffered length is the count of samples ever received, here 0.
  EXPECT_EQ(manager->bufferStartIndex() + int64_t(manager->bufferedSampleCount()), 0);
}

TEST(SlidingWindowAsrManagerTest, FinishWithoutStartReturnsEmptyText) {
  logcapture::Capture capture("SlidingWindowASR");
  SlidingWindowAsrManager manager;
  // Without a start or loaded models, finish() returns empty text and still logs the totals.
  EXPECT_EQ(manager.finish(), "");
  EXPECT_TRUE(capture.sink->contains("Final transcription: 0 characters"));
  EXPECT_TRUE(capture.sink->contains("Initialized SlidingWindowAsrManager with config: chunk=11.0s left=2.0s right=2.0s"));
}

TEST(SlidingWindowAsrManagerTest, StartingRefusesWithoutModelsAndWithBadSettings) {
  SlidingWindowAsrManager unloaded;
  try {
    unloaded.startStreaming();
    FAIL() << "started without models";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
  }
  SlidingWindowAsrManager tooLong(SlidingWindowAsrConfig::custom(11.5, 0.85));
  tooLong.loadModels(toneAsrModels(tone::Version::v3));
  // The window check runs at start, after models are loaded, and raises the configuration error.
  EXPECT_THROW(tooLong.startStreaming(), SlidingWindowAsrError);
}

TEST(SlidingWindowAsrManagerTest, ASecondStartWhileTheTaskReadsTheQueueIsRefused) {
  auto manager = loadedManager();
  manager->startStreaming(AudioSource::microphone);
  try {
    manager->startStreaming(AudioSource::system);
    FAIL() << "two readers of one input queue";
  } catch (const SlidingWindowAsrError& e) {
    EXPECT_EQ(e.kind(), SlidingWindowAsrError::Kind::streamAlreadyExists);
    EXPECT_EQ(e.message(), "A stream already exists for source: microphone");
  }
  // The refused start leaves the first stream's source in place.
  EXPECT_EQ(manager->source(), AudioSource::microphone);
  const auto words = wordSequence(3.0, 1);
  stream(*manager, tone::renderWords(words), Feed::tenth, 1);
  EXPECT_EQ(manager->finish(), expectedText(words));
  // Once the task ended, a new start is allowed; the closed queue brings no audio.
  manager->reset();
  EXPECT_NO_THROW(manager->startStreaming(AudioSource::system));
  EXPECT_EQ(manager->finish(), "");
  EXPECT_EQ(manager->source(), AudioSource::system);
}

TEST(SlidingWindowAsrManagerTest, OnlyTheLatestUpdateStreamReceivesAndAnOldOneEndingDoesNotSilenceIt) {
  const auto words = wordSequence(14.0, 4);
  auto manager = loadedManager();
  const auto first = manager->transcriptionUpdates();
  const auto second = manager->transcriptionUpdates();
  // Cancelling the older stream must not stop delivery to the newer one.
  first.cancel();  // the reader of the first stream stops
  manager->startStreaming();
  stream(*manager, tone::renderWords(words), Feed::tenth, 1);
  manager->finish();
  EXPECT_FALSE(first.tryNext().has_value());
  const auto received = drain(second);
  // 14 s is 224000 samples, past the first window's 208000, so one window runs while streaming and
  // one flush window runs at finish().
  EXPECT_EQ(received.size(), 2u);
}

TEST(SlidingWindowAsrManagerTest, CancelEndsTheUpdateStreamAndTheInput) {
  auto manager = loadedManager();
  const auto updates = manager->transcriptionUpdates();
  manager->startStreaming();
  manager->cancel();
  EXPECT_FALSE(updates.next().has_value());
  // Audio streamed after cancel is ignored, so finish() returns empty text.
  manager->streamAudio(monoBuffer(std::vector<float>(240000, 0.1f).data(), 240000));
  EXPECT_EQ(manager->finish(), "");
  manager->cleanup();
  // After cleanup, starting raises ASRError.
  EXPECT_THROW(manager->startStreaming(), ASRError);
}

TEST(SlidingWindowAsrManagerTest, AFailedWindowIsLoggedRecoveredWithAFreshStateAndTheRestDecodes) {
  logcapture::Capture capture("SlidingWindowASR");
  const auto words = wordSequence(30.0, 21);
  const auto samples = tone::renderWords(words);
  const std::string encoder = tone::layout(tone::Version::v3).encoderFiles[0].substr(0, 7);
  // The hook is keyed on the first seven characters of the encoder file name and fails only
  // prediction number 2, the second window's encoder run.
  platform::ml::ScopedPredictionFailure failure(encoder, [](int64_t n) { return n == 2; });
  auto manager = loadedManager();
  const auto updates = manager->transcriptionUpdates();
  manager->startStreaming();
  stream(*manager, samples, Feed::tenth, 1);
  const std::string text = manager->finish();
  EXPECT_EQ(failure.failuresInjected(), 1);
  const auto all = drain(updates);
  ASSERT_EQ(all.size(), 2u);
  // The words of windows 1 and 3; the second window's own words are lost.
  std::vector<std::string> kept;
  for (size_t i = 0; i < words.size(); ++i) {
    const double start = tone::burstStartFrame(i) * kFrame;
    // Words between the first window's end (208000) and the third window's start (320000) are
    // lost, with a few frames of slack at each edge.
    if (start < 208000 - 3 * kFrame || start >= 320000 + kFrame) kept.push_back(words[i]);
  }
  std::vector<int> streamed;
  for (const auto& u : all) streamed.insert(streamed.end(), u.tokenIds.begin(), u.tokenIds.end());
  const auto lines = capture.sink->messages();
  const auto at = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  const auto failureLine = at("Model processing error (window failure #1): Model processing failed: ");
  const auto attempt = at("Attempting error recovery for: modelProcessingFailed(");
  const auto recovery = at("Recovering from model processing error - resetting decoder state");
  const auto reset = at("Successfully reset decoder state during error recovery");
  ASSERT_NE(failureLine, lines.end());
  ASSERT_NE(attempt, lines.end());
  ASSERT_NE(recovery, lines.end());
  ASSERT_NE(reset, lines.end());
  // The failure is logged first, then the recovery attempt, the model-error branch and finally the
  // successful reset.
  EXPECT_LT(failureLine, attempt);
  EXPECT_LT(attempt, recovery);
  EXPECT_LT(recovery, reset);
  EXPECT_TRUE(capture.sink->contains("1 window(s) failed during streaming; transcript may be missing segments"));
  // The window after the failure decodes its words with the fresh state.
  std::vector<std::string> third;
  for (size_t i = 0; i < words.size(); ++i) {
    // Words starting at or after 384000 lie only in the flush window, which also holds words from
    // 320000 on, so they are compared from the end of its ids.
    if (tone::burstStartFrame(i) * kFrame >= 384000) third.push_back(words[i]);
  }
  const auto thirdIds = tokenIdsOf(third);
  ASSERT_GE(all[1].tokenIds.size(), thirdIds.size());
  EXPECT_TRUE(std::equal(thirdIds.rbegin(), thirdIds.rend(), all[1].tokenIds.rbegin()));
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(manager->failedWindowCount(), 1);
}

TEST(SlidingWindowAsrManagerTest, WhenEveryWindowFailsFinishThrowsTheLastError) {
  logcapture::Capture capture("SlidingWindowASR");
  // Every encoder prediction fails, so all three windows of the 30 s recording fail.
  platform::ml::ScopedPredictionFailure failure("Encoder", [](int64_t) { return true; });
  auto manager = loadedManager();
  manager->startStreaming();
  stream(*manager, tone::renderWords(wordSequence(30.0, 2)), Feed::twoSeconds, 1);
  try {
    manager->finish();
    // Instead of returning empty text, finish() rethrows the last window error.
    FAIL() << "finish() returned although every window failed";
  } catch (const SlidingWindowAsrError& e) {
    EXPECT_EQ(e.kind(), SlidingWindowAsrError::Kind::modelProcessingFailed);
    EXPECT_EQ(e.message().rfind("Model processing failed: ", 0), 0u);
  }
  EXPECT_TRUE(capture.sink->contains(
      "All 3 window(s) failed to process; throwing last error instead of returning an empty transcript"));
}

TEST(SlidingWindowAsrManagerTest, RecoveryTableLogsEachCaseAndResetsOnlyForModelFailures) {
  struct Row {
    std::exception_ptr error;
    std::string line;
    bool resets;
  };
  const auto inner = std::make_exception_ptr(std::runtime_error("boom"));
  const std::vector<Row> rows{
      {std::make_exception_ptr(SlidingWindowAsrError::streamAlreadyExists(AudioSource::system)),
       "Stream already exists - cannot recover automatically", false},
      {std::make_exception_ptr(SlidingWindowAsrError::audioBufferProcessingFailed(inner)),
       "Recovering from audio buffer error", false},
      {std::make_exception_ptr(SlidingWindowAsrError::audioConversionFailed(inner)),
       "Recovering from audio conversion error", false},
      {std::make_exception_ptr(SlidingWindowAsrError::modelProcessingFailed(inner)),
       "Recovering from model processing error - resetting decoder state", true},
      {std::make_exception_ptr(SlidingWindowAsrError::invalidConfiguration("x")),
       "Configuration error cannot be recovered automatically", false},
      {std::make_exception_ptr(SlidingWindowAsrError::modelsNotLoaded()),
       "Models not loaded - cannot recover automatically", false},
      {std::make_exception_ptr(SlidingWindowAsrError::bufferOverflow()), "Buffer overflow handled automatically",
       false},
      {inner, "", true},
  };
  auto manager = loadedManager();
  for (const auto& row : rows) {
    // A fresh capture for each row, so lines[0] is the first line that call logged.
    logcapture::Capture capture("SlidingWindowASR");
    manager->attemptErrorRecovery(row.error);
    const auto lines = capture.sink->messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("Attempting error recovery for: ", 0), 0u);
    if (!row.line.empty()) {
      EXPECT_TRUE(capture.sink->contains(row.line)) << row.line;
    }
    // Only model-processing errors and errors that are not SlidingWindowAsrError reset the decoder
    // state. The plain runtime_error row has no line of its own to check.
    EXPECT_EQ(capture.sink->contains("Successfully reset decoder state during error recovery"), row.resets) << row.line;
  }
}

TEST(SlidingWindowAsrManagerTest, GlobalFrameOffsetTruncatesTheWindowStart) {
  // Adds the window start in frames, truncated: 144000 samples is 112.5 frames, giving 112; 320000
  // gives 250; 1279 gives 0.
  EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({0, 5}, 144000), (std::vector<int>{112, 117}));
  EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({3}, 320000), (std::vector<int>{253}));
  EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({3}, 1279), (std::vector<int>{3}));
  EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({}, 144000), (std::vector<int>{}));
}

}  // namespace
}  // namespace sonavek
