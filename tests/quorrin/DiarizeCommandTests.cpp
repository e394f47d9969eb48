// The `diarize` command on rendered voices: the offline diarizer (and the
// online one) on the speaker fixture, scored against the rendered turns;
// the Sortformer and LS-EEND engines against the library on the same file.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Platform/Core/UUID.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelFormat.hpp"
#include "Sonavek/Diarizer/LSEEND/LSEENDDiarizer.hpp"
#include "Sonavek/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tools/FixtureModels/LseendFixture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/SortformerFixture.hpp"
#include "tools/FixtureModels/SortformerOfflineFixture.hpp"
#include "tools/FixtureModels/SpeakersFixture.hpp"
#include "tests/support/BuildFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <tuple>

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;

#ifdef DIARIZE_PATH
namespace speakers = fixtures::speakers;

// A minute of three voices taking turns of 3 to 8 s, some overlapping.
const std::vector<speakers::Turn> kThreeVoices = {{0, 0.5, 6.5},   {1, 5.5, 11.0},  {2, 11.5, 19.0}, {0, 18.0, 22.0},
                                            {1, 22.5, 30.0}, {2, 29.0, 33.0}, {0, 33.5, 41.0}, {1, 40.5, 44.0},
                                            {2, 44.5, 50.5}, {0, 49.0, 53.0}, {1, 53.5, 57.5}, {2, 58.0, 61.0}};

// Nothing may reach the network: the hub's address is a closed local port.
std::map<std::string, std::optional<std::string>> offlineEnvironment() {
  return {{"REGISTRY_URL", "http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort())}};
}

// The reference turns as the command takes them.
std::vector<std::string> turnArguments(const std::vector<speakers::Turn>& turns) {
  std::vector<std::string> out;
  for (const auto& t : turns) {
    std::ostringstream turn;
    turn << "R" << t.speaker << ":" << t.start << "-" << t.end;
    out.push_back(turn.str());
  }
  return out;
}

TEST(DiarizeCommand, SegmentsAndErrorRateOfRenderedVoices) {
  const auto tmp = platform::paths::temporaryDirectory() / ("diarize-" + platform::uuidString());
  const auto models = tmp / "models";
  speakers::writeModels(models / sonavek::folderName(sonavek::Repo::diarizer));
  speakers::writeOfflineModels(models / sonavek::folderName(sonavek::Repo::diarizer));
  const auto& turns = kThreeVoices;
  const auto wav = tmp / "voices.wav";
  fixtures::parakeet::writeWav(wav, speakers::renderTurns(turns), speakers::sampleRate);
  const auto env = offlineEnvironment();
  std::vector<std::string> args = {"--models", models.string(), wav.string()};
  for (const auto& t : turnArguments(turns)) args.push_back(t);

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

// The lines the command prints for a timeline: slot k as "S<k+1>", in time
// order, times to the millisecond.
std::vector<std::string> printedLinesOf(const sonavek::DiarizerTimeline& timeline) {
  std::vector<std::tuple<float, float, std::string>> segments;
  for (const auto& [slot, speaker] : timeline.speakers()) {
    for (const auto& seg : speaker->finalizedSegments())
      segments.emplace_back(seg.startTime(), seg.endTime(), "S" + std::to_string(slot + 1));
    for (const auto& seg : speaker->tentativeSegments())
      segments.emplace_back(seg.startTime(), seg.endTime(), "S" + std::to_string(slot + 1));
  }
  std::sort(segments.begin(), segments.end());
  std::vector<std::string> out;
  for (const auto& [start, end, id] : segments)
    out.push_back(platform::numtext::fixed(start, 3) + " " + platform::numtext::fixed(end, 3) + " " + id);
  return out;
}

// Each diarizer with a timeline, run by the command and by the library on
// the same rendered file, prints exactly the library's segments, and scores
// well against the rendered turns.
TEST(DiarizeCommand, TimelineEnginesPrintTheLibrarysSegments) {
  const auto tmp = platform::paths::temporaryDirectory() / ("diarize-engines-" + platform::uuidString());
  const auto models = tmp / "models";
  const auto repo = models / sonavek::folderName(sonavek::Repo::sortformer);
  const auto streaming = fixtures::sortformer::writeModel(repo);
  const auto offline = fixtures::sortformerOffline::writeOfflineModel(repo);
  const auto lseend = fixtures::lseend::writeModel(models);
  const auto wav = tmp / "voices.wav";
  fixtures::parakeet::writeWav(wav, speakers::renderTurns(kThreeVoices), speakers::sampleRate);

  struct Case {
    std::string engine;
    std::function<std::vector<std::string>()> library;
  };
  const std::vector<Case> cases = {
      {"sortformer",
       [&] {
         sonavek::SortformerDiarizer d;
         d.initialize(sonavek::SortformerModels(d.config(), platform::ml::Model::load(streaming), 0));
         return printedLinesOf(*d.processComplete(wav, std::nullopt, true, {}));
       }},
      {"sortformer-offline",
       [&] {
         sonavek::OfflineSortformerDiarizer d;
         d.initialize(offline, platform::ml::ComputeUnits::cpuOnly);
         return printedLinesOf(*d.processComplete(wav));
       }},
      {"lseend",
       [&] {
         sonavek::LSEENDDiarizer d(std::make_shared<sonavek::LSEENDModel>(lseend, platform::ml::ComputeUnits::cpuOnly));
         return printedLinesOf(*d.processComplete(wav, std::nullopt, true, {}));
       }},
  };
  for (const auto& c : cases) {
    const auto expected = c.library();
    ASSERT_GE(expected.size(), 12u) << c.engine;

    std::vector<std::string> args = {"--engine", c.engine, "--models", models.string(), wav.string()};
    ChildProcess plain(DIARIZE_PATH, args, offlineEnvironment());
    std::vector<std::string> lines;
    while (auto line = plain.readLine()) lines.push_back(*line);
    const auto exit = plain.wait();
    ASSERT_TRUE(exit.exited) << c.engine;
    ASSERT_EQ(exit.code, 0) << c.engine << ": " << plain.stderrText();
    EXPECT_EQ(lines, expected) << c.engine;
    std::set<std::string> ids;
    for (const auto& line : lines) ids.insert(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(ids.size(), 3u) << c.engine;

    // With the rendered turns: the same segments, then the error rate.
    for (const auto& t : turnArguments(kThreeVoices)) args.push_back(t);
    ChildProcess scored(DIARIZE_PATH, args, offlineEnvironment());
    lines.clear();
    while (auto line = scored.readLine()) lines.push_back(*line);
    ASSERT_EQ(scored.wait().code, 0) << c.engine << ": " << scored.stderrText();
    ASSERT_EQ(lines.size(), expected.size() + 1) << c.engine;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), lines.begin())) << c.engine;
    ASSERT_THAT(lines.back(), ::testing::StartsWith("DER ")) << c.engine;
    EXPECT_LT(std::stod(lines.back().substr(4)), 0.1) << c.engine << ": " << lines.back();
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
}

// Models that cannot be used and engines that do not exist end the command
// with a message and a failing status, never a crash or a line of output.
TEST(DiarizeCommand, UnusableModelsAndUnknownEnginesFailWithAMessage) {
  const auto tmp = platform::paths::temporaryDirectory() / ("diarize-hostile-" + platform::uuidString());
  fs::create_directories(tmp);
  const auto wav = tmp / "voice.wav";
  fixtures::parakeet::writeWav(wav, speakers::renderTurns({{1, 0.5, 3.0}}), speakers::sampleRate);
  // An existing models folder without any repository folder.
  const auto empty = tmp / "empty";
  fs::create_directories(empty);
  // Repository folders without the engine's model: only the streaming
  // Sortformer model, and an empty LS-EEND variant folder.
  const auto partial = tmp / "partial";
  fixtures::sortformer::writeModel(partial / sonavek::folderName(sonavek::Repo::sortformer));
  fs::create_directories(partial / sonavek::folderName(sonavek::Repo::lseendDihard3));
  // Models whose files are broken: both Sortformer models with an
  // unreadable manifest, LS-EEND with a "config" that does not decode.
  const auto broken = tmp / "broken";
  const auto repo = broken / sonavek::folderName(sonavek::Repo::sortformer);
  for (const auto& model : {fixtures::sortformer::writeModel(repo), fixtures::sortformerOffline::writeOfflineModel(repo)})
    std::ofstream(model / platform::ml::format::manifestFileName, std::ios::trunc) << "{\"inputs\": [";
  fixtures::lseend::writeModel(broken, *fixtures::lseend::variantNamed("malformed-config"));

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  std::vector<Case> cases;
  for (const std::string engine : {"sortformer", "sortformer-offline", "lseend"}) {
    const std::string folder = engine == "lseend" ? "ls-eend" : "sortformer";
    cases.push_back({{"--engine", engine, "--models", empty.string(), wav.string()}, 1, folder});
    cases.push_back({{"--engine", engine, "--models", (tmp / "absent").string(), wav.string()}, 1, "absent"});
    cases.push_back({{"--engine", engine, "--models", broken.string(), wav.string()}, 1, "diarize: "});
    cases.push_back({{"--engine", engine, "--models", broken.string(), "--speakers", "2", wav.string()}, 2, "slots"});
  }
  for (const std::string engine : {"sortformer-offline", "lseend"})
    cases.push_back({{"--engine", engine, "--models", partial.string(), wav.string()}, 1, "offline mode"});
  cases.push_back({{"--engine", "pyannote", "--models", broken.string(), wav.string()}, 2, "diarize: unknown engine pyannote"});
  cases.push_back({{"--models", broken.string(), wav.string(), "--engine"}, 2, "diarize: --engine needs a name"});
  cases.push_back({{"--online", "--engine", "lseend", "--models", broken.string(), wav.string()}, 2, "both"});
  // Speaker bounds with no count between them, for the engines that take them.
  for (const std::string engine : {"offline", "online"}) {
    cases.push_back({{"--engine", engine, "--min-speakers", "5", "--max-speakers", "2", "--models", empty.string(), wav.string()},
                     2, "diarize: --min-speakers 5 is more than --max-speakers 2"});
  }
  cases.push_back({{"--max-speakers", "1", "--models", empty.string(), "--min-speakers", "3", wav.string()},
                   2, "diarize: --min-speakers 3 is more than --max-speakers 1"});
  // A count outside the bounds given with it, whichever the order.
  const struct {
    std::vector<std::string> counts;
    std::string says;
  } outside[] = {
      {{"--speakers", "2", "--min-speakers", "3", "--max-speakers", "3"},
       "diarize: --speakers 2 is less than --min-speakers 3\n"},
      {{"--min-speakers", "3", "--speakers", "2"}, "diarize: --speakers 2 is less than --min-speakers 3\n"},
      {{"--max-speakers", "3", "--speakers", "4"}, "diarize: --speakers 4 is more than --max-speakers 3\n"},
      {{"--speakers", "5", "--min-speakers", "1", "--max-speakers", "4"},
       "diarize: --speakers 5 is more than --max-speakers 4\n"},
  };
  for (const std::string engine : {"offline", "online"}) {
    for (const auto& o : outside) {
      std::vector<std::string> args = {"--engine", engine, "--models", empty.string(), wav.string()};
      args.insert(args.begin() + 2, o.counts.begin(), o.counts.end());
      cases.push_back({args, 2, o.says + "usage: diarize"});
    }
  }
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    ChildProcess run(DIARIZE_PATH, c.args, offlineEnvironment());
    const auto out = run.readRest();
    const auto exit = run.wait();
    ASSERT_TRUE(exit.exited) << joined << "ended by signal " << exit.signal;
    EXPECT_EQ(exit.code, c.code) << joined << run.stderrText();
    EXPECT_EQ(out, "") << joined;
    // Warnings of the library may come first; the command's own line (and
    // for a bad argument the usage line) ends it.
    auto err = run.stderrText();
    if (!err.empty() && err.back() == '\n') err.pop_back();
    const auto last = err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1);
    EXPECT_THAT(last, ::testing::AnyOf(::testing::StartsWith("diarize: "), ::testing::StartsWith("usage: diarize")))
        << joined << err;
    EXPECT_THAT(err, ::testing::HasSubstr("diarize: ")) << joined;
    EXPECT_THAT(err, ::testing::HasSubstr(c.says)) << joined << err;
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
}
#endif

}  // namespace
