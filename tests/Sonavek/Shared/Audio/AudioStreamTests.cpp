/*
 * Tests cover how AudioStream turns written samples into chunks: how durations become sample
 * counts, which chunks each chunking and startup strategy delivers, and with what start times.
 * They also cover timed writes that pad or overwrite, overflow, pulling chunks without a callback,
 * constructor errors, callback rebinding and exceptions, delivery on another thread, and rate
 * conversion. Most tests share the one-second, half-second-skip stream at 16 kHz and number every
 * sample by its stream index. That numbering lets each check name a chunk by its first stream
 * sample and its length.
 */
#include "Sonavek/Shared/Audio/AudioStream.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <numeric>

using namespace sonavek;
using S = AudioStreamStartupStrategy;
using C = AudioStreamChunkingStrategy;

namespace {

// One delivered chunk as the callback saw it, with the start time in seconds that came with it.
struct Chunk {
  std::vector<float> samples;
  double start;
};

/// Samples valued by their index in the whole stream, starting at 1 so that
/// inserted silence (0) is told apart.
std::vector<float> numbered(int64_t from, int64_t count) {
  // For example, numbered(8000, 3) gives 8001, 8002, 8003, so a value minus one is its stream
  // index.
  std::vector<float> v(static_cast<size_t>(count));
  std::iota(v.begin(), v.end(), static_cast<float>(from + 1));
  return v;
}

/// What a chunk of `count` stream samples from `from` looks like; negative
/// indices are the leading silence.
std::vector<float> expected(int64_t from, int64_t count) {
  std::vector<float> v;
  // For example, expected(-2, 4) gives 0, 0, 1, 2: two samples of leading silence, then stream
  // samples 0 and 1.
  for (int64_t i = from; i < from + count; ++i) v.push_back(i < 0 ? 0.0f : static_cast<float>(i + 1));
  return v;
}

// 1.0 s chunks with a 0.5 s skip at 16000 Hz, which is 16000-sample chunks advancing by 8000
// samples.
AudioStream oneSecondHalfSkip(C chunking, S startup) {
  return AudioStream(1.0, 0.5, 0.0, chunking, startup, 16000);
}

}  // namespace

TEST(AudioStreamTest, SizesFromDurations) {
  const auto s = oneSecondHalfSkip(C::useFixedSkip, S::waitForFullChunk);
  EXPECT_EQ(s.chunkSize(), 16000);
  EXPECT_EQ(s.skipSize(), 8000);
  EXPECT_EQ(s.overlapSize(), 8000);
  EXPECT_DOUBLE_EQ(s.chunkOverlap(), 0.5);
  // With no skip given, the skip equals the whole chunk (0.25 s, or 4000 samples), so consecutive
  // chunks share no samples.
  const AudioStream noSkip(0.25, std::nullopt, 0, C::useFixedSkip, S::waitForFullChunk, 16000);
  EXPECT_EQ(noSkip.skipSize(), 4000);
  EXPECT_EQ(noSkip.overlapSize(), 0);
  // Halves round away from zero: 2.5 samples → 3.
  const AudioStream tiny(2.5 / 16000, std::nullopt, 0, C::useFixedSkip, S::waitForFullChunk, 16000);
  EXPECT_EQ(tiny.chunkSize(), 3);
}

TEST(AudioStreamTest, StrategiesDeliverTheChunksInOrder) {
  struct Write {
    int64_t samples;
    // Start times are in seconds on the stream timeline, so sample 8000 at 16 kHz starts at 0.5.
    std::vector<std::pair<int64_t, int64_t>> chunks;  // (first stream sample, length) delivered by this write
    std::vector<double> starts;
  };
  struct Case {
    const char* name;
    C chunking;
    S startup;
    std::vector<Write> writes;
  };
  // Traces at 16 kHz. With fixed skip, after the first full chunk every 8000 more samples give the
  // next one, and a 4000 write gives nothing. Start silent pads the first 8000 samples with 8000
  // zeros, so that chunk starts at -0.5 s. Ramp up first delivers the 8000 samples it has as a
  // short chunk. Most recent with 20000 samples takes the last 16000, from sample 4000 (0.25 s).
  // Most recent with ramp up and 10000 samples takes the last 8000, from sample 2000 (0.125 s).
  const std::vector<Case> cases = {
      {"fixed skip, wait for full chunk", C::useFixedSkip, S::waitForFullChunk,
       {{16000, {{0, 16000}}, {0.0}}, {8000, {{8000, 16000}}, {0.5}}, {4000, {}, {}}, {4000, {{16000, 16000}}, {1.0}}}},
      {"fixed skip, start silent", C::useFixedSkip, S::startSilent,
       {{8000, {{-8000, 16000}}, {-0.5}}, {8000, {{0, 16000}}, {0.0}}}},
      {"fixed skip, ramp up", C::useFixedSkip, S::rampUpChunkSize,
       {{8000, {{0, 8000}}, {0.0}}, {8000, {{0, 16000}}, {0.0}}, {8000, {{8000, 16000}}, {0.5}}}},
      {"fixed skip, one large write gives every chunk", C::useFixedSkip, S::waitForFullChunk,
       {{24000, {{0, 16000}, {8000, 16000}}, {0.0, 0.5}}}},
      {"most recent, wait for full chunk", C::useMostRecent, S::waitForFullChunk,
       {{20000, {{4000, 16000}}, {0.25}}, {8000, {{12000, 16000}}, {0.75}}}},
      {"most recent, ramp up", C::useMostRecent, S::rampUpChunkSize,
       {{10000, {{2000, 8000}, {}}, {0.125}}, {6000, {{0, 16000}}, {0.0}}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    AudioStream stream = oneSecondHalfSkip(k.chunking, k.startup);
    std::vector<Chunk> got;
    stream.bind([&](const std::vector<float>& c, double start) { got.push_back({c, start}); });
    int64_t written = 0;
    for (size_t w = 0; w < k.writes.size(); ++w) {
      SCOPED_TRACE(w);
      // Only the chunks delivered by this write are compared, so earlier deliveries are discarded
      // first.
      got.clear();
      // Each block continues the numbering where the previous write stopped, so chunk contents
      // identify their stream position.
      const auto block = numbered(written, k.writes[w].samples);
      stream.write(block);
      written += k.writes[w].samples;
      std::vector<std::pair<int64_t, int64_t>> want;
      // Zero-length entries such as the {} placeholder stand for no chunk. They are dropped here,
      // so the starts list has to line up with the non-empty entries only.
      for (const auto& c : k.writes[w].chunks)
        if (c.second > 0) want.push_back(c);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].samples, expected(want[i].first, want[i].second)) << "chunk " << i;
        EXPECT_DOUBLE_EQ(got[i].start, k.writes[w].starts[i]);
      }
    }
  }
}

TEST(AudioStreamTest, MostRecentKeepsOnlyTheOverlapAfterAFullChunk) {
  AudioStream stream = oneSecondHalfSkip(C::useMostRecent, S::waitForFullChunk);
  // 20000 samples: the newest 16000 form the chunk, starting at sample 4000, which is 0.25 s.
  stream.write(numbered(0, 20000));
  const auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->first, expected(4000, 16000));
  EXPECT_DOUBLE_EQ(chunk->second, 0.25);
  EXPECT_FALSE(stream.hasNewChunk());
  // 8000 samples stay buffered: 8000 more make the next chunk.
  stream.write(numbered(20000, 7999));
  EXPECT_FALSE(stream.hasNewChunk());
  // This single sample brings the buffer from 15999 to 16000, the newest 16000 start at sample
  // 12000, and only then is a chunk ready.
  stream.write(numbered(27999, 1));
  const auto next = stream.readChunkIfAvailable();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first, expected(12000, 16000));
}

TEST(AudioStreamTest, TimedWritesFillGapsAndOverwrite) {
  // A block whose end lies 0.1 s past where it would end if appended: 1600
  // zeros go before it.
  AudioStream stream(1.0, 0.5, 0.0, C::useFixedSkip, S::waitForFullChunk, 16000, 2.0);
  stream.write(numbered(0, 4000));
  // The time given is where the block ends. Appended, it would end at sample 8000 (0.5 s), but
  // 9600/16000 is 0.6 s, so a gap of 1600 samples is filled.
  stream.write(numbered(4000, 4000), (8000 + 1600) / 16000.0);
  // After the gap, 4000 + 1600 + 4000 + 6400 samples total exactly 16000, which is one full chunk.
  stream.write(numbered(8000, 6400));
  auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  std::vector<float> want = expected(0, 4000);
  want.insert(want.end(), 1600, 0.0f);
  const auto b = expected(4000, 4000);
  want.insert(want.end(), b.begin(), b.end());
  const auto c = expected(8000, 6400);
  want.insert(want.end(), c.begin(), c.end());
  EXPECT_EQ(chunk->first, want);

  // The same length at the same time again overwrites the block in place.
  AudioStream again(1.0, 0.5, 0.0, C::useFixedSkip, S::waitForFullChunk, 16000);
  // 4000 samples ending at 0.25 s occupy stream samples 0 to 3999, so the chunk still starts at
  // 0.0.
  again.write(std::vector<float>(4000, 1.0f), 0.25);
  again.write(std::vector<float>(4000, 2.0f), 0.25);
  again.write(std::vector<float>(12000, 3.0f));
  chunk = again.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->first[0], 2.0f);
  EXPECT_EQ(chunk->first[3999], 2.0f);
  EXPECT_EQ(chunk->first[4000], 3.0f);
  EXPECT_DOUBLE_EQ(chunk->second, 0.0);

  // An empty timed block changes nothing, not even the timeline.
  AudioStream empty(1.0, 0.5, 0.0, C::useFixedSkip, S::waitForFullChunk, 16000);
  // If the empty block had moved the timeline to 5.0 s, the chunk below would start later or hold
  // padding.
  empty.write(std::span<const float>{}, 5.0);
  empty.write(numbered(0, 16000));
  chunk = empty.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->first, expected(0, 16000));
  EXPECT_DOUBLE_EQ(chunk->second, 0.0);
}

TEST(AudioStreamTest, TimeThatHasNoPlaceOnTheTimelineAppendsTheBlock) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN, the infinities and magnitudes far outside any sample index all make the write behave as a
  // plain append.
  for (const double time : {nan, inf, -inf, 1e300, -1e300}) {
    SCOPED_TRACE(time);
    AudioStream stream = oneSecondHalfSkip(C::useFixedSkip, S::waitForFullChunk);
    stream.write(numbered(0, 8000));
    stream.write(numbered(8000, 8000), time);
    const auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->first, expected(0, 16000));
    EXPECT_DOUBLE_EQ(chunk->second, 0.0);
  }
}

TEST(AudioStreamTest, OverflowDropsTheOldestAndMovesTheTimeline) {
  AudioStream stream = oneSecondHalfSkip(C::useFixedSkip, S::waitForFullChunk);  // capacity 24000
  // 30000 written into 24000 of room drops samples 0 to 5999, so the chunk starts at sample 6000,
  // which is 0.375 s.
  stream.write(numbered(0, 30000));  // no consumer: the oldest 6000 go
  const auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->first, expected(6000, 16000));
  EXPECT_DOUBLE_EQ(chunk->second, 6000 / 16000.0);
}

TEST(AudioStreamTest, PullingWithoutACallback) {
  AudioStream stream = oneSecondHalfSkip(C::useFixedSkip, S::waitForFullChunk);
  stream.write(numbered(0, 24000));
  auto first = stream.readChunkIfAvailable();
  ASSERT_TRUE(first);
  EXPECT_DOUBLE_EQ(first->second, 0.0);
  // The second chunk is handed over as a deque and starts at sample 8000, whose numbered value is
  // 8001. The lambda's result is returned inside an optional.
  const auto second = stream.withChunkIfAvailable<std::deque<float>>([](std::deque<float> c, double start) {
    return std::make_pair(c.front(), start);
  });
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, 8001.0f);
  EXPECT_DOUBLE_EQ(second->second, 0.5);
  EXPECT_FALSE(stream.readChunkIfAvailable());
  // When no chunk is ready, the lambda is not called and an empty optional comes back.
  EXPECT_FALSE(stream.withChunkIfAvailable<std::vector<float>>([](std::vector<float>, double) { return 1; }));
}

TEST(AudioStreamTest, InvalidSizesAreRejectedInOrder) {
  struct Case {
    double duration;
    std::optional<double> skip;
    std::optional<double> capacity;
    AudioStreamError::Case expected;
  };
  for (const Case& k : std::vector<Case>{
           {1.0, 1.5, std::nullopt, AudioStreamError::Case::invalidChunkSkip},
           {1.0, 0.00001, std::nullopt, AudioStreamError::Case::invalidChunkSkip},
           {0.4 / 16000, std::nullopt, std::nullopt, AudioStreamError::Case::invalidChunkDuration},
           {0.4 / 16000, 2.0, 0.0, AudioStreamError::Case::invalidChunkDuration},
           {1.0, 0.5, 0.9, AudioStreamError::Case::bufferTooSmall},
       }) {
    try {
      AudioStream(k.duration, k.skip, 0, C::useFixedSkip, S::waitForFullChunk, 16000, k.capacity);
      ADD_FAILURE() << "made";
    } catch (const AudioStreamError& e) {
      EXPECT_EQ(e.kind(), k.expected);
    }
  }
  EXPECT_EQ(AudioStreamError(AudioStreamError::Case::bufferTooSmall).description(), "bufferTooSmall");
}

TEST(AudioStreamTest, ThrowingCallbackStopsTheWriteAndLeavesTheRestBuffered) {
  AudioStream stream = oneSecondHalfSkip(C::useFixedSkip, S::waitForFullChunk);
  int calls = 0;
  stream.bind([&](const std::vector<float>&, double) {
    ++calls;
    throw std::runtime_error("consumer failed");
  });
  // 24000 samples make two chunks ready. The exception from the first callback leaves write, and
  // the second chunk is never delivered.
  EXPECT_THROW(stream.write(numbered(0, 24000)), std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(stream.hasNewChunk());  // the second chunk is still there
  stream.unbind();
  const auto rest = stream.readChunkIfAvailable();
  ASSERT_TRUE(rest);
  EXPECT_DOUBLE_EQ(rest->second, 0.5);
}

TEST(AudioStreamTest, CallbackMayUnbindFromInsideAndTheLastBindWins) {
  AudioStream stream = oneSecondHalfSkip(C::useFixedSkip, S::waitForFullChunk);
  int first = 0, second = 0;
  stream.bind([&](const std::vector<float>&, double) { ++first; });
  // This second bind replaces the first callback and asks for each chunk as a deque.
  stream.bind<std::deque<float>>(std::function<void(std::deque<float>, double)>([&](std::deque<float> c, double) {
    ++second;
    EXPECT_EQ(c.size(), 16000u);
    // Unbinding from inside the callback stops delivery after this chunk, so the second of the two
    // chunks stays buffered.
    stream.unbind();
  }));
  stream.write(numbered(0, 24000));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_TRUE(stream.hasNewChunk());
}

TEST(AudioStreamTest, AsynchronousBindDeliversOnAnotherThread) {
  AudioStream stream = oneSecondHalfSkip(C::useFixedSkip, S::waitForFullChunk);
  std::mutex m;
  std::condition_variable cv;
  std::vector<double> starts;
  stream.bind(TaskPriority::userInitiated, [&](std::vector<float> c, double start) {
    EXPECT_EQ(c.size(), 16000u);
    std::lock_guard lock(m);
    starts.push_back(start);
    cv.notify_all();
  });
  stream.write(numbered(0, 24000));
  std::unique_lock lock(m);
  // The two chunks arrive on another thread, so the test waits up to 30 s for both and sorts them
  // instead of relying on arrival order.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return starts.size() == 2; }));
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts, (std::vector<double>{0.0, 0.5}));
}

TEST(AudioStreamTest, BuffersAreConvertedToTheStreamRate) {
  // 0.5 s at 16 kHz gives 8000-sample chunks. With no skip they do not overlap.
  AudioStream stream(0.5, std::nullopt, 0, C::useFixedSkip, S::waitForFullChunk, 16000);
  platform::audio::PCMBuffer pcm(platform::audio::AudioFormat::standard(32000, 1), 32000);
  pcm.setFrameLength(32000);
  std::fill_n(pcm.floatChannelData(0), 32000, 0.5f);
  // One second at 32 kHz becomes 16000 samples at the stream rate, which is two chunks of 8000.
  stream.write(pcm);
  const auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->first.size(), 8000u);
  // The middle sample is checked, and within a tolerance, because the constant 0.5 passes through
  // rate conversion.
  EXPECT_NEAR(chunk->first[4000], 0.5f, 1e-4);
  platform::audio::SampleBuffer bad;
  // A default-constructed SampleBuffer cannot be converted, and the conversion error propagates
  // out of write.
  EXPECT_THROW(stream.write(bad), AudioConverterError);
}
