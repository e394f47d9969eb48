/*
 * Drives the streaming recorder with a scripted fake capture engine and a virtual run loop, and
 * checks its files: captured audio (48 kHz stereo in these scripts) becomes a 16 kHz mono full
 * clip plus chunk WAVs in a per-run folder. Chunks close by target length, silence after a
 * look-around, or a maximum. Audio that arrives before the files open is buffered up to a cap, and
 * write failures are counted without stopping capture. The tests also cover stop draining threaded
 * writes, failed or format-less starts, preparing a shared engine only once, ignoring buffers
 * after the recorder is gone, and the meter level of a buffer.
 */
#include "ParlowenHotkey/StreamingAudioRecorder.hpp"
#include "Platform/AppFakes/VirtualRunLoop.hpp"
#include "Platform/System/SystemLog.hpp"
#include "RecorderFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

namespace fs = std::filesystem;
using namespace parlowen;
using namespace recorder_fixtures;
using platform::app::fake::VirtualRunLoop;
using platform::app::fake::WorkerMode;
using platform::audio::CommonFormat;
using Settings = StreamingAudioRecorder::Settings;

namespace {

constexpr double kPi = 3.14159265358979323846;

/// Log lines of the system log while a test runs.
class LogCapture final : public platform::system::LogSink {
 public:
  // The shared_ptr has a no-op deleter, so SystemLog never deletes this stack object. The
  // destructor restores the previous sink before the object goes away.
  LogCapture() { previous_ = platform::system::SystemLog::setSink(std::shared_ptr<LogSink>(this, [](LogSink*) {})); }
  ~LogCapture() override { platform::system::SystemLog::setSink(previous_); }
  bool isEnabled(platform::system::LogType) const override { return true; }
  // Guarded by a mutex because emits may come from worker threads, for example in threaded mode.
  void emit(const std::string&, const std::string&, platform::system::LogType, std::string_view message) override {
    std::lock_guard lock(m_);
    lines.emplace_back(message);
  }
  std::vector<std::string> lines;

 private:
  std::mutex m_;
  std::shared_ptr<LogSink> previous_;
};

class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "recorder-XXXXXX").string();
    // mkdtemp replaces the X's with a unique name and creates the directory, so concurrent tests
    // never share a folder.
    path = mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ec;
    // Uses the error_code overload so cleanup failures never throw from the destructor.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

/// A 440 Hz sine at half scale for `loudSeconds`, then silence, `seconds` long.
CaptureScript loudThenQuiet(double loudSeconds, double seconds, platform::audio::CaptureFormat format = stereo48k) {
  CaptureScript s;
  s.format = format;
  // For example, 9 s at 48 kHz gives 432000 frames. The channel argument is ignored, so every
  // channel carries the same sample.
  s.frames = static_cast<int64_t>(seconds * format.sampleRate);
  const auto loudFrames = static_cast<int64_t>(loudSeconds * format.sampleRate);
  const double rate = format.sampleRate;
  s.sample = [loudFrames, rate](int64_t i, uint32_t) {
    // The half-scale sine peaks near 0.5 × 32767 ≈ 16383 once written as 16-bit samples.
    return i < loudFrames ? static_cast<float>(0.5 * std::sin(2 * kPi * 440.0 * i / rate)) : 0.0f;
  };
  return s;
}

/// Samples taken every third input frame: the output length of `frames` at 48 kHz.
int64_t outputSamples(int64_t frames) { return (frames + 2) / 3; }

// Pairs one capture hook and one run loop with a temporary folder. Recorders made from the same
// rig share the engine, which is what the prepare-once checks rely on.
struct Rig {
  explicit Rig(CaptureScript script, WorkerMode mode = WorkerMode::immediate)
      : capture(std::make_shared<HookCapture>(std::move(script))), loop(std::make_shared<VirtualRunLoop>(mode)) {}
  // The clip goes to <folder>/<run>.wav and chunks to <folder>/stream_chunks/<run>.
  std::shared_ptr<StreamingAudioRecorder> recorder(const std::string& run, Settings settings = {}) {
    return std::make_shared<StreamingAudioRecorder>(folder.path / (run + ".wav"), folder.path / "stream_chunks" / run,
                                                    settings, capture, loop, loop->clock());
  }
  FakeCaptureEngine& engine() { return *capture->engine->inner; }
  Folder folder;
  std::shared_ptr<HookCapture> capture;
  std::shared_ptr<VirtualRunLoop> loop;
};

// Here a quiet chunk can close from 2.5 s (target 4 minus look-around 1.5) if the level is at most
// 0.08, and any chunk closes at the 5 s maximum.
Settings silenceChunking() {
  Settings s;
  s.targetChunkSeconds = 4;
  s.silenceChunkingEnabled = true;
  s.minChunkSeconds = 2;
  s.maxChunkSeconds = 5;
  s.silenceLookaroundSeconds = 1.5;
  s.silenceLevelThreshold = 0.08;
  return s;
}

std::vector<int64_t> chunkLengths(const StreamingAudioRecorder& recorder) {
  std::vector<int64_t> lengths;
  // The length of each chunk in samples, in chunk order.
  for (const auto& url : recorder.chunkURLs()) lengths.push_back(static_cast<int64_t>(readWav(url).samples.size()));
  return lengths;
}

}  // namespace

TEST(StreamingAudioRecorder, StereoInputBecomes16kMonoWithinOneSampleOfTheDuration) {
  struct Case {
    const char* label;
    double seconds;
    CommonFormat type;
    bool interleaved;
  } cases[] = {
      {"float, separate channels", 2.5, CommonFormat::float32, false},
      {"float, interleaved, odd length", 3.70001, CommonFormat::float32, true},
      {"16-bit interleaved", 1.0, CommonFormat::int16, true},
      {"32-bit integers count as silence", 1.2, CommonFormat::int32, false},
  };
  for (const auto& c : cases) {
    // Each format variant carries the same 440 Hz content, so only decoding differs between cases.
    Rig rig(loudThenQuiet(c.seconds, c.seconds).as(c.type, c.interleaved));
    const auto recorder = rig.recorder("run");
    ASSERT_TRUE(recorder->start()) << c.label;
    EXPECT_EQ(rig.capture->engine->tapFrames, StreamingAudioRecorder::tapBufferFrames);
    rig.engine().deliverAll();
    recorder->stop();

    const Wav full = readWav(recorder->audioURL());
    EXPECT_EQ(full.sampleRate, 16000u);
    // For example, 3.70001 s gives 59200.16 expected samples, and the written count must be within
    // one of that.
    EXPECT_LE(std::abs(static_cast<double>(full.samples.size()) - c.seconds * 16000), 1.0) << c.label;
    ASSERT_EQ(recorder->chunkURLs().size(), 1u) << c.label;
    EXPECT_EQ(recorder->chunkURLs()[0].filename(), "chunk-000.wav");
    EXPECT_EQ(readWav(recorder->chunkURLs()[0]).samples, full.samples) << c.label;
    EXPECT_EQ(recorder->inputSampleRate(), 48000);
    EXPECT_EQ(recorder->inputChannelCount(), 2u);
    // The format is reported as the enum's numeric value in text.
    EXPECT_EQ(recorder->inputCommonFormat(), std::to_string(static_cast<int>(c.type)));
    EXPECT_EQ(recorder->writeErrorCount(), 0);
    int16_t peak = 0;
    for (const auto s : full.samples) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(s)));
    // 32-bit integer input is not decoded and comes out as zeros.
    if (c.type == CommonFormat::int32) {
      EXPECT_EQ(peak, 0) << c.label;
    } else {
      EXPECT_NEAR(peak, 16383, 40) << c.label;
    }
  }
}

TEST(StreamingAudioRecorder, ChunksCloseAtTheFirstQuietBufferAfterTheLookaroundOrAtTheLimit) {
  // 4096-frame buffers at 48 kHz: a buffer adds 1365 or 1366 samples.
  struct Case {
    const char* label;
    double loudSeconds;
    bool silenceChunking;
    std::vector<int64_t> firstChunks;
  } cases[] = {
      // The first buffer wholly after 3.0 s (frames 147456…151552) is the first quiet one.
      {"loud for 3 s, then quiet", 3.0, true, {50518, 40960}},
      // Quiet throughout: the first buffer at or past 2.5 s (40 000 samples).
      {"quiet throughout", 0.0, true, {40960, 40960}},
      // Never quiet: the first buffer at or past the 5 s maximum.
      {"never quiet", 9.0, true, {80555}},
      // Silence chunking off: the first buffer at or past the 4 s target.
      {"silence chunking off", 9.0, false, {64171, 64171}},
  };
  for (const auto& c : cases) {
    Rig rig(loudThenQuiet(c.loudSeconds, 9.0));
    Settings settings = silenceChunking();
    settings.silenceChunkingEnabled = c.silenceChunking;
    const auto recorder = rig.recorder("run", settings);
    ASSERT_TRUE(recorder->start());
    rig.engine().deliverAll();
    recorder->stop();
    // Every case must yield more chunks than it lists, so the remainder of the 9 s is split as
    // well.
    const auto lengths = chunkLengths(*recorder);
    ASSERT_GT(lengths.size(), c.firstChunks.size()) << c.label;
    for (size_t i = 0; i < c.firstChunks.size(); ++i) EXPECT_EQ(lengths[i], c.firstChunks[i]) << c.label << " #" << i;
    int64_t total = 0;
    for (const auto n : lengths) total += n;
    // The chunks add up to the full clip: 432000 frames give 144000 samples, with nothing lost or
    // duplicated at chunk edges.
    EXPECT_EQ(total, outputSamples(9 * 48000)) << c.label;
    EXPECT_EQ(static_cast<int64_t>(readWav(recorder->audioURL()).samples.size()), total);
    for (size_t i = 0; i < lengths.size(); ++i) {
      EXPECT_EQ(recorder->chunkURLs()[i].filename(), StreamingAudioRecorder::chunkFileName(static_cast<int>(i)));
    }
  }
}

TEST(StreamingAudioRecorder, ChunkRuleTable) {
  // Converts seconds to a 16 kHz sample count, for example 2.5 s to 40000.
  const auto at = [](double seconds) { return static_cast<int64_t>(seconds * 16000); };
  struct Case {
    bool silenceChunking;
    double seconds;
    double level;
    bool closes;
  } cases[] = {
      {true, 2.49, 0.0, false}, {true, 2.5, 0.08, true},  {true, 2.5, 0.0801, false}, {true, 4.99, 1.0, false},
      {true, 5.0, 1.0, true},   {false, 3.99, 0.0, false}, {false, 4.0, 1.0, true},   {true, 1.0, 0.0, false},
  };
  Rig rig(CaptureScript::silence());
  for (const auto& c : cases) {
    Settings settings = silenceChunking();
    settings.silenceChunkingEnabled = c.silenceChunking;
    const auto recorder = rig.recorder("r", settings);
    // A quiet close needs 2.5 s and a level of at most 0.08 (0.0801 does not close). 5 s closes at
    // any level. With silence chunking off only the 4 s target closes, and 1 s is never enough.
    EXPECT_EQ(recorder->shouldCloseCurrentChunk(at(c.seconds), c.level), c.closes)
        << c.silenceChunking << " " << c.seconds << " " << c.level;
  }
  // A minimum above target minus look-around is what counts.
  Settings late = silenceChunking();
  late.minChunkSeconds = 3;
  // With a minimum of 3 the quiet close moves from 2.5 s to 3.0 s.
  EXPECT_FALSE(rig.recorder("r", late)->shouldCloseCurrentChunk(at(2.9), 0));
  EXPECT_TRUE(rig.recorder("r", late)->shouldCloseCurrentChunk(at(3.0), 0));
}

TEST(StreamingAudioRecorder, ThirtySecondTargetGivesOneChunkForTwentySeconds) {
  Rig rig(loudThenQuiet(20, 20));
  const auto recorder = rig.recorder("run");  // target 30 s, no silence chunking
  ASSERT_TRUE(recorder->start());
  rig.engine().deliverAll();
  recorder->stop();
  ASSERT_EQ(recorder->chunkURLs().size(), 1u);
  // 20 s at 16 kHz is 320000 samples, all in a single chunk.
  EXPECT_EQ(readWav(recorder->chunkURLs()[0]).samples.size(), 320000u);
}

TEST(StreamingAudioRecorder, AudioBeforeTheFilesOpenIsWrittenFirst) {
  Rig rig(loudThenQuiet(4, 4));
  // Ten buffers arrive during start, before the files are open, and must be kept for the writers.
  rig.capture->engine->afterStart = [](FakeCaptureEngine& engine) { engine.deliver(10); };
  const auto recorder = rig.recorder("run");
  ASSERT_TRUE(recorder->start());
  rig.engine().deliverAll();
  recorder->stop();
  const Wav full = readWav(recorder->audioURL());
  ASSERT_EQ(static_cast<int64_t>(full.samples.size()), outputSamples(4 * 48000));
  // Sample k is input frame 3k: the early audio leads, in order.
  for (size_t k : {size_t(0), size_t(1), size_t(37), size_t(5000), size_t(13652), size_t(13653), size_t(40000)}) {
    const double expected = 0.5 * std::sin(2 * kPi * 440.0 * (3.0 * k) / 48000.0) * 32767;
    EXPECT_NEAR(full.samples[k], expected, 1.5) << k;
  }
  EXPECT_EQ(readWav(recorder->chunkURLs()[0]).samples, full.samples);
}

TEST(StreamingAudioRecorder, EarlyAudioBeyondTheCapIsDropped) {
  Rig rig(loudThenQuiet(8, 8));
  // 70 buffers before the files open: 59 are kept (the 59th takes the
  // pending samples past 80 000), the other 11 are dropped.
  rig.capture->engine->afterStart = [](FakeCaptureEngine& engine) { engine.deliver(70); };
  const auto recorder = rig.recorder("run");
  ASSERT_TRUE(recorder->start());
  rig.engine().deliver(10);
  recorder->stop();
  const Wav full = readWav(recorder->audioURL());
  // 59 buffers are 241664 frames, which give (241664 + 2) / 3 = 80555 samples.
  const int64_t kept = outputSamples(59 * 4096);
  const int64_t later = outputSamples(80 * 4096) - outputSamples(70 * 4096);
  EXPECT_EQ(kept, 80555);
  EXPECT_EQ(static_cast<int64_t>(full.samples.size()), kept + later);
  // The samples after the kept ones continue at buffer 70 of the source.
  const size_t k = static_cast<size_t>(kept);
  const double frame = 3.0 * static_cast<double>(outputSamples(70 * 4096));
  // The jump over the 11 dropped buffers shows in the phase: the sample at `kept` matches source
  // frame 3 × outputSamples(70 × 4096), not the frame just after the kept audio.
  EXPECT_NEAR(full.samples[k], 0.5 * std::sin(2 * kPi * 440.0 * frame / 48000.0) * 32767, 1.5);
}

TEST(StreamingAudioRecorder, WriteFailuresAreCountedWhileCaptureGoesOn) {
  Rig rig(loudThenQuiet(4, 4));
  Settings settings;
  // A 1 s target closes chunk-000 at the first buffer count at or past 16000 samples: 12 buffers
  // are 49152 frames, which give 16384 samples.
  settings.targetChunkSeconds = 1;
  const auto recorder = rig.recorder("run", settings);
  ASSERT_TRUE(recorder->start());
  rig.engine().deliver(5);
  // The chunk folder goes away and a file takes its place: the open chunk
  // still writes, but no next chunk can be opened.
  const fs::path chunks = recorder->chunkDirectory();
  fs::rename(chunks, chunks.string() + ".moved");
  std::ofstream(chunks) << "not a folder";
  rig.engine().deliverAll();
  recorder->stop();

  EXPECT_GT(recorder->writeErrorCount(), 0);
  ASSERT_TRUE(recorder->lastWriteError());
  EXPECT_FALSE(recorder->lastWriteError()->empty());
  // The full clip still holds all 4 s (64000 samples) despite the chunk failures.
  EXPECT_EQ(static_cast<int64_t>(readWav(recorder->audioURL()).samples.size()), outputSamples(4 * 48000));
  ASSERT_EQ(recorder->chunkURLs().size(), 1u);
  EXPECT_EQ(readWav(chunks.string() + ".moved/chunk-000.wav").samples.size(), 16384u);
}

TEST(StreamingAudioRecorder, StopDrainsQueuedWritesBeforeClosing) {
  // Threaded workers queue the writes, so stop must wait for them before closing or the counts
  // would fall short.
  Rig rig(loudThenQuiet(6, 6), WorkerMode::threaded);
  const auto recorder = rig.recorder("run", silenceChunking());
  ASSERT_TRUE(recorder->start());
  rig.engine().deliverAll();
  recorder->stop();
  EXPECT_EQ(static_cast<int64_t>(readWav(recorder->audioURL()).samples.size()), outputSamples(6 * 48000));
  int64_t total = 0;
  for (const auto n : chunkLengths(*recorder)) total += n;
  EXPECT_EQ(total, outputSamples(6 * 48000));
}

TEST(StreamingAudioRecorder, FailedStartsLeaveTheNextRecorderFreeToStart) {
  struct Case {
    const char* label;
    bool engineFails;
    bool fileFails;
  } cases[] = {{"engine does not start", true, false}, {"clip cannot be created", false, true}};
  for (const auto& c : cases) {
    // Created per case, so each case's log count starts at zero.
    LogCapture log;
    Rig rig(loudThenQuiet(2, 2));
    rig.capture->engine->failStart = c.engineFails;
    std::shared_ptr<StreamingAudioRecorder> failing;
    if (c.fileFails) {
      std::ofstream(rig.folder.path / "blocker") << "x";
      failing = std::make_shared<StreamingAudioRecorder>(rig.folder.path / "blocker/run.wav",
                                                         rig.folder.path / "chunks", Settings{}, rig.capture,
                                                         rig.loop, rig.loop->clock());
    } else {
      failing = rig.recorder("failed");
    }
    // A failed start throws, leaves no tap installed, and leaves the engine stopped, so the shared
    // engine is free for the next recorder.
    EXPECT_THROW(failing->start(), platform::Error) << c.label;
    EXPECT_FALSE(rig.capture->engine->tapInstalled) << c.label;
    EXPECT_FALSE(rig.engine().isRunning()) << c.label;
      if (c.engineFails) {
      EXPECT_EQ(failing->captureStartupMs(), 0);
    }
    ASSERT_EQ(log.lines.size(), 1u);
    // Even a failed start logs one startup line.
    EXPECT_EQ(log.lines[0].rfind("PW mic live after ", 0), 0u) << log.lines[0];

    rig.capture->engine->failStart = false;
    const auto next = rig.recorder("next");
    ASSERT_TRUE(next->start()) << c.label;
    rig.engine().deliverAll();
    next->stop();
    // 2 s at 16 kHz is 32000 samples, so the next recorder captures fully after the failure.
    EXPECT_EQ(readWav(next->audioURL()).samples.size(), 32000u) << c.label;
    // Prepare counts per rig engine: one prepare whether the first start failed or not.
    EXPECT_EQ(rig.capture->engine->prepares, 1) << "prepared once per process";
    EXPECT_EQ(log.lines.size(), 2u);
  }
}

TEST(StreamingAudioRecorder, NoUsableFormatInstallsNothing) {
  LogCapture log;
  Rig rig(CaptureScript::noUsableFormat());
  const auto recorder = rig.recorder("run");
  // Without a usable format, start returns false instead of throwing, before any tap, engine start
  // or clip file.
  EXPECT_FALSE(recorder->start());
  EXPECT_EQ(rig.capture->engine->taps, 0);
  EXPECT_EQ(rig.capture->engine->starts, 0);
  EXPECT_EQ(recorder->captureStartupMs(), 0);
  EXPECT_FALSE(fs::exists(recorder->audioURL()));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].rfind("PW mic live after 0ms (total start ", 0), 0u) << log.lines[0];
}

TEST(StreamingAudioRecorder, TheEngineIsPreparedOnceAndStartupIsTimed) {
  Rig rig(loudThenQuiet(1, 1));
  // Start advances virtual time by 42 ms, and that is what captureStartupMs reports.
  rig.capture->engine->afterStart = [&rig](FakeCaptureEngine&) { rig.loop->virtualClock().sleep(std::chrono::milliseconds(42)); };
  for (int run = 0; run < 3; ++run) {
    const auto recorder = rig.recorder("run" + std::to_string(run));
    ASSERT_TRUE(recorder->start());
    EXPECT_NEAR(recorder->captureStartupMs(), 42, 0.001);
    recorder->stop();
  }
  EXPECT_EQ(rig.capture->engine->prepares, 1);
  EXPECT_EQ(rig.capture->engine->starts, 3);
  EXPECT_TRUE(StreamingAudioRecorder::sharedEnginePrepared(rig.capture->engine));
}

TEST(StreamingAudioRecorder, ADiscardedRecorderIgnoresLateBuffers) {
  Rig rig(loudThenQuiet(2, 2));
  auto recorder = rig.recorder("run");
  ASSERT_TRUE(recorder->start());
  rig.engine().deliver(2);
  const fs::path clip = recorder->audioURL();
  // Buffers after the reset are dropped, so the clip keeps only the 2 buffers written before: 8192
  // frames give 2731 samples.
  recorder.reset();  // the writers close with the recorder; the tap holds it weakly
  rig.engine().deliverAll();
  EXPECT_EQ(readWav(clip).samples.size(), static_cast<size_t>(outputSamples(2 * 4096)));
}

TEST(StreamingAudioRecorder, MeterLevelTable) {
  using platform::audio::AudioFormat;
  using platform::audio::PCMBuffer;
  struct Case {
    const char* label;
    float amplitude;
    bool square;
    std::optional<double> expected;
  } cases[] = {
      {"full-scale square reaches 0 dBFS", 1.0f, true, 1.0},
      {"silence", 0.0f, true, 0.0},
      {"-40 dBFS square", 0.01f, true, 15.0 / 45.0},
      {"-60 dBFS square is below the floor", 0.001f, true, 0.0},
      {"half-scale sine", 0.5f, false, 1.0},
  };
  for (const auto& c : cases) {
    PCMBuffer buffer(AudioFormat::standard(48000, 2), 4096);
    buffer.setFrameLength(4096);
    for (uint32_t i = 0; i < 4096; ++i) {
      const float v = c.square ? c.amplitude * ((i % 2) ? 1.0f : -1.0f)
                               : c.amplitude * static_cast<float>(std::sin(2 * kPi * 440.0 * i / 48000));
      buffer.floatChannelData(0)[i] = v;
      buffer.floatChannelData(1)[i] = 1.0f;  // only the first channel is metered
    }
    const auto level = StreamingAudioRecorder::meterLevel(buffer);
    ASSERT_TRUE(level) << c.label;
    EXPECT_NEAR(*level, *c.expected, 1e-4) << c.label;
  }
  // Integer samples are not metered and give no level.
  PCMBuffer integers(AudioFormat{48000, 1, platform::audio::SampleType::int16, false}, 16);
  integers.setFrameLength(16);
  EXPECT_EQ(StreamingAudioRecorder::meterLevel(integers), std::nullopt);
  // This buffer's frame length is never set, and it gives no level.
  PCMBuffer empty(AudioFormat::standard(48000, 1), 16);
  EXPECT_EQ(StreamingAudioRecorder::meterLevel(empty), std::nullopt);
}

TEST(StreamingAudioRecorder, ChunkNamesGrowPast999) {
  EXPECT_EQ(StreamingAudioRecorder::chunkFileName(0), "chunk-000.wav");
  EXPECT_EQ(StreamingAudioRecorder::chunkFileName(42), "chunk-042.wav");
  EXPECT_EQ(StreamingAudioRecorder::chunkFileName(999), "chunk-999.wav");
  // Indices are zero-padded to three digits but not cut off: 1000 keeps all four digits.
  EXPECT_EQ(StreamingAudioRecorder::chunkFileName(1000), "chunk-1000.wav");
}

TEST(StreamingAudioRecorder, RecordsTheRenderedWordsFaithfully) {
  Folder folder;
  const WordSource words = wordSource({"one", "two", "three", "yes", "no"}, folder.path);
  Rig rig(words.script);
  const auto recorder = rig.recorder("words", silenceChunking());
  ASSERT_TRUE(recorder->start());
  rig.engine().deliverAll();
  recorder->stop();
  const Wav full = readWav(recorder->audioURL());
  ASSERT_LE(std::abs(static_cast<double>(full.samples.size()) - static_cast<double>(words.rendered.size())), 1.0);
  double error = 0, signal = 0;
  const size_t n = std::min(full.samples.size(), words.rendered.size());
  for (size_t i = 0; i < n; ++i) {
    const double got = full.samples[i] / 32767.0;
    const double want = words.rendered[i];
    error += (got - want) * (got - want);
    signal += want * want;
  }
  // The recording must track the rendered words to within 5% relative RMS error, a check that both
  // timing drift and level errors would fail.
  EXPECT_LT(std::sqrt(error / signal), 0.05) << "relative RMS error";
  // The silence before the first word stays silent.
  for (size_t i = 0; i < 2000; ++i) EXPECT_LE(std::abs(full.samples[i]), 30) << i;
}
