// The `transcribe` tool with the Paraformer and SenseVoice engines on the
// tone-language fixture sets, run as a user runs it.

#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/UtteranceFixtures.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/System/ChildProcesses.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/OfflineHub.hpp"
#include "tests/support/BuildFiles.hpp"

#include <gtest/gtest.h>

#ifdef TRANSCRIBE_PATH

namespace {

namespace fs = std::filesystem;
namespace utterancefx = fixtures::utterance;

// One temporary folder serves the whole suite. It is made once and holds a Paraformer fixture set,
// a SenseVoice fixture set and a WAV of "ni hao ni shan", and it is removed after the last test.
class TranscribeTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A fresh UUID in the name keeps concurrent runs from sharing or deleting each other's folder.
    dir_ = platform::paths::temporaryDirectory() / ("transcribe-tool-" + platform::uuidString());
    utterancefx::writeParaformerSet(dir_ / "paraformer");
    utterancefx::writeSenseVoiceSet(dir_ / "sensevoice");
    fixtures::parakeet::writeWav(dir_ / "words.wav", utterancefx::render({"ni", "hao", "ni", "shan"}));
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Runs the tool in the test's environment, and each `extra` variable replaces one of the same
  // name. The limit is two minutes, twice that of toolrun::run.
  static platform::system::RunOutcome run(const std::vector<std::string>& arguments,
                                          const platform::system::EnvironmentMap& extra = {}) {
    platform::system::RunRequest request;
    request.executable = TRANSCRIBE_PATH;
    request.arguments = arguments;
    request.environment = platform::system::currentEnvironment();
    for (const auto& [name, value] : extra) request.environment[name] = value;
    request.timeLimit = std::chrono::minutes(2);
    return platform::system::makeSystemChildProcesses()->run(request);
  }

  // Being static inline, it is shared by the static set-up, the tear-down and every test without a
  // definition outside the class.
  static inline fs::path dir_;
};

// Paraformer at either precision and SenseVoice with its default prompts print the Chinese
// characters. SenseVoice with --language 4 prints the English forms.
TEST_F(TranscribeTool, EnginesPrintTheTranscript) {
  const std::string wav = (dir_ / "words.wav").string();
  const std::string paraformer = (dir_ / "paraformer").string();
  const std::string senseVoice = (dir_ / "sensevoice").string();
  const struct {
    std::vector<std::string> arguments;
    std::string out;
  } cases[] = {
      {{"paraformer", "--models", paraformer, wav}, "你好你山\n"},
      {{"paraformer", "--precision", "int8", "--models", paraformer, wav}, "你好你山\n"},
      {{"sensevoice", "--models", senseVoice, wav}, "你好你山\n"},
      {{"sensevoice", "--precision", "fp32", "--language", "4", "--textnorm", "14", "--models", senseVoice, wav},
       "one two one no\n"},
  };
  for (const auto& c : cases) {
    const auto outcome = run(c.arguments);
    EXPECT_EQ(outcome.status, 0) << outcome.standardError;
    EXPECT_EQ(outcome.standardOutput, c.out) << c.arguments[0];
  }
}

// With no inverse text normalisation library, --normalize still exits 0 and prints the text
// unchanged, and standard error says why.
TEST_F(TranscribeTool, NormalizeWithoutALibraryKeepsTheTextAndSaysSo) {
  const auto outcome =
      run({"--normalize", "sensevoice", "--language", "4", "--models", (dir_ / "sensevoice").string(), (dir_ / "words.wav").string()});
  EXPECT_EQ(outcome.status, 0) << outcome.standardError;
  EXPECT_EQ(outcome.standardOutput, "one two one no\n");
  EXPECT_NE(outcome.standardError.find("no inverse text normalisation library"), std::string::npos)
      << outcome.standardError;
}

// Every refusal prints nothing on standard output and something on standard error. Argument errors
// exit 2, while a missing model folder or audio file exits 1.
TEST_F(TranscribeTool, BadArgumentsAreRefused) {
  const std::string wav = (dir_ / "words.wav").string();
  const std::string paraformer = (dir_ / "paraformer").string();
  const std::string senseVoice = (dir_ / "sensevoice").string();
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string says;  // a line of standard error, in full
  } cases[] = {
      {{}, 2, ""},
      {{"whisper", wav}, 2, "transcribe: unknown engine \"whisper\" (known: cohere, paraformer, sensevoice)"},
      {{"paraformer"}, 2, "transcribe: missing the audio file <file.wav>"},
      {{"paraformer", "--precision", "fp32", "--models", paraformer, wav}, 2,
       "transcribe: unknown Paraformer precision \"fp32\""},
      {{"sensevoice", "--precision", "int4", wav}, 2, "transcribe: unknown SenseVoice precision \"int4\""},
      {{"sensevoice", "--language", "-1", wav}, 2,
       "transcribe: --language must be one of 0 (automatic), 3 (Chinese), 4 (English), 7 (Cantonese), "
       "11 (Japanese), 12 (Korean), 13 (no speech), not \"-1\""},
      {{"paraformer", "--language", "4", wav}, 2, "transcribe: unknown option --language"},
      {{"sensevoice", "--models", wav}, 2,
       "transcribe: missing the audio file <file.wav>: \"" + wav + "\" was read as the value of --models"},
      // An option without its value, last on the line or last before the
      // file, is named rather than taken for the file.
      {{"paraformer", "--precision"}, 2, "transcribe: --precision needs a value"},
      {{"paraformer", "--models", paraformer, "--precision"}, 2, "transcribe: --precision needs a value"},
      {{"sensevoice", "--models", senseVoice, "--language"}, 2, "transcribe: --language needs a value"},
      {{"paraformer", "--precision", wav}, 2,
       "transcribe: missing the audio file <file.wav>: \"" + wav + "\" was read as the value of --precision"},
      {{"paraformer", "--models", paraformer, wav, "--precision"}, 2,
       "transcribe: unexpected \"--precision\" after the audio file \"" + wav + "\""},
      // Prompt numbers the SenseVoice encoder has no row for, named with
      // the ones it has.
      {{"sensevoice", "--language", "99", "--models", senseVoice, wav}, 2,
       "transcribe: --language must be one of 0 (automatic), 3 (Chinese), 4 (English), 7 (Cantonese), "
       "11 (Japanese), 12 (Korean), 13 (no speech), not \"99\""},
      {{"sensevoice", "--textnorm", "99", "--models", senseVoice, wav}, 2,
       "transcribe: --textnorm must be one of 14 (with inverse text normalisation), 15 (without inverse text "
       "normalisation), not \"99\""},
      {{"cohere", paraformer, paraformer, paraformer, "xx", wav}, 2,
       "transcribe: unknown language \"xx\" (known: en, fr, de, es, it, pt, nl, pl, el, ar, ja, zh, vi, ko)"},
      // A missing model folder or audio file: the error, status 1.
      {{"paraformer", "--models", (dir_ / "nowhere").string(), wav}, 1, ""},
      {{"sensevoice", "--models", senseVoice, (dir_ / "missing.wav").string()}, 1, ""},
  };
  for (const auto& c : cases) {
    const auto outcome = run(c.arguments);
    EXPECT_EQ(outcome.status, c.status) << ::testing::PrintToString(c.arguments) << outcome.standardError;
    EXPECT_EQ(outcome.standardOutput, "");
    EXPECT_FALSE(outcome.standardError.empty());
    // An empty `says` checks only the status and that standard error is not empty.
    if (!c.says.empty()) {
      // rfind from position 0 matches only at the start, so the message must open standard error,
      // followed at once by the usage text.
      EXPECT_EQ(outcome.standardError.rfind(c.says + "\nusage: transcribe", 0), 0u)
          << ::testing::PrintToString(c.arguments) << outcome.standardError;
    }
  }
}

// The fixture preprocessor makes a 60 ms frame of every 960 samples and
// one more, centred on the end: 491,520 samples (30.72 s) make 513 frames,
// one past Paraformer's 512; 1,728,000 make 1,801, one past SenseVoice's
// 1,800. Whatever frames the engine drops are said, 60 ms each.
TEST_F(TranscribeTool, SaysHowMuchOfALongFileWentUnheard) {
  // The heard time is the file's length less the dropped frames. For example, 512,000 samples are
  // 32.00 s and make 533 + 1 = 534 frames, 22 past 512, so 1.32 s go unheard and 30.68 s are
  // heard. 491,519 samples make 511 + 1 = 512 frames, so nothing is dropped.
  const struct {
    std::string engine;
    size_t samples;
    std::string says;  // empty: the whole file was heard
  } cases[] = {
      {"paraformer", 488'000, ""},
      {"paraformer", 491'519, ""},
      {"paraformer", 491'520, "30.66 s; 0.06 s"},
      {"paraformer", 512'000, "30.68 s; 1.32 s"},
      {"sensevoice", 1'720'000, ""},
      {"sensevoice", 1'727'999, ""},
      {"sensevoice", 1'728'000, "107.94 s; 0.06 s"},
      {"sensevoice", 1'760'000, "107.96 s; 2.04 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + " " + std::to_string(c.samples));
    // The words, then silence up to the length.
    auto samples = utterancefx::render({"ni", "hao", "ni", "shan"});
    // Padding with silence leaves the words, and so the transcript, the same, so only the length
    // changes what standard error says.
    samples.resize(c.samples, 0.0f);
    // The engine and the sample count in the name give each case its own file in the shared
    // folder.
    const std::string wav = (dir_ / ("long-" + c.engine + "-" + std::to_string(samples.size()) + ".wav")).string();
    fixtures::parakeet::writeWav(wav, samples);
    const auto outcome = run({c.engine, "--models", (dir_ / c.engine).string(), wav});
    EXPECT_EQ(outcome.status, 0) << outcome.standardError;
    EXPECT_EQ(outcome.standardOutput, "你好你山\n");
    if (c.says.empty()) {
      EXPECT_EQ(outcome.standardError.find("not transcribed"), std::string::npos) << outcome.standardError;
    } else {
      // `says` holds "heard; unheard". The + 2 skips the semicolon and its space.
      const std::string heard = c.says.substr(0, c.says.find(';'));
      const std::string unheard = c.says.substr(c.says.find(';') + 2);
      EXPECT_NE(outcome.standardError.find("transcribe: the " + c.engine + " model reads the first " + heard + " of " +
                                           wav + "; the remaining " + unheard + " were not transcribed\n"),
                std::string::npos)
          << outcome.standardError;
    }
  }
}

// With an offline environment rooted at a fresh home, a run with no --models must fail with status
// 1. The message names the default folder under that home and the connection error.
TEST_F(TranscribeTool, AModelSetThatCannotBeDownloadedIsNamedWithItsFolder) {
  const fs::path home = dir_ / "offline-home";
  const platform::system::EnvironmentMap environment = testsupport::offlineEnvironment(home);
  const struct {
    std::string engine;
    std::string folder;
  } cases[] = {
      {"paraformer", "paraformer-large-zh"},
      {"sensevoice", "sensevoice-small"},
  };
  for (const auto& c : cases) {
    // No --models is given, so the tool has to look for the set in its default place under the
    // offline home.
    const auto outcome = run({c.engine, (dir_ / "words.wav").string()}, environment);
    EXPECT_EQ(outcome.status, 1) << outcome.standardError;
    EXPECT_EQ(outcome.standardOutput, "");
    const std::string folder = (home / "data" / "Sonavek" / "Models" / c.folder).string();
    EXPECT_NE(outcome.standardError.find("transcribe: the " + c.engine + " model set is not complete in " + folder +
                                         " and could not be downloaded: Could not connect to the server.\n"),
              std::string::npos)
        << outcome.standardError;
  }
}

}  // namespace

#endif
