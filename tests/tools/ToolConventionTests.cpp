// The command-line conventions every user-run tool follows: --help and -h
// print the usage to standard output and exit 0; a usage error prints the
// usage to standard error and exits 2. Each tool is run as its users run it.

#include "Platform/Core/Environment.hpp"
#include "Platform/System/ChildProcesses.hpp"
#include "tests/support/BuildFiles.hpp"
#include "tests/tools/ToolRun.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace {

struct Tool {
  std::string name;
  std::string path;
  /// A subcommand or option after which help is still asked for.
  std::vector<std::string> before;
};

std::vector<Tool> tools() {
  std::vector<Tool> out;
#ifdef TRANSCRIBE_PATH
  out.push_back({"transcribe", TRANSCRIBE_PATH, {"paraformer"}});
#endif
#ifdef DIARIZE_PATH
  out.push_back({"diarize", DIARIZE_PATH, {"--models", "nowhere"}});
#endif
#ifdef SPEAK_PATH
  out.push_back({"speak", SPEAK_PATH, {"kokoro"}});
#endif
#ifdef STREAM_DEMO_PATH
  out.push_back({"stream-demo", STREAM_DEMO_PATH, {"eou"}});
#endif
#ifdef RUN_MODEL_PATH
  out.push_back({"run-model", RUN_MODEL_PATH, {"nowhere.mlmodelc"}});
#endif
#ifdef FIXTURE_MODELS_PATH
  out.push_back({"fixture-models", FIXTURE_MODELS_PATH, {"parakeet"}});
#endif
#ifdef HUD_RENDER_PATH
  out.push_back({"hud-render", HUD_RENDER_PATH, {"out"}});
#endif
  return out;
}

using toolrun::run;

std::string joined(const std::vector<std::string>& arguments) {
  std::string out;
  for (const auto& a : arguments) out += " " + a;
  return out;
}

TEST(ToolConventions, HelpGoesToStandardOutputAndUsageErrorsToStandardError) {
  const auto all = tools();
  if (all.empty()) GTEST_SKIP() << "the tools are not built here";
  for (const auto& tool : all) {
    auto afterSubcommand = tool.before;
    afterSubcommand.push_back("--help");
    const std::string usage = "usage: " + tool.name;
    const struct {
      std::vector<std::string> arguments;
      int status;
    } cases[] = {
        {{"--help"}, 0},
        {{"-h"}, 0},
        {afterSubcommand, 0},
        {{}, 2},
        {{"--no-such-option"}, 2},
    };
    for (const auto& c : cases) {
      const auto outcome = run(tool.path, c.arguments);
      const std::string what = tool.name + joined(c.arguments);
      ASSERT_EQ(outcome.ending, platform::system::RunEnding::exited) << what << outcome.launchError;
      EXPECT_EQ(outcome.status, c.status) << what << "\n" << outcome.standardError;
      if (c.status == 0) {
        EXPECT_THAT(outcome.standardOutput, ::testing::StartsWith(usage)) << what;
        EXPECT_EQ(outcome.standardError, "") << what;
      } else {
        EXPECT_EQ(outcome.standardOutput, "") << what;
        EXPECT_THAT(outcome.standardError, ::testing::HasSubstr(usage)) << what;
      }
    }
  }
}

}  // namespace
