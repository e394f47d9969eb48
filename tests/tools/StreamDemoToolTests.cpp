// The `stream-demo` tool's sliding-window mode on the tone-language fixture
// set, run as a user runs it, on audio it can and cannot read.

#include "tools/FixtureModels/CtcFixture.hpp"
#include "tools/FixtureModels/EouFixture.hpp"
#include "tools/FixtureModels/NemotronFixture.hpp"
#include "tools/FixtureModels/NemotronMultilingualFixture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/UnifiedFixture.hpp"
#include "tools/FixtureModels/VadFixture.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/System/ChildProcesses.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/OfflineHub.hpp"
#include "tests/support/BuildFiles.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <sstream>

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
    // The streaming sets of the chunk-size and language checks.
    fixtures::eou::writeModelSet(dir_ / "eou-160ms", *fixtures::eou::geometryNamed("160ms"));
    fixtures::nemotron::writeModelSet(dir_ / "nemotron-1120", 1120);
    fixtures::nemotron::Variant bare;
    bare.withMetadata = false;
    fixtures::nemotron::writeModelSet(dir_ / "nemotron-560-bare", 560, bare);
    fixtures::nemotron_multilingual::writeModelSet(dir_ / "nemotron-ml");
    fixtures::parakeet::writeWav(dir_ / "ml.wav", fixtures::parakeet::renderWords({"one", "two", "zero"}));
    // The sets of the whole-file forms.
    fixtures::ctc::writeModelSet(dir_ / "ctc-110m", fixtures::ctc::Variant::ctc110m);
    std::ofstream(dir_ / "terms.txt") << "Nina\n";
    fixtures::vad::writeModel(dir_ / "vad");
    fixtures::unified::writeModelSet(dir_ / "unified");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static platform::system::RunOutcome run(const std::vector<std::string>& arguments,
                                          const platform::system::EnvironmentMap& extra = {}) {
    platform::system::RunRequest request;
    request.executable = STREAM_DEMO_PATH;
    request.arguments = arguments;
    request.environment = platform::system::currentEnvironment();
    for (const auto& [name, value] : extra) request.environment[name] = value;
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

// A chunk size the set is not made for is refused when the set is loaded,
// with both sizes named, instead of failing on the first chunk with the
// runtime's shape error or running silently at the set's own size.
TEST_F(StreamDemoTool, AChunkSizeTheSetIsNotMadeForIsRefusedNamingBoth) {
  const std::string wav = (dir_ / "words.wav").string();
  const std::string eou = (dir_ / "eou-160ms").string();
  const std::string nemotron = (dir_ / "nemotron-1120").string();
  const std::string bare = (dir_ / "nemotron-560-bare").string();
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> named;  // in the refusal; none: the run succeeds
  };
  const Case cases[] = {
      {{"eou", "--chunk", "160ms", "--models", eou, wav}, {}},
      {{"eou", "--chunk", "320ms", "--models", eou, wav}, {"made for 160ms chunks", "not for the 320ms chunks"}},
      {{"eou", "--chunk", "1280ms", "--models", eou, wav}, {"made for 160ms chunks", "not for the 1280ms chunks"}},
      {{"nemotron", "1120", "--models", nemotron, wav}, {}},
      // Its metadata.json declares 1120 ms: the load would run it as that.
      {{"nemotron", "560", "--models", nemotron, wav}, {"has 1120 ms chunks", "not the 560 ms asked for"}},
      {{"nemotron", "2240", "--models", nemotron, wav}, {"has 1120 ms chunks", "not the 2240 ms asked for"}},
      // Without metadata only the encoder tells its size.
      {{"nemotron", "560", "--models", bare, wav}, {}},
      {{"nemotron", "1120", "--models", bare, wav}, {"made for 560 ms chunks", "not for the 1120 ms chunks asked for"}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.arguments) line += a + " ";
    SCOPED_TRACE(line);
    const auto outcome = run(c.arguments);
    ASSERT_EQ(outcome.ending, platform::system::RunEnding::exited) << outcome.standardError;
    if (c.named.empty()) {
      EXPECT_EQ(outcome.status, 0) << outcome.standardError;
      EXPECT_NE(outcome.standardOutput.find("final: one two three"), std::string::npos) << outcome.standardOutput;
      continue;
    }
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.standardError.rfind("stream-demo: ", 0), 0u) << outcome.standardError;
    for (const auto& fragment : c.named) {
      EXPECT_NE(outcome.standardError.find(fragment), std::string::npos) << outcome.standardError;
    }
    EXPECT_NE(outcome.standardError.find(c.arguments[0] == "eou" ? eou : c.arguments[3]), std::string::npos);
    EXPECT_EQ(outcome.standardError.find("expected shape"), std::string::npos) << outcome.standardError;
    EXPECT_EQ(outcome.standardOutput.find("final:"), std::string::npos) << outcome.standardOutput;
  }
}

// The recogniser runs a language its set has no prompt for on the default
// prompt, as it is made to; the tool says so, naming the set's languages,
// and prints every token with its piece first so that a word's later piece
// ("s" of "eins") is not read as the unit of the times.
TEST_F(StreamDemoTool, MultilingualLanguagesOutsideTheSetAreWarnedAboutAndEveryTokenIsShown) {
  struct Case {
    std::string language;
    bool warned;
    std::string answeredIn, text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"fr", true, "en", "one two zero", {"▁one", "▁two", "▁zero"}},
      {"xx-YY", true, "en", "one two zero", {"▁one", "▁two", "▁zero"}},
      {"de", false, "de", "eins zwei null", {"▁ein", "s", "▁zwei", "▁null"}},
      {"EN_us", false, "en", "one two zero", {"▁one", "▁two", "▁zero"}},  // found as "en"
      {"auto", false, "en", "one two zero", {"▁one", "▁two", "▁zero"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const auto outcome =
        run({"nemotron-multilingual", (dir_ / "nemotron-ml").string(), "--language", c.language, (dir_ / "ml.wav").string()});
    ASSERT_EQ(outcome.status, 0) << outcome.standardError;
    const std::string warning = "stream-demo: warning: the model set has no language \"" + c.language +
                                "\" (its languages: auto, de, en); it falls back to its default prompt (auto)\n";
    EXPECT_EQ(outcome.standardError.find(warning) != std::string::npos, c.warned) << outcome.standardError;
    if (!c.warned) {
      EXPECT_EQ(outcome.standardError.find("warning"), std::string::npos) << outcome.standardError;
    }
    EXPECT_NE(outcome.standardOutput.find("final: " + c.text + "\nlanguage: " + c.answeredIn + "\n"), std::string::npos)
        << outcome.standardOutput;
    std::vector<std::string> tokens;
    std::istringstream lines(outcome.standardOutput);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("token: ", 0) != 0) continue;
      // "token: <piece> <start>-<end> s"
      std::istringstream fields(line.substr(7));
      std::string piece, times, unit, rest;
      fields >> piece >> times >> unit;
      EXPECT_FALSE(fields >> rest) << line;
      EXPECT_EQ(unit, "s") << line;
      EXPECT_NE(times.find('-'), std::string::npos) << line;
      tokens.push_back(piece);
    }
    EXPECT_EQ(tokens, c.tokens) << outcome.standardOutput;
  }
}

// Each wrong option or value is named on the first line, above the usage,
// with status 2 and nothing on standard output.
TEST_F(StreamDemoTool, AWrongOptionOrValueIsNamedAboveTheUsage) {
  const std::string wav = (dir_ / "words.wav").string();
  const struct {
    std::vector<std::string> arguments;
    std::string problem;
  } cases[] = {
      {{"--no-such-option", wav}, "unknown option --no-such-option"},
      {{"--models", (dir_ / "v3").string(), wav, wav}, "one audio file only: \"" + wav + "\" and \"" + wav + "\" were given"},
      {{wav, "--vocabulary"}, "--vocabulary needs a value"},
      {{"--variant", "parakeet-eou-640ms", wav}, "unknown --variant \"parakeet-eou-640ms\""},
      {{"eou", "--chunk", "640ms", wav}, "unknown --chunk \"640ms\" (known: 160ms, 320ms, 1280ms)"},
      {{"eou", "--debounce", "soon", wav}, "--debounce takes whole milliseconds from 0 to 600000, not \"soon\""},
      {{"eou", "--debounce", "-5", wav}, "--debounce takes whole milliseconds from 0 to 600000, not \"-5\""},
      {{"eou", "--colour", wav}, "unknown option --colour"},
      {{"nemotron", "1000", wav}, "unknown Nemotron chunk size \"1000\" (known: 2240, 1120, 560)"},
      {{"nemotron", "1120ms", wav}, "unknown Nemotron chunk size \"1120ms\" (known: 2240, 1120, 560)"},
      {{"nemotron", "1120", wav, "--models"}, "--models needs a value"},
      {{"unified", "70_5_5", wav}, "unknown unified geometry \"70_5_5\" (known: 70_13_13, 70_7_7, 70_2_2, 70_7_1)"},
      {{"unified-batch", "--chunk", "160ms", wav}, "unknown option --chunk"},
      {{"vad", "--vocabulary", "terms.txt", wav}, "unknown option --vocabulary"},
      {{"nemotron-multilingual", "folder", "--lang", "de", wav}, "unknown option --lang"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.arguments) line += a + " ";
    SCOPED_TRACE(line);
    const auto outcome = run(c.arguments);
    ASSERT_EQ(outcome.ending, platform::system::RunEnding::exited) << outcome.standardError;
    EXPECT_EQ(outcome.status, 2) << outcome.standardError;
    EXPECT_EQ(outcome.standardOutput, "");
    const std::string first = "stream-demo: " + c.problem + "\n";
    EXPECT_EQ(outcome.standardError.substr(0, first.size()), first) << outcome.standardError;
    EXPECT_NE(outcome.standardError.find("\nusage: stream-demo"), std::string::npos) << outcome.standardError;
  }
}

// Audio holding a NaN or an infinity is refused in every form, whether it
// streams the file or reads it whole, with the file and the sample's frame
// named and status 1.
TEST_F(StreamDemoTool, NonFiniteAudioIsRefusedNamingTheFileAndTheFrameInEveryForm) {
  const auto samples = fixtures::parakeet::renderWords({"one", "two", "three"});
  ASSERT_GT(samples.size(), 12000u);
  const auto writeFloatWav = [&](const fs::path& path, float bad) {
    auto copy = samples;
    copy[12000] = bad;
    namespace pa = platform::audio;
    pa::AudioFileWriter out(path, pa::AudioFileType::wav, pa::AudioFileEncoding::float32, 16000, 1);
    out.write(copy.data(), copy.size());
    out.close();
  };
  const fs::path nan = dir_ / "nan.wav", inf = dir_ / "inf.wav";
  writeFloatWav(nan, std::numeric_limits<float>::quiet_NaN());
  writeFloatWav(inf, -std::numeric_limits<float>::infinity());
  const std::string v3 = (dir_ / "v3").string(), unified = (dir_ / "unified").string();
  const struct {
    std::vector<std::string> arguments;  // the audio file follows
    fs::path audio;
  } cases[] = {
      {{"--models", v3}, nan},
      {{"eou", "--chunk", "160ms", "--models", (dir_ / "eou-160ms").string()}, inf},
      {{"nemotron", "1120", "--models", (dir_ / "nemotron-1120").string()}, nan},
      {{"unified", "70_7_7", "--models", unified}, inf},
      {{"spot", (dir_ / "ctc-110m").string(), (dir_ / "terms.txt").string()}, nan},
      {{"vad", "--models", (dir_ / "vad").string()}, inf},
      {{"unified-batch", "--models", unified}, nan},
      {{"nemotron-multilingual", (dir_ / "nemotron-ml").string()}, inf},
  };
  for (const auto& c : cases) {
    auto arguments = c.arguments;
    arguments.push_back(c.audio.string());
    SCOPED_TRACE(arguments[0]);
    const auto outcome = run(arguments);
    ASSERT_EQ(outcome.ending, platform::system::RunEnding::exited) << outcome.standardError;
    EXPECT_EQ(outcome.status, 1) << outcome.standardError;
    EXPECT_EQ(outcome.standardError.rfind("stream-demo: ", 0), 0u) << outcome.standardError;
    for (const std::string& named : {c.audio.string(), std::string("frame 12000"), std::string("NaN or infinity")}) {
      EXPECT_NE(outcome.standardError.find(named), std::string::npos) << outcome.standardError;
    }
    EXPECT_EQ(outcome.standardOutput.find("final:"), std::string::npos) << outcome.standardOutput;
  }
}

// Offline, with an empty model cache, every form that takes its set from
// the cache says which set it looked for, where, and that it could not be
// downloaded.
TEST_F(StreamDemoTool, AModelSetThatCannotBeDownloadedIsNamedWithItsFolder) {
  const fs::path home = dir_ / "offline-home";
  const platform::system::EnvironmentMap environment = testsupport::offlineEnvironment(home);
  const fs::path cache = home / "data" / "Sonavek" / "Models";
  const std::string wav = (dir_ / "words.wav").string();
  const struct {
    std::vector<std::string> arguments;
    std::string set;
    fs::path folder;
  } cases[] = {
      {{wav}, "parakeet v3", cache / "parakeet-tdt-0.6b-v3"},
      {{"--models", (dir_ / "v3").string(), "--vocabulary", (dir_ / "terms.txt").string(), wav}, "110M CTC",
       cache / "parakeet-ctc-110m-coreml"},
      {{"eou", wav}, "parakeet-eou-160ms", cache / "parakeet-eou-streaming" / "parakeet-eou-streaming" / "160ms"},
      {{"eou", "--chunk", "1280ms", wav}, "parakeet-eou-1280ms",
       cache / "parakeet-eou-streaming" / "parakeet-eou-streaming" / "1280ms"},
      {{"vad", wav}, "vad", cache / "silero-vad"},
      {{"unified", "70_7_1", wav}, "parakeet-unified-640ms", cache / "parakeet-unified-en-0.6b"},
      {{"unified-batch", wav}, "parakeet-unified-offline-15s", cache / "parakeet-unified-en-0.6b"},
      {{"nemotron", "560", wav}, "nemotron-560ms", cache / "nemotron-streaming" / "560ms"},
      {{"--variant", "nemotron-1120ms", wav}, "nemotron-1120ms", cache / "nemotron-streaming" / "1120ms"},
      {{"--variant", "parakeet-eou-320ms", wav}, "parakeet-eou-320ms",
       cache / "parakeet-eou-streaming" / "parakeet-eou-streaming" / "320ms"},
  };
  for (const auto& c : cases) {
    const auto outcome = run(c.arguments, environment);
    EXPECT_EQ(outcome.status, 1) << ::testing::PrintToString(c.arguments) << outcome.standardError;
    const std::string line = testsupport::unfetchableSetLine(outcome.standardError, "stream-demo", c.set, c.folder);
    if (line.empty()) {
      ADD_FAILURE() << ::testing::PrintToString(c.arguments) << outcome.standardError;
      continue;
    }
    EXPECT_NE(line.find("Could not connect to the server."), std::string::npos) << line;
  }
}

}  // namespace

#endif
