// The command-line round trip of the StyleTTS2 voice: `speak styletts2`
// writes a WAV with the fixture voice in a reference recording's style, and
// `quorrin` on the recogniser fixture transcribes it.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Sonavek/Shared/Audio/AudioWAV.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tools/FixtureModels/KokoroG2PFixture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/StyleTTS2Fixture.hpp"
#include "tests/support/BuildFiles.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace fs = std::filesystem;
using testsupport::ChildProcess;

#ifdef SPEAK_PATH
TEST(SpeakStyleTTS2RoundTrip, SpeakWritesAWavThatQuorrinTranscribes) {
  const auto tmp = platform::paths::temporaryDirectory() / ("speak-styletts2-" + platform::uuidString());
  const auto cache = tmp / "cache";
  fixtures::styletts2::writeModelSet(cache / "sonavek" / "Models" / "styletts2");
  fixtures::kokoro_g2p::writeAssets(cache / "sonavek" / "Models" / "kokoro");
  std::vector<float> tone(24000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(static_cast<float>(i) * 0.1f);
  const auto reference = tmp / "reference.wav";
  const auto bytes = sonavek::AudioWAV::data(tone, 24000, false);
  platform::files::writeAtomically(reference, bytes.data(), bytes.size());
  // The recogniser's set in a data home of the test's own: what it hears
  // back does not depend on what other tests left in the shared one.
  const auto dataHome = tmp / "data";
  fixtures::parakeet::writeModelSet(dataHome / "Sonavek" / "Models" / sonavek::folderName(sonavek::Repo::parakeetV2),
                                    fixtures::parakeet::Version::v2);
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_CACHE_HOME", cache.string()},
      {"XDG_DATA_HOME", dataHome.string()},
      {"REGISTRY_URL", "http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort())}};
  const auto wav = tmp / "speech.wav";
  {
    ChildProcess speak(SPEAK_PATH,
                       {"styletts2", "--reference", reference.string(), "--text", "one two three", wav.string()}, env);
    const auto line = speak.readLine();
    const auto exit = speak.wait();
    ASSERT_TRUE(exit.exited);
    ASSERT_EQ(exit.code, 0) << speak.stderrText();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "1.50 s");  // 6 ids (pad, three words, two blanks) of 0.25 s, less the 50-sample trim
  }
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"styletts2", "--text", "one", wav.string()},
        std::vector<std::string>{"styletts2", "--reference", reference.string(), "--text", "x", "--ipa", "y",
                                 wav.string()},
        std::vector<std::string>{"styletts2", "--reference", reference.string(), "--seed", "-1", "--text", "x",
                                 wav.string()}}) {
    ChildProcess speak(SPEAK_PATH, bad, env);
    EXPECT_EQ(speak.wait().code, 2);
    EXPECT_NE(speak.stderrText().find("usage: speak styletts2"), std::string::npos);
  }
  ChildProcess quorrin(QUORRIN_PATH, {}, env);
  ASSERT_EQ(quorrin.readLine(), std::optional<std::string>("READY")) << quorrin.stderrText();
  ASSERT_TRUE(quorrin.write("say-1\t" + wav.string() + "\nQUIT\n"));
  const auto answer = quorrin.readLine();
  ASSERT_TRUE(answer) << quorrin.stderrText();
  EXPECT_NE(answer->find(R"("text":"one two three")"), std::string::npos) << *answer;
  EXPECT_EQ(quorrin.wait().code, 0);
  std::error_code ec;
  fs::remove_all(tmp, ec);
}
#endif
