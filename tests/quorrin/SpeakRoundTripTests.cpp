// The command-line round trip: `speak` writes a WAV with the Kokoro fixture
// voice, and `quorrin` on the recogniser fixture transcribes it.
#include "Platform/Core/Environment.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tools/FixtureModels/KokoroFixture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using testsupport::ChildProcess;

// The tool exists only where the developer tools are built.
#ifdef SPEAK_PATH
TEST(SpeakRoundTrip, SpeakWritesAWavThatQuorrinTranscribes) {
  const auto tmp = platform::paths::temporaryDirectory() / ("speak-" + platform::uuidString());
  const auto cache = tmp / "cache";
  fixtures::kokoro::writeAll(cache / "sonavek" / "Models");
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_CACHE_HOME", cache.string()}, {"REGISTRY_URL", "http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort())}};
  const auto wav = tmp / "yes.wav";
  {
    ChildProcess speak(SPEAK_PATH, {"kokoro", "--text", "3 2 1 yes", wav.string()}, env);
    const auto line = speak.readLine();
    const auto exit = speak.wait();
    ASSERT_TRUE(exit.exited);
    ASSERT_EQ(exit.code, 0) << speak.stderrText();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "2.16 s");  // 9 tokens (two boundaries, four words, three blanks) of 0.24 s
  }
  {
    // Bad arguments: the usage line and status 2.
    ChildProcess speak(SPEAK_PATH, {"kokoro", "--text", "x", "--phonemes", "y", wav.string()}, env);
    EXPECT_EQ(speak.wait().code, 2);
    EXPECT_NE(speak.stderrText().find("usage: speak kokoro"), std::string::npos);
  }
  const auto models = sonavek::MLModelConfigurationUtils::defaultModelsDirectory(sonavek::Repo::parakeetV2);
  if (!fs::exists(models)) fixtures::parakeet::writeModelSet(models, fixtures::parakeet::Version::v2);
  ChildProcess quorrin(QUORRIN_PATH, {}, env);
  ASSERT_EQ(quorrin.readLine(), std::optional<std::string>("READY")) << quorrin.stderrText();
  ASSERT_TRUE(quorrin.write("say-1\t" + wav.string() + "\nQUIT\n"));
  const auto answer = quorrin.readLine();
  ASSERT_TRUE(answer) << quorrin.stderrText();
  EXPECT_NE(answer->find(R"("runid":"say-1")"), std::string::npos) << *answer;
  EXPECT_NE(answer->find(R"("text":"three two one yes")"), std::string::npos) << *answer;
  EXPECT_EQ(quorrin.wait().code, 0);
}
#endif
