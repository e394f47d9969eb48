// The `stream-demo` tool's sliding-window mode on the tone-language fixture
// set, run as a user runs it, on audio it can and cannot read.

#include "tools/FixtureModels/ParakeetFixture.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/System/ChildProcesses.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#ifdef STREAM_DEMO_PATH

namespace {

namespace fs = std::filesystem;

class StreamDemoTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = platform::paths::temporaryDirectory() / ("stream-demo-tool-" + platform::uuidString());
    fixtures::parakeet::writeModelSet(dir_ / "v3", fixtures::parakeet::Version::v3);
    const auto samples = fixtures::parakeet::renderWords({"one", "two", "three"});
    fixtures::parakeet::writeWav(dir_ / "words.wav", samples);
    namespace pa = platform::audio;
    pa::AudioFileWriter flac(dir_ / "words.flac", pa::AudioFileType::flac, pa::AudioFileEncoding::pcm16, 16000, 1);
    flac.write(samples.data(), samples.size());
    flac.close();
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static platform::system::RunOutcome run(const std::vector<std::string>& arguments) {
    platform::system::RunRequest request;
    request.executable = STREAM_DEMO_PATH;
    request.arguments = arguments;
    request.environment = platform::system::currentEnvironment();
    request.timeLimit = std::chrono::minutes(2);
    return platform::system::makeSystemChildProcesses()->run(request);
  }

  static inline fs::path dir_;
};

TEST_F(StreamDemoTool, SlidingWindowPrintsTheTranscript) {
  const auto outcome = run({"--models", (dir_ / "v3").string(), (dir_ / "words.wav").string()});
  EXPECT_EQ(outcome.status, 0) << outcome.standardError;
  EXPECT_NE(outcome.standardOutput.find("final: "), std::string::npos) << outcome.standardOutput;
}

// Audio it cannot read ends the run with the reason and status 1, never an
// abort, whether the file fails when it is opened or halfway through.
TEST_F(StreamDemoTool, SlidingWindowRefusesAudioItCannotRead) {
  const fs::path bad = dir_ / "bad";
  fs::create_directories(bad);
  const std::string wav = platform::files::readText(dir_ / "words.wav");
  std::ofstream(bad / "empty.wav", std::ios::binary).flush();
  std::ofstream(bad / "truncated.wav", std::ios::binary) << wav.substr(0, wav.size() / 2);
  // Opens, then fails halfway through the audio, while the updates are printed.
  const std::string flac = platform::files::readText(dir_ / "words.flac");
  std::ofstream(bad / "truncated.flac", std::ios::binary) << flac.substr(0, flac.size() / 2);
  std::ofstream(bad / "header-only.wav", std::ios::binary) << wav.substr(0, 44);
  std::string absurd = wav;
  absurd[24] = absurd[25] = absurd[26] = absurd[27] = '\xff';  // a sample rate of 4 294 967 295 Hz
  std::ofstream(bad / "absurd-rate.wav", std::ios::binary) << absurd;
  fs::create_directories(bad / "folder.wav");
  ASSERT_EQ(::mkfifo((bad / "fifo.wav").c_str(), 0600), 0);
  for (const char* name :
       {"empty.wav", "truncated.wav", "truncated.flac", "header-only.wav", "absurd-rate.wav", "folder.wav", "fifo.wav", "missing.wav"}) {
    SCOPED_TRACE(name);
    const auto outcome = run({"--models", (dir_ / "v3").string(), (bad / name).string()});
    ASSERT_EQ(outcome.ending, platform::system::RunEnding::exited)
        << "status " << outcome.status << ": " << outcome.standardError;
    if (std::string(name) == "truncated.wav" && outcome.status == 0) {
      // A reader may take what is there: then it is a transcript, not a crash.
      EXPECT_NE(outcome.standardOutput.find("final: "), std::string::npos);
      continue;
    }
    EXPECT_EQ(outcome.status, 1) << outcome.standardError;
    EXPECT_EQ(outcome.standardError.rfind("stream-demo: ", 0), 0u) << outcome.standardError;
    EXPECT_EQ(outcome.standardError.find("terminate"), std::string::npos) << outcome.standardError;
  }
}

}  // namespace

#endif
