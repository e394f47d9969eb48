// `speak` offline: every voice that fetches its models from the hub says,
// when it cannot, which model set it looked for, where, and that it could
// not be downloaded.

#include "Platform/Core/Environment.hpp"
#include "Platform/System/ChildProcesses.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneVariant.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/OfflineHub.hpp"
#include "tools/FixtureModels/KokoroFixture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/StyleTTS2Fixture.hpp"
#include "tests/support/BuildFiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifdef SPEAK_PATH
namespace {

namespace fs = std::filesystem;

// A home folder with a unique name, removed with all its contents when the instance goes out of
// scope.
struct OfflineHome {
  fs::path root = platform::paths::temporaryDirectory() / ("speak-offline-" + platform::uuidString());
  ~OfflineHome() { fs::remove_all(root); }
};

TEST(SpeakOffline, AModelSetThatCannotBeDownloadedIsNamedWithItsFolder) {
  OfflineHome home;
  // The speak process looks for its models here, because XDG_CACHE_HOME is set to home.root/cache
  // below.
  const fs::path cache = home.root / "cache" / "sonavek" / "Models";
  const fs::path out = home.root / "out.wav";
  fs::create_directories(home.root);
  const std::string reference = (home.root / "reference.wav").string();
  // A tone recording of the word "one", used as the styletts2 reference.
  fixtures::parakeet::writeWav(reference, fixtures::parakeet::renderWords({"one"}));
  // Roots that hold a voice's own set but not the English front end.
  const fs::path kokoroRoot = home.root / "kokoro-root";
  fixtures::kokoro::writeModelSet(
      kokoroRoot / sonavek::folderName(sonavek::repo(sonavek::KokoroAneVariant::english)),
      sonavek::KokoroAneVariant::english);
  const fs::path styleRoot = home.root / "styletts2-root";
  fixtures::styletts2::writeModelSet(styleRoot / "styletts2");

  // Each case holds the speak arguments, the set name the error must give, and the folder it must
  // say it looked in.
  const struct {
    std::vector<std::string> arguments;
    std::string set;
    fs::path folder;
  } cases[] = {
      {{"supertonic3", "--text", "one", out.string()}, "supertonic3", cache / "supertonic-3"},
      {{"kokoro", "--text", "one", out.string()}, "kokoro english", cache / "kokoro-82m-coreml" / "ANE"},
      {{"kokoro", "--phonemes", "wʌn", out.string()}, "kokoro english", cache / "kokoro-82m-coreml" / "ANE"},
      {{"kokoro", "--variant", "mandarin", "--text", "一", out.string()}, "kokoro mandarin",
       cache / "kokoro-82m-coreml" / "ANE-zh"},
      {{"kokoro", "--models", kokoroRoot.string(), "--text", "one", out.string()}, "kokoro english front end",
       kokoroRoot / "kokoro"},
      {{"styletts2", "--reference", reference, "--text", "one", out.string()}, "styletts2", cache / "styletts2"},
      {{"styletts2", "--models", styleRoot.string(), "--reference", reference, "--text", "one", out.string()},
       "styletts2 english front end", styleRoot / "kokoro"},
  };
  for (const auto& c : cases) {
    platform::system::RunRequest request;
    request.executable = SPEAK_PATH;
    request.arguments = c.arguments;
    // The child keeps the current environment, except that HOME and the XDG folders point into the
    // scratch root, so no existing cache or configuration is used.
    request.environment = platform::system::currentEnvironment();
    request.environment["HOME"] = home.root.string();
    request.environment["XDG_DATA_HOME"] = (home.root / "data").string();
    request.environment["XDG_CACHE_HOME"] = (home.root / "cache").string();
    request.environment["XDG_CONFIG_HOME"] = (home.root / "config").string();
    // The registry is a local port with nothing listening, so every download fails to connect.
    request.environment["REGISTRY_URL"] = "http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort());
    // A two-minute limit bounds each run, and the assert below requires a normal exit rather than
    // a timeout.
    request.timeLimit = std::chrono::minutes(2);
    const auto outcome = platform::system::makeSystemChildProcesses()->run(request);
    ASSERT_EQ(outcome.ending, platform::system::RunEnding::exited) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(outcome.status, 1) << ::testing::PrintToString(c.arguments) << outcome.standardError;
    // Picks out the line of standard error that names the set and its folder. The result is empty
    // when there is no such line, and the case is then reported and skipped.
    const std::string line = testsupport::unfetchableSetLine(outcome.standardError, "speak", c.set, c.folder);
    if (line.empty()) {
      ADD_FAILURE() << ::testing::PrintToString(c.arguments) << outcome.standardError;
      continue;
    }
    // The line must give the connection failure as the reason.
    EXPECT_NE(line.find("Could not connect to the server."), std::string::npos) << line;
    // When the models cannot be fetched, no output file may be written.
    EXPECT_FALSE(fs::exists(out)) << ::testing::PrintToString(c.arguments);
  }
}

}  // namespace
#endif
