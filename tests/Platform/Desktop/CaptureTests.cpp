#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Desktop/PulseCapture.hpp"
#include "tests/Platform/Desktop/PulseSession.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using platform::desktop::PulseAudioCapture;
using platform::desktop::PulseCaptureEngine;
namespace fs = std::filesystem;
namespace tone = fixtures::parakeet;

namespace {

struct Burst {
  double start = 0;  ///< seconds
  double end = 0;
  double frequency = 0;
};

/// Bursts of tone in `samples`: runs of 5 ms windows louder than a floor,
/// their frequency counted by zero crossings.
std::vector<Burst> findBursts(const std::vector<float>& samples, double rate) {
  const size_t window = static_cast<size_t>(rate * 0.005);
  std::vector<Burst> bursts;
  bool inBurst = false;
  size_t begin = 0;
  auto close = [&](size_t end) {
    size_t crossings = 0;
    for (size_t i = begin + 1; i < end; ++i)
      if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    const double seconds = static_cast<double>(end - begin) / rate;
    if (seconds > 0.05) bursts.push_back({begin / rate, end / rate, crossings / (2.0 * seconds)});
  };
  for (size_t w = 0; w + window <= samples.size(); w += window) {
    double sum = 0;
    for (size_t i = w; i < w + window; ++i) sum += samples[i] * samples[i];
    const bool loud = std::sqrt(sum / window) > 0.05;
    if (loud && !inBurst) begin = w;
    if (!loud && inBurst) close(w);
    inBurst = loud;
  }
  if (inBurst) close(samples.size());
  return bursts;
}

fs::path writeWords(const std::vector<std::string>& words, const std::string& name) {
  const auto file = fs::temp_directory_path() / name;
  tone::writeWav(file, tone::renderWords(words));
  return file;
}

/// What a tap received, filled on the capture thread.
struct Received {
  std::mutex m;
  std::vector<float> samples;
  std::vector<uint32_t> frames;
  std::vector<double> rates;
  std::atomic<int> calls{0};

  platform::audio::TapBlock tap() {
    return [this](const platform::audio::PCMBuffer& buffer, platform::SteadyClock::time_point) {
      std::lock_guard lock(m);
      const float* c0 = buffer.floatChannelData(0);
      if (c0) samples.insert(samples.end(), c0, c0 + buffer.frameLength());
      frames.push_back(buffer.frameLength());
      rates.push_back(buffer.format().sampleRate);
      ++calls;
    };
  }
  size_t size() {
    std::lock_guard lock(m);
    return samples.size();
  }
};

bool waitFor(const std::function<bool()>& done, int seconds = 10) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

TEST(PulseCapture, wordsPlayedIntoTheSinkComeBackThroughTheTapAtTheSourceRate) {
  REQUIRE_PULSE_SESSION();
  PulseCaptureEngine engine("ParlowenHotkey tests");
  engine.prepare();
  const auto format = engine.inputFormat();
  EXPECT_EQ(format.sampleRate, 48000.0) << "the null sink's monitor runs at 48 kHz";
  EXPECT_EQ(format.channelCount, 1u);
  EXPECT_EQ(format.commonFormat, platform::audio::CommonFormat::float32);

  Received got;
  engine.installTap(4096, got.tap());
  engine.start();
  ASSERT_TRUE(engine.isRunning());
  const std::vector<std::string> words = {"one", "seven", "period", "three"};
  const auto wav = writeWords(words, "capture-words.wav");
  ASSERT_TRUE(waitFor([&] { return got.calls > 0; }));
  ASSERT_TRUE(desktoptest::playIntoSink(wav.string()));
  // A few buffers more, so the end of the last word has been handed over.
  const int after = got.calls + 3;
  ASSERT_TRUE(waitFor([&] { return got.calls >= after; }));
  engine.stop();
  EXPECT_FALSE(engine.isRunning());

  std::lock_guard lock(got.m);
  for (size_t i = 0; i < got.frames.size(); ++i) {
    EXPECT_EQ(got.frames[i], 4096u);
    EXPECT_EQ(got.rates[i], 48000.0);
  }
  const auto rendered = findBursts(tone::renderWords(words), 16000);
  const auto captured = findBursts(got.samples, format.sampleRate);
  ASSERT_EQ(rendered.size(), words.size());
  ASSERT_EQ(captured.size(), words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    const double expected = tone::toneWords()[*tone::wordIndex(words[i])].frequencyHz;
    EXPECT_NEAR(captured[i].frequency, expected, expected * 0.03) << words[i];
  }
  const double renderedSpan = rendered.back().end - rendered.front().start;
  const double capturedSpan = captured.back().end - captured.front().start;
  EXPECT_NEAR(capturedSpan, renderedSpan, 4096.0 / format.sampleRate);
  fs::remove(wav);
}

TEST(PulseCapture, aRestartedCaptureNeverDeliversABufferOfTheEarlierRun) {
  REQUIRE_PULSE_SESSION();
  PulseCaptureEngine engine("ParlowenHotkey tests");
  Received got;
  engine.installTap(4096, got.tap());
  engine.start();
  const auto wav = writeWords({"one", "two", "three", "four", "five", "six"}, "capture-restart.wav");
  std::thread player([&] { (void)desktoptest::playIntoSink(wav.string()); });
  // Stop in the middle of the words, with part of a buffer of tone pending.
  const bool heard = waitFor([&] {
    std::lock_guard lock(got.m);
    for (float s : got.samples)
      if (std::fabs(s) > 0.2f) return true;
    return false;
  });
  engine.stop();
  const int callsAtStop = got.calls;
  player.join();
  ASSERT_TRUE(heard);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(got.calls, callsAtStop) << "nothing arrives between stop and start";
  {
    std::lock_guard lock(got.m);
    got.samples.clear();
  }
  engine.start();
  const int target = got.calls + 3;
  ASSERT_TRUE(waitFor([&] { return got.calls >= target; }));
  engine.stop();
  std::lock_guard lock(got.m);
  float loudest = 0;
  for (float s : got.samples) loudest = std::max(loudest, std::fabs(s));
  EXPECT_LT(loudest, 0.01f) << "the tone played only during the first run";
  fs::remove(wav);
}

TEST(PulseCapture, aStartWithoutServerThrowsItsMessageAndLeavesNothingRunning) {
  REQUIRE_PULSE_SESSION();
  const std::string server = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", ("unix:" + (fs::temp_directory_path() / "no-such-pulse-socket").string()).c_str(), 1);
  const size_t threadsBefore = threadCount();
  PulseCaptureEngine engine("ParlowenHotkey tests");
  engine.prepare();
  EXPECT_FALSE(engine.inputFormat().isUsable());
  try {
    engine.start();
    ADD_FAILURE() << "start succeeded without a server";
  } catch (const platform::Error& e) {
    EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(engine.isRunning());
  EXPECT_FALSE(engine.isConnected());
  EXPECT_EQ(threadCount(), threadsBefore);
  setenv("PULSE_SERVER", server.c_str(), 1);
  // The same engine starts once the server can be reached.
  EXPECT_NO_THROW(engine.start());
  EXPECT_TRUE(engine.isRunning());
}

TEST(PulseCapture, theFileRecorderWritesSixteenKilohertzMonoSixteenBitAndMetersTheInput) {
  REQUIRE_PULSE_SESSION();
  PulseAudioCapture capture("ParlowenHotkey tests");
  EXPECT_EQ(capture.microphone().status(), platform::audio::MicrophoneAuthorization::authorized);
  const auto file = fs::temp_directory_path() / "recorder.wav";
  auto recorder = capture.makeFileRecorder(file);
  recorder->setMeteringEnabled(true);
  ASSERT_TRUE(recorder->prepareToRecord());
  ASSERT_TRUE(recorder->record());
  const auto wav = writeWords({"nine", "yes"}, "recorder-words.wav");
  ASSERT_TRUE(desktoptest::playIntoSink(wav.string()));
  recorder->updateMeters();
  const float level = recorder->averagePower(0);
  recorder->stop();
  EXPECT_GT(level, platform::audio::FileRecorder::powerFloor);

  std::ifstream in(file, std::ios::binary);
  std::vector<char> header(44);
  ASSERT_TRUE(in.read(header.data(), 44));
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(uint8_t(header[at]) | uint8_t(header[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | u16(at + 2) << 16); };
  EXPECT_EQ(std::string(header.data(), 4), "RIFF");
  EXPECT_EQ(u16(22), 1u) << "mono";
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u16(34), 16u) << "16-bit";
  EXPECT_GT(fs::file_size(file), 44u + 16000u) << "more than half a second was recorded";
  fs::remove(file);
  fs::remove(wav);
}
