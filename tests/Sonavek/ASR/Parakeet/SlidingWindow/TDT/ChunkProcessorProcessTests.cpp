/*
 * Tests ChunkProcessor::process, the regular chunked decode, against a ScriptedAsrManager that
 * records each window call. Sample i holds the value i, so a recorded call shows the range it
 * read. Token ids encode the chunk index, so the merged text shows the merge order. The cases
 * cover: window geometry on a two-chunk input; in-order decoding with a pool of one; chunks
 * finishing out of order; the limit on concurrently running chunks; a failing chunk cancelling the
 * rest; misaligned decoder output; caller cancellation; and chunks that report no encoder frames.
 */
#include "Sonavek/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/ASR/Parakeet/AsrManager.hpp"
#include "Sonavek/Shared/Audio/ArrayAudioSampleSource.hpp"
#include "tests/Sonavek/ASR/Parakeet/ScriptedAsrManager.hpp"

#include "Platform/Core/Error.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

namespace sonavek {
namespace {

using testkit::configWith;
using testkit::hypothesisOf;
using testkit::WindowScript;
using testkit::ScriptedAsrManager;
using testkit::WindowCall;

// Sample i holds the value i, so a window shows where it was read from.
ChunkProcessor processorOverLength(int64_t total) {
  std::vector<float> samples(static_cast<size_t>(total));
  for (int64_t i = 0; i < total; ++i) samples[static_cast<size_t>(i)] = static_cast<float>(i);
  ChunkProcessor p;
  p.sampleSource = std::make_shared<ArrayAudioSampleSource>(std::move(samples));
  p.totalSamples = total;
  return p;
}

// Chunk k of the default regular layout starts at k × 206,080 (frame 161 k);
// its first token sits 10 frames into its own audio, its second 20 frames.
AsrManager::InferenceResult tokensOfChunkAt(const WindowCall& call) {
  // 161 frames is the regular stride of 206,080 samples divided by 1,280 samples per frame.
  const int chunk = call.globalFrameOffset / 161;
  const int base = call.globalFrameOffset;
  // Chunk k emits ids 100 + 2k and 101 + 2k, which wordVocabulary maps to w(2k) and w(2k+1).
  return hypothesisOf({100 + 2 * chunk, 101 + 2 * chunk}, {base + 10, base + 20});
}

// Twenty entries, ids 100 to 119, cover up to ten chunks.
Vocabulary wordVocabulary() {
  Vocabulary v;
  for (int i = 0; i < 20; ++i) v[100 + i] = "\u2581w" + std::to_string(i);
  return v;
}

std::string expectedText(int chunks) {
  std::string s;
  // For n chunks this builds "w0 w1 … w(2n−1)", the text expected when chunks merge in chunk
  // order.
  for (int i = 0; i < 2 * chunks; ++i) s += (s.empty() ? "" : " ") + ("w" + std::to_string(i));
  return s;
}

TEST(ChunkProcessorProcessTest, TwoChunksOf240001Samples) {
  auto script = std::make_shared<WindowScript>();
  ScriptedAsrManager manager(configWith(4), script);
  const ChunkProcessor p = processorOverLength(240001);
  std::vector<double> progress;
  p.process(manager, std::chrono::steady_clock::now(), [&](double f) { progress.push_back(f); }, std::nullopt);

  auto calls = script->recorded();
  ASSERT_EQ(calls.size(), 2u);
  // With a pool of four the calls may be recorded in any order, so they are sorted by frame offset
  // before checking.
  std::sort(calls.begin(), calls.end(),
            [](const WindowCall& a, const WindowCall& b) { return a.globalFrameOffset < b.globalFrameOffset; });
  // Chunk 0 reads [0, 238080).
  EXPECT_EQ(calls[0].originalLength, 238080);
  EXPECT_EQ(calls[0].firstSample, 0.0f);
  EXPECT_EQ(calls[0].lastValidSample, 238079.0f);
  EXPECT_EQ(calls[0].contextFrameAdjustment, 0);
  // 238,080 / 1,280 = 186 frames.
  EXPECT_EQ(calls[0].actualAudioFrames, 186);
  EXPECT_FALSE(calls[0].isLastChunk);
  // Chunk 1 reads [204800, 240001): 35,201 samples padded to one window.
  EXPECT_EQ(calls[1].paddedSize, 240000u);
  EXPECT_EQ(calls[1].originalLength, 35201);
  EXPECT_EQ(calls[1].firstSample, 204800.0f);
  // The last sample's index, and so its value, is 240,000.
  EXPECT_EQ(calls[1].lastValidSample, 240000.0f);
  EXPECT_EQ(calls[1].contextFrameAdjustment, 1);
  EXPECT_EQ(calls[1].globalFrameOffset, 161);
  EXPECT_EQ(calls[1].actualAudioFrames, 27);
  EXPECT_TRUE(calls[1].isLastChunk);
  EXPECT_FALSE(calls[1].emitTokensAfterGlobalFrame.has_value());

  ASSERT_EQ(progress.size(), 1u);
  // A single report, after chunk 0: its end of 238,080 over the 240,001 total samples.
  EXPECT_DOUBLE_EQ(progress[0], 238080.0 / 240001.0);
}

TEST(ChunkProcessorProcessTest, ConcurrencyOneDecodesInOrderOnTheCallingActor) {
  auto script = std::make_shared<WindowScript>();
  // With a pool of one, every call runs in chunk order on the manager itself, and no clone is
  // made.
  script->respond = [](const WindowCall& c, std::stop_token) { return tokensOfChunkAt(c); };
  ScriptedAsrManager manager(configWith(1), script, wordVocabulary());
  const ChunkProcessor p = processorOverLength(5 * 206080);
  const ASRResult result = p.process(manager, std::chrono::steady_clock::now(), nullptr, std::nullopt);
  const auto calls = script->recorded();
  ASSERT_EQ(calls.size(), 5u);
  for (size_t k = 0; k < calls.size(); ++k) {
    EXPECT_EQ(calls[k].globalFrameOffset, static_cast<int>(161 * k));
    EXPECT_EQ(calls[k].worker, &manager);
  }
  EXPECT_EQ(script->clonesMade, 0);
  EXPECT_EQ(result.text, expectedText(5));
  // 1,030,400 samples at 16,000 Hz.
  EXPECT_DOUBLE_EQ(result.duration, 5 * 206080 / 16000.0);
  EXPECT_FALSE(result.performanceMetrics.has_value());
}

TEST(ChunkProcessorProcessTest, ChunksFinishingInReverseOrderAreMergedInChunkOrder) {
  // Three chunks on three workers; each waits until every later chunk has
  // finished, so they complete in the order 2, 1, 0.
  auto script = std::make_shared<WindowScript>();
  std::mutex m;
  std::condition_variable cv;
  std::set<int> finished;
  std::vector<int> completionOrder;
  AsrManager* callingActor = nullptr;
  // Besides ordering completions, checks that the calling actor still answers decoderLayerCount
  // and vocabulary while process is pending.
  script->respond = [&](const WindowCall& c, std::stop_token) {
    // The calling actor stays usable while its own chunked call is pending.
    EXPECT_EQ(callingActor->decoderLayerCount(), 2);
    EXPECT_EQ(callingActor->vocabulary().size(), 20u);
    const int chunk = c.globalFrameOffset / 161;
    std::unique_lock lock(m);
    // A chunk waits until every later chunk has finished; chunk 2 has none and runs first.
    cv.wait(lock, [&] {
      for (int later = chunk + 1; later < 3; ++later)
        if (!finished.count(later)) return false;
      return true;
    });
    finished.insert(chunk);
    completionOrder.push_back(chunk);
    // Wakes all waiters so each can re-check its own condition.
    cv.notify_all();
    return tokensOfChunkAt(c);
  };
  ScriptedAsrManager manager(configWith(4), script, wordVocabulary());
  callingActor = &manager;
  const ChunkProcessor p = processorOverLength(3 * 206080);
  const ASRResult result = p.process(manager, std::chrono::steady_clock::now(), nullptr, std::nullopt);
  EXPECT_EQ(completionOrder, (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(result.text, expectedText(3));
  ASSERT_TRUE(result.tokenTimings.has_value());
  ASSERT_EQ(result.tokenTimings->size(), 6u);
  // Start times must rise strictly across the merged timings.
  for (size_t i = 1; i < result.tokenTimings->size(); ++i) {
    EXPECT_LT((*result.tokenTimings)[i - 1].startTime, (*result.tokenTimings)[i].startTime);
  }
  // The pool was the calling actor and three clones (four allowed).
  EXPECT_EQ(script->clonesMade, 3);
  std::set<const AsrManager*> workers;
  for (const auto& c : script->recorded()) workers.insert(c.worker);
  EXPECT_EQ(workers.size(), 3u);
}

TEST(ChunkProcessorProcessTest, NoMoreChunksRunThanThePoolHolds) {
  auto script = std::make_shared<WindowScript>();
  std::mutex m;
  int running = 0, most = 0;
  // Counts how many chunks are inside respond at once and keeps the peak.
  script->respond = [&](const WindowCall& c, std::stop_token) {
    {
      std::lock_guard lock(m);
      most = std::max(most, ++running);
    }
    auto r = tokensOfChunkAt(c);
    std::lock_guard lock(m);
    --running;
    return r;
  };
  ScriptedAsrManager manager(configWith(2), script, wordVocabulary());
  const ChunkProcessor p = processorOverLength(8 * 206080);
  const ASRResult result = p.process(manager, std::chrono::steady_clock::now(), nullptr, std::nullopt);
  // configWith(2) must cap the peak at two.
  EXPECT_LE(most, 2);
  EXPECT_EQ(result.text, expectedText(8));
}

TEST(ChunkProcessorProcessTest, AFailingChunkCancelsTheOthersAndReachesTheCaller) {
  // Chunk 0 blocks until it is cancelled; chunk 1 fails.
  auto script = std::make_shared<WindowScript>();
  std::mutex m;
  std::condition_variable_any cv;
  bool chunk0Cancelled = false, chunk0Ended = false;
  script->respond = [&](const WindowCall& c, std::stop_token stop) -> AsrManager::InferenceResult {
    const int chunk = c.globalFrameOffset / 161;
    // Chunk 1 fails at once.
    if (chunk == 1) throw ASRError::processingFailed("chunk 1 broke");
    if (chunk == 0) {
      std::unique_lock lock(m);
      // The predicate is never true, so only a stop request on this chunk's token wakes the wait.
      cv.wait(lock, stop, [] { return false; });
      chunk0Cancelled = stop.stop_requested();
      chunk0Ended = true;
      // Chunk 0 then throws CancellationError; the caller must still see chunk 1's ASRError.
      throw platform::CancellationError();
    }
    return tokensOfChunkAt(c);
  };
  ScriptedAsrManager manager(configWith(2), script, wordVocabulary());
  const ChunkProcessor p = processorOverLength(6 * 206080);
  try {
    p.process(manager, std::chrono::steady_clock::now(), nullptr, std::nullopt);
    FAIL() << "no error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.text(), "chunk 1 broke");
  }
  std::lock_guard lock(m);
  EXPECT_TRUE(chunk0Cancelled);
  EXPECT_TRUE(chunk0Ended);  // it had ended before the error reached us
  // Of six chunks, at most three had started.
  EXPECT_LE(script->recorded().size(), 3u);
}

TEST(ChunkProcessorProcessTest, MisalignedDecoderOutputFails) {
  auto script = std::make_shared<WindowScript>();
  script->respond = [](const WindowCall&, std::stop_token) {
    auto r = hypothesisOf({100, 101}, {10, 20});
    // Dropping one timestamp leaves two tokens with only one timestamp.
    r.hypothesis.timestamps.pop_back();
    return r;
  };
  ScriptedAsrManager manager(configWith(1), script, wordVocabulary());
  const ChunkProcessor p = processorOverLength(240001);
  try {
    p.process(manager, std::chrono::steady_clock::now(), nullptr, std::nullopt);
    FAIL() << "no error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.text(), "Token, timestamp, and confidence arrays are misaligned");
  }
}

TEST(ChunkProcessorProcessTest, CallerCancellationEndsTheCall) {
  std::stop_source source;
  auto script = std::make_shared<WindowScript>();
  // Stop is requested during the first call; process must throw, and fewer than five chunks may be
  // decoded.
  script->respond = [&](const WindowCall& c, std::stop_token) {
    source.request_stop();
    return tokensOfChunkAt(c);
  };
  ScriptedAsrManager manager(configWith(1), script, wordVocabulary());
  const ChunkProcessor p = processorOverLength(5 * 206080);
  EXPECT_THROW(p.process(manager, std::chrono::steady_clock::now(), nullptr, std::nullopt, source.get_token()),
               platform::CancellationError);
  EXPECT_LT(script->recorded().size(), 5u);
}

TEST(ChunkProcessorProcessTest, EmptyChunksAndShortDurations) {
  // A chunk with tokens but no encoder frames contributes nothing; the other
  // chunk's stream stands alone.
  auto script = std::make_shared<WindowScript>();
  script->respond = [](const WindowCall& c, std::stop_token) {
    auto r = tokensOfChunkAt(c);
    // Chunk 0 reports zero encoder frames, so w0 and w1 are dropped, and the text is chunk 1's "w2
    // w3".
    if (c.globalFrameOffset == 0) r.encoderSequenceLength = 0;
    return r;
  };
  ScriptedAsrManager manager(configWith(2), script, wordVocabulary());
  const ChunkProcessor p = processorOverLength(2 * 206080);
  const ASRResult result = p.process(manager, std::chrono::steady_clock::now(), nullptr, std::nullopt);
  EXPECT_EQ(result.text, "w2 w3");
}

}  // namespace
}  // namespace sonavek
