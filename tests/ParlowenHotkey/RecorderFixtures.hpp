#pragma once
// Capture fixtures for the recorder: an engine with hooks around the fake
// engine, a capture that hands it out, a word sequence of the tone language
// as a 48 kHz stereo float source, and a reader of the recorder's WAV files.

#include "Platform/AppFakes/FakeAudio.hpp"
#include "Platform/Core/Error.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace recorder_fixtures {

namespace fs = std::filesystem;
using platform::app::fake::CaptureScript;
using platform::app::fake::FakeCaptureEngine;

/// The fake engine with hooks: a start that fails, work right after the
/// start (audio that arrives before the files open), and counts.
class HookEngine final : public platform::audio::CaptureEngine {
 public:
  explicit HookEngine(CaptureScript script) : inner(std::make_shared<FakeCaptureEngine>(std::move(script))) {}
  platform::audio::CaptureFormat inputFormat() override { return inner->inputFormat(); }
  void prepare() override {
    ++prepares;
    inner->prepare();
  }
  void start() override {
    ++starts;
    if (failStart) throw platform::SystemError("NSOSStatusErrorDomain", -10851, "The engine could not start.");
    inner->start();
    if (afterStart) afterStart(*inner);
  }
  void stop() override { inner->stop(); }
  bool isRunning() const override { return inner->isRunning(); }
  void installTap(uint32_t frames, platform::audio::TapBlock block) override {
    ++taps;
    tapInstalled = true;
    tapFrames = frames;
    inner->installTap(frames, std::move(block));
  }
  void removeTap() override {
    tapInstalled = false;
    inner->removeTap();
  }

  std::shared_ptr<FakeCaptureEngine> inner;
  bool failStart = false;
  std::function<void(FakeCaptureEngine&)> afterStart;
  int prepares = 0;
  int starts = 0;
  int taps = 0;
  uint32_t tapFrames = 0;
  bool tapInstalled = false;
};

/// A capture whose process-wide engine is one `HookEngine`.
class HookCapture final : public platform::audio::AudioCapture {
 public:
  explicit HookCapture(CaptureScript script) : engine(std::make_shared<HookEngine>(std::move(script))) {}
  std::shared_ptr<platform::audio::CaptureEngine> sharedEngine() override { return engine; }
  std::shared_ptr<platform::audio::CaptureEngine> makeEngine() override { return engine; }
  std::unique_ptr<platform::audio::FileRecorder> makeFileRecorder(const fs::path&) override {
    throw platform::SystemError("test", 1, "no file recorders here");
  }
  platform::audio::MicrophoneAccess& microphone() override { return microphone_; }
  std::shared_ptr<HookEngine> engine;

 private:
  platform::app::fake::FakeMicrophone microphone_;
};

inline const platform::audio::CaptureFormat stereo48k{48000, 2, platform::audio::CommonFormat::float32, false};

/// A word sequence rendered as `fixture-models render-words` renders it
/// (16 kHz mono), and the same audio as a 48 kHz stereo float source.
struct WordSource {
  std::vector<float> rendered;
  CaptureScript script;
};

inline WordSource wordSource(const std::vector<std::string>& words, const fs::path& folder) {
  WordSource source;
  source.rendered = fixtures::parakeet::renderWords(words);
  const fs::path wav = folder / "words.wav";
  fixtures::parakeet::writeWav(wav, source.rendered);
  source.script = CaptureScript::file(wav, stereo48k);
  return source;
}

/// A 16-bit mono WAV as the recorder writes it: the header must be complete
/// (sizes match the file) and say 16 kHz mono 16-bit.
struct Wav {
  uint32_t sampleRate = 0;
  std::vector<int16_t> samples;
};

inline Wav readWav(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Wav wav;
  EXPECT_GE(bytes.size(), 44u) << file;
  if (bytes.size() < 44) return wav;
  const auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  const auto u16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  EXPECT_EQ(std::string(bytes.data(), 4), "RIFF");
  EXPECT_EQ(std::string(bytes.data() + 8, 4), "WAVE");
  EXPECT_EQ(u16(22), 1) << "mono";
  EXPECT_EQ(u16(34), 16) << "16-bit";
  const uint32_t dataBytes = u32(40);
  EXPECT_EQ(dataBytes, bytes.size() - 44) << file << ": header not final";
  EXPECT_EQ(u32(4), dataBytes + 36);
  wav.sampleRate = u32(24);
  wav.samples.resize((bytes.size() - 44) / 2);
  std::memcpy(wav.samples.data(), bytes.data() + 44, wav.samples.size() * 2);
  return wav;
}

}  // namespace recorder_fixtures
