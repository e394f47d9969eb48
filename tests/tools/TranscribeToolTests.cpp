// The `transcribe` tool with the Paraformer and SenseVoice engines on the
// tone-language fixture sets, run as a user runs it.

#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/UtteranceFixtures.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/System/ChildProcesses.hpp"

#include <gtest/gtest.h>

#ifdef TRANSCRIBE_PATH

namespace {

namespace fs = std::filesystem;
namespace utterancefx = fixtures::utterance;

class TranscribeTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = platform::paths::temporaryDirectory() / ("transcribe-tool-" + platform::uuidString());
    utterancefx::writeParaformerSet(dir_ / "paraformer");
    utterancefx::writeSenseVoiceSet(dir_ / "sensevoice");
    fixtures::parakeet::writeWav(dir_ / "words.wav", utterancefx::render({"ni", "hao", "ni", "shan"}));
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static platform::system::RunOutcome run(const std::vector<std::string>& arguments) {
    platform::system::RunRequest request;
    request.executable = TRANSCRIBE_PATH;
    request.arguments = arguments;
    request.environment = platform::system::currentEnvironment();
    request.timeLimit = std::chrono::minutes(2);
    return platform::system::makeSystemChildProcesses()->run(request);
  }

  static inline fs::path dir_;
};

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

TEST_F(TranscribeTool, NormalizeWithoutALibraryKeepsTheTextAndSaysSo) {
  const auto outcome =
      run({"--normalize", "sensevoice", "--language", "4", "--models", (dir_ / "sensevoice").string(), (dir_ / "words.wav").string()});
  EXPECT_EQ(outcome.status, 0) << outcome.standardError;
  EXPECT_EQ(outcome.standardOutput, "one two one no\n");
  EXPECT_NE(outcome.standardError.find("no inverse text normalisation library"), std::string::npos)
      << outcome.standardError;
}

TEST_F(TranscribeTool, BadArgumentsAreRefused) {
  const std::string wav = (dir_ / "words.wav").string();
  const struct {
    std::vector<std::string> arguments;
    int status;
  } cases[] = {
      {{}, 2},
      {{"whisper", wav}, 2},
      {{"paraformer"}, 2},
      {{"paraformer", "--precision", "fp32", "--models", (dir_ / "paraformer").string(), wav}, 2},
      {{"sensevoice", "--precision", "int4", wav}, 2},
      {{"sensevoice", "--language", "-1", wav}, 2},
      {{"paraformer", "--language", "4", wav}, 2},
      {{"sensevoice", "--models", wav}, 2},
      // A missing model folder or audio file: the error, status 1.
      {{"paraformer", "--models", (dir_ / "nowhere").string(), wav}, 1},
      {{"sensevoice", "--models", (dir_ / "sensevoice").string(), (dir_ / "missing.wav").string()}, 1},
  };
  for (const auto& c : cases) {
    const auto outcome = run(c.arguments);
    EXPECT_EQ(outcome.status, c.status) << ::testing::PrintToString(c.arguments) << outcome.standardError;
    EXPECT_EQ(outcome.standardOutput, "");
    EXPECT_FALSE(outcome.standardError.empty());
  }
}

}  // namespace

#endif
