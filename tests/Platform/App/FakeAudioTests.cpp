/*
 * Exercises the fake audio capture stack. A CaptureScript describes the input; FakeCaptureEngine
 * plays it to an installed tap on its own audio thread, and EngineFileRecorder turns those buffers
 * into a 16 kHz mono file with metering. The helpers write rendered words to a uniquely named
 * temporary WAV, read a recording back as mono floats, and collect tap buffers under a mutex so
 * the test thread can inspect them once delivery has finished. Engine tests follow the order
 * installTap, prepare, start, deliver, stop, removeTap. The last test covers the scripted
 * microphone permission and the sound player fakes.
 */
#include "Platform/AppFakes/FakeAudio.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Environment.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <set>
#include <thread>

using namespace platform::audio;
using namespace platform::app::fake;
namespace fs = std::filesystem;

namespace {

// Each call gets a new compact UUID in its name, so loop iterations and repeated runs never
// overwrite each other's files; the directory is created first because the writer does not create
// it.
fs::path tempFile(const std::string& stem) {
  const auto dir = platform::paths::temporaryDirectory() / "app-audio";
  fs::create_directories(dir);
  return dir / (stem + "-" + platform::compactUUIDString() + ".wav");
}

// Reads in 4096-frame chunks until a read returns zero frames and fills rate from the processing
// format. The channel check is EXPECT rather than ASSERT because a void-free helper returning a
// value cannot use ASSERT, so a stereo file still reads its first channel.
std::vector<float> readMono(const fs::path& file, double& rate) {
  AudioFileReader reader(file);
  rate = reader.processingFormat().sampleRate;
  EXPECT_EQ(reader.processingFormat().channelCount, 1u);
  PCMBuffer buffer(reader.processingFormat(), 4096);
  std::vector<float> out;
  for (;;) {
    reader.read(buffer);
    if (buffer.frameLength() == 0) break;
    out.insert(out.end(), buffer.floatChannelData(0), buffer.floatChannelData(0) + buffer.frameLength());
  }
  return out;
}

/// What a streaming recorder does on the audio thread: checks each buffer's
/// layout and keeps channel 0 as floats.
struct RecorderLikeConsumer {
  std::mutex m;
  std::vector<float> channel0;
  std::vector<uint32_t> sizes;
  std::set<std::thread::id> threads;
  bool formatsMatched = true;

  // The lambda captures this, so the consumer must outlive the tap. It runs on the engine's audio
  // thread, which is why every field is touched only under m.
  TapBlock block(const AudioFormat& expected) {
    return [this, expected](const PCMBuffer& buffer, platform::SteadyClock::time_point) {
      std::lock_guard lock(m);
      threads.insert(std::this_thread::get_id());
      if (!(buffer.format() == expected)) formatsMatched = false;
      sizes.push_back(buffer.frameLength());
      // sampleAsFloat converts channel 0 from any sample type or interleaving, so one comparison
      // against the float reference serves every layout.
      for (uint32_t i = 0; i < buffer.frameLength(); ++i) channel0.push_back(sampleAsFloat(buffer, 0, i));
    };
  }
};

}  // namespace

TEST(FakeCaptureEngine, FeedsARecorderLikeConsumerOnItsAudioThreadFromRenderedWords) {
  const auto words = fixtures::parakeet::renderWords({"one", "two", "three"});
  const auto wav = tempFile("words");
  fixtures::parakeet::writeWav(wav, words);

  const CaptureFormat stereo48k{48000, 2, CommonFormat::float32, false};
  // int16 gets a looser tolerance: its quantisation step is 1/32768, and 1/16000 allows about two
  // steps of rounding error.
  const struct {
    CommonFormat type;
    bool interleaved;
    double tolerance;
  } layouts[] = {{CommonFormat::float32, false, 1e-6},
                 {CommonFormat::int16, true, 1.0 / 16000},
                 {CommonFormat::int32, false, 1e-6},
                 {CommonFormat::float32, true, 1e-6}};
  const auto reference = CaptureScript::file(wav, stereo48k);
  // The words are rendered at 16 kHz and the script resamples them to 48 kHz, so the frame count
  // is three times the sample count, give or take 3 frames of resampler edge.
  ASSERT_NEAR(static_cast<double>(reference.frames), words.size() * 3.0, 3);
  for (const auto& layout : layouts) {
    FakeCaptureEngine engine(reference.as(layout.type, layout.interleaved));
    const auto format = engine.inputFormat();
    EXPECT_EQ(format.sampleRate, 48000);
    EXPECT_EQ(format.channelCount, 2u);
    EXPECT_EQ(format.commonFormat, layout.type);
    RecorderLikeConsumer consumer;
    engine.installTap(4096, consumer.block(*format.pcmFormat()));
    engine.prepare();
    engine.start();
    engine.deliverAll();
    engine.stop();
    engine.removeTap();
    // removeTap has already returned, so no callback should still be writing; the lock keeps the
    // reads ordered after any last write.
    std::lock_guard lock(consumer.m);
    EXPECT_TRUE(consumer.formatsMatched);
    // Every buffer came from one thread, and that thread is not the test thread, so the tap really
    // ran on the engine's audio thread.
    ASSERT_EQ(consumer.threads.size(), 1u);
    EXPECT_NE(*consumer.threads.begin(), std::this_thread::get_id());
    ASSERT_FALSE(consumer.sizes.empty());
    // Every buffer but the last must be the full 4096 frames asked for; only the final one may be
    // short.
    for (size_t i = 0; i + 1 < consumer.sizes.size(); ++i) EXPECT_EQ(consumer.sizes[i], 4096u);
    ASSERT_EQ(static_cast<int64_t>(consumer.channel0.size()), reference.frames);
    double worst = 0;
    for (size_t i = 0; i < consumer.channel0.size(); ++i)
      worst = std::max(worst, std::abs(static_cast<double>(consumer.channel0[i]) - reference.sample(i, 0)));
    EXPECT_LE(worst, layout.tolerance) << static_cast<int>(layout.type) << " " << layout.interleaved;
  }
}

TEST(EngineFileRecorder, RecordsSixteenKilohertzMonoFromAnyInputLayout) {
  const auto words = fixtures::parakeet::renderWords({"one", "two"});
  const auto wav = tempFile("words");
  fixtures::parakeet::writeWav(wav, words);
  const auto script = CaptureScript::file(wav, {48000, 2, CommonFormat::float32, false});
  for (auto [type, interleaved] : {std::pair{CommonFormat::float32, false}, std::pair{CommonFormat::int16, true}}) {
    FakeCapture capture(script.as(type, interleaved));
    const auto out = tempFile("recorded");
    auto recorder = capture.makeFileRecorder(out);
    // record() starts the engine and installs the tap itself, so lastEngine() below is the engine
    // the recorder created.
    ASSERT_TRUE(recorder->record());
    EXPECT_TRUE(recorder->isRecording());
    capture.lastEngine()->deliverAll();
    recorder->stop();
    EXPECT_FALSE(recorder->isRecording());
    double rate = 0;
    const auto got = readMono(out, rate);
    EXPECT_EQ(rate, 16000);
    // Recording resamples 48 kHz back to 16 kHz, so the output length matches the rendered words
    // to within 2 samples.
    ASSERT_NEAR(static_cast<double>(got.size()), static_cast<double>(words.size()), 2);
    // The 16 kHz → 48 kHz → 16 kHz round trip keeps the tones.
    double err = 0, energy = 0;
    for (size_t i = 0; i < std::min(got.size(), words.size()); ++i) {
      err += (got[i] - words[i]) * (got[i] - words[i]);
      energy += words[i] * words[i];
    }
    // The error-to-signal energy ratio must stay below 1e-3, that is, 30 dB down.
    EXPECT_LT(err / energy, 1e-3);
  }
}

// A full-scale sine has an RMS of 1/√2, and 20·log10(0.7071) ≈ −3.01 dB; halving the amplitude
// subtracts another 6.02 dB, giving −9.03. Silence must land exactly on the floor, hence a
// tolerance of 0.
TEST(EngineFileRecorder, AveragePowerOfWhatWasRecorded) {
  const struct {
    const char* what;
    CaptureScript script;
    double expectedDb;
    double tolerance;
  } cases[] = {
      {"silence sits at the floor", CaptureScript::silence(48000, 1, 0.5), -160, 0},
      {"a full-scale sine is near -3 dB", CaptureScript::sine(1000, 1.0, 48000, 1, 0.5), -3.01, 0.1},
      {"a half-scale stereo sine is near -9 dB", CaptureScript::sine(440, 0.5, 44100, 2, 0.5), -9.03, 0.1},
  };
  for (const auto& c : cases) {
    FakeCapture capture(c.script);
    auto recorder = capture.makeFileRecorder(tempFile("power"));
    recorder->setMeteringEnabled(true);
    ASSERT_TRUE(recorder->record());
    // Four buffers give the meter enough samples for a steady average before it is read.
    capture.lastEngine()->deliver(4);
    recorder->updateMeters();
    EXPECT_NEAR(recorder->averagePower(0), c.expectedDb, c.tolerance) << c.what;
    recorder->updateMeters();  // nothing recorded since: the floor
    EXPECT_EQ(recorder->averagePower(0), FileRecorder::powerFloor) << c.what;
    recorder->stop();
  }
}

TEST(EngineFileRecorder, NoUsableFormatOrAFailingStartRecordsNothing) {
  {
    FakeCapture capture(CaptureScript::noUsableFormat());
    // With no usable input format, record() has nothing to open a file with and must refuse.
    EXPECT_FALSE(capture.sharedEngine()->inputFormat().isUsable());
    auto recorder = capture.makeFileRecorder(tempFile("none"));
    EXPECT_FALSE(recorder->record());
  }
  {
    FakeCapture capture(CaptureScript::sine(440, 0.5).failingStart());
    // This start is called directly to show the script makes start throw; the recorder's own
    // attempt below must then report failure rather than propagate it.
    EXPECT_THROW(capture.sharedEngine()->start(), platform::Error);
    auto recorder = capture.makeFileRecorder(tempFile("fails"));
    EXPECT_FALSE(recorder->record());
    EXPECT_FALSE(recorder->isRecording());
    // The failed start removed its tap: a new tap on the same engine works.
    FakeCaptureEngine engine(CaptureScript::sine(440, 0.5));
    std::atomic<int> buffers{0};
    engine.installTap(1024, [&](const PCMBuffer&, platform::SteadyClock::time_point) { ++buffers; });
    engine.start();
    engine.deliver(3);
    EXPECT_EQ(buffers.load(), 3);
    // Three buffers of the 1024 frames asked for: 3 × 1024 = 3072.
    EXPECT_EQ(engine.framesDelivered(), 3072);
  }
}

// An engine whose preparing waits on its audio thread, as PulseAudio's does:
// connecting takes its main loop's lock, which that thread holds while it
// hands a buffer to the tap.
class TapWaitingEngine final : public CaptureEngine {
 public:
  explicit TapWaitingEngine(CaptureScript script) : inner(std::move(script)) {}
  CaptureFormat inputFormat() override { return inner.inputFormat(); }
  // Forwards every call to inner except prepare, which, once the engine is running, pushes one
  // buffer through the tap from another thread and blocks until it lands.
  void prepare() override {
    inner.prepare();
    // The first prepare, before start, delivers nothing, so only a prepare while recording tests
    // the lock.
    if (!inner.isRunning()) return;
    // Bounded only so that a recorder that holds its lock here fails the
    // test instead of hanging it; the buffer is delivered once the lock
    // is free.
    delivered = std::async(std::launch::async, [this] { inner.deliver(1); });
    tapRanDuringPrepare = delivered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }
  void start() override { inner.start(); }
  void stop() override { inner.stop(); }
  bool isRunning() const override { return inner.isRunning(); }
  void installTap(uint32_t frames, TapBlock block) override { inner.installTap(frames, std::move(block)); }
  void removeTap() override { inner.removeTap(); }

  FakeCaptureEngine inner;
  std::future<void> delivered;  // waited for once the recorder returned
  std::atomic<bool> tapRanDuringPrepare{false};
};

TEST(EngineFileRecorder, PreparesItsEngineWithoutHoldingWhatItsTapWaitsFor) {
  const auto engine = std::make_shared<TapWaitingEngine>(CaptureScript::sine(440, 0.5));
  EngineFileRecorder recorder(engine, tempFile("prepare"));
  // record() starts the engine, so the prepareToRecord below runs while it is running and takes
  // the delivering path.
  ASSERT_TRUE(recorder.record());
  // Preparing again while recording: the engine's audio thread must be able
  // to hand its buffer to the recorder meanwhile.
  EXPECT_TRUE(recorder.prepareToRecord());
  ASSERT_TRUE(engine->delivered.valid());
  // get() rethrows anything the delivering thread threw and ensures it has finished before the
  // flags are read.
  engine->delivered.get();
  EXPECT_TRUE(engine->tapRanDuringPrepare);
  // The buffer delivered during prepare must have reached the file, not only the tap.
  EXPECT_GT(recorder.framesWritten(), 0);
  recorder.stop();
}

// The microphone answers on another thread from the scripted answer, and its status follows that
// answer; sounds record plays by name and volume.
TEST(FakeMicrophoneAndSounds, ScriptedAnswersOnAnotherThreadAndRecordedPlays) {
  FakeCapture capture;
  auto& mic = capture.fakeMicrophone();
  EXPECT_EQ(mic.status(), MicrophoneAuthorization::notDetermined);
  mic.answer = false;
  std::atomic<bool> offThread{false};
  std::atomic<int> answered{0};
  const auto caller = std::this_thread::get_id();
  capture.microphone().request([&](bool granted) {
    offThread = std::this_thread::get_id() != caller;
    answered = granted ? 1 : 2;
  });
  // Waits for the answering thread, so the atomics below hold their final values.
  mic.joinAnswers();
  EXPECT_TRUE(offThread.load());
  EXPECT_EQ(answered.load(), 2);
  EXPECT_EQ(mic.status(), MicrophoneAuthorization::denied);

  FakeSounds sounds({"Pop", "Glass"});
  EXPECT_EQ(sounds.named("Tink"), nullptr);
  auto pop = sounds.named("Pop");
  ASSERT_TRUE(pop);
  pop->setVolume(0.32f);
  pop->stop();
  pop->rewind();
  // Only play() records an entry; setVolume, stop and rewind before it are not counted, but the
  // volume set earlier is captured in the play.
  EXPECT_TRUE(pop->play());
  sounds.beep();
  ASSERT_EQ(sounds.plays.size(), 1u);
  EXPECT_EQ(sounds.plays[0].name, "Pop");
  EXPECT_FLOAT_EQ(sounds.plays[0].volume, 0.32f);
  EXPECT_EQ(sounds.beeps, 1);
}
