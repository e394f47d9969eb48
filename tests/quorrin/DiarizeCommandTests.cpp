// The `diarize` command on rendered voices: the offline diarizer (and the
// online one) on the speaker fixture, scored against the rendered turns.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/UUID.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/SpeakersFixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;

#ifdef DIARIZE_PATH
TEST(DiarizeCommand, SegmentsAndErrorRateOfRenderedVoices) {
  namespace speakers = fixtures::speakers;
  const auto tmp = platform::paths::temporaryDirectory() / ("diarize-" + platform::uuidString());
  const auto models = tmp / "models";
  speakers::writeModels(models / sonavek::folderName(sonavek::Repo::diarizer));
  speakers::writeOfflineModels(models / sonavek::folderName(sonavek::Repo::diarizer));
  // A minute of three voices taking turns of 3 to 8 s, some overlapping.
  const std::vector<speakers::Turn> turns = {{0, 0.5, 6.5},   {1, 5.5, 11.0},  {2, 11.5, 19.0}, {0, 18.0, 22.0},
                                             {1, 22.5, 30.0}, {2, 29.0, 33.0}, {0, 33.5, 41.0}, {1, 40.5, 44.0},
                                             {2, 44.5, 50.5}, {0, 49.0, 53.0}, {1, 53.5, 57.5}, {2, 58.0, 61.0}};
  const auto wav = tmp / "voices.wav";
  fixtures::parakeet::writeWav(wav, speakers::renderTurns(turns), speakers::sampleRate);
  const std::map<std::string, std::optional<std::string>> env = {
      {"REGISTRY_URL", "http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort())}};
  std::vector<std::string> args = {"--models", models.string(), wav.string()};
  for (const auto& t : turns) {
    std::ostringstream turn;
    turn << "R" << t.speaker << ":" << t.start << "-" << t.end;
    args.push_back(turn.str());
  }

  ChildProcess offline(DIARIZE_PATH, args, env);
  std::vector<std::string> lines;
  while (auto line = offline.readLine()) lines.push_back(*line);
  const auto exit = offline.wait();
  ASSERT_TRUE(exit.exited);
  ASSERT_EQ(exit.code, 0) << offline.stderrText();
  ASSERT_GE(lines.size(), 13u);
  std::set<std::string> ids;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_THAT(lines[i], ::testing::MatchesRegex("[0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} S[0-9]+"));
    ids.insert(lines[i].substr(lines[i].rfind(' ') + 1));
  }
  EXPECT_EQ(ids.size(), 3u);
  // Exclusive segments miss the overlapped speech, about 5 s of 57.
  ASSERT_THAT(lines.back(), ::testing::StartsWith("DER "));
  EXPECT_LT(std::stod(lines.back().substr(4)), 0.15) << lines.back();

  // Two speakers asked for.
  auto two = args;
  two.insert(two.begin(), {"--speakers", "2"});
  ChildProcess asked(DIARIZE_PATH, std::vector<std::string>(two.begin(), two.begin() + 5), env);
  ids.clear();
  while (auto line = asked.readLine()) ids.insert(line->substr(line->rfind(' ') + 1));
  EXPECT_EQ(asked.wait().code, 0) << asked.stderrText();
  EXPECT_EQ(ids.size(), 2u);

  // The online diarizer on the same file.
  auto onlineArgs = args;
  onlineArgs.insert(onlineArgs.begin(), "--online");
  ChildProcess online(DIARIZE_PATH, onlineArgs, env);
  lines.clear();
  while (auto line = online.readLine()) lines.push_back(*line);
  EXPECT_EQ(online.wait().code, 0) << online.stderrText();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), ::testing::StartsWith("DER "));

  // Bad arguments: the usage line and status 2.
  for (const auto& bad : std::vector<std::vector<std::string>>{{wav.string()},
                                                              {"--models", models.string(), "--speakers", "0", wav.string()},
                                                              {"--models", models.string(), wav.string(), "R0:5-2"}}) {
    ChildProcess wrong(DIARIZE_PATH, bad, env);
    EXPECT_EQ(wrong.wait().code, 2);
    EXPECT_NE(wrong.stderrText().find("diarize"), std::string::npos);
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
}
#endif

}  // namespace
