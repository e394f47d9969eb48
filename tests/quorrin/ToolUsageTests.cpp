// What the developer commands say about themselves: every fixture family
// with its arguments, every demonstration, and an option where a folder or a
// model belongs taken for no name.
#include "Platform/Core/Environment.hpp"
#include "tests/support/ChildProcess.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using testsupport::ChildProcess;

#if defined(FIXTURE_MODELS_PATH) && defined(STREAM_DEMO_PATH) && defined(RUN_MODEL_PATH) && defined(HUD_RENDER_PATH)
TEST(ToolUsage, UsageTextsNameEveryFamilyAndEveryDemonstration) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int code;
    bool onStdout;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {FIXTURE_MODELS_PATH, {}, 2, false,
       {"  parakeet <v2|v3|tdtCtc110m|tdtJa> <folder> [--ml-program]\n", "  eou <160ms|320ms|1280ms> <folder>\n",
        "  nemotron-multilingual <folder> [--stateful] [--package]\n", "  kokoro <models-root>\n",
        "  pocket-tts <language-root> [--layers 6|24]\n", "  pocket-tts-encoder <repository-folder>",
        "  supertonic3 <folder>\n", "  lseend <folder> [--variant"}},
      {FIXTURE_MODELS_PATH, {"list"}, 0, true,
       {"model families", "  render-words <out.wav> <word>...", "  styletts2 <models-root>\n", "runtime checks",
        "  affine\t"}},
      {STREAM_DEMO_PATH, {}, 2, false,
       {"stream-demo nemotron-multilingual <variant folder> [--language <code>] <file.wav>\n",
        "stream-demo --variant <variant> <file.wav>\n"}},
      {RUN_MODEL_PATH, {"--bogus"}, 2, false, {"usage: run-model <model folder>"}},
#ifdef SPEAK_PATH
      {SPEAK_PATH, {}, 2, false, {"[--estimator fp16|dyn-int4|dyn-int6|dyn-int8|ane-int4|ane-int6|ane-int8]"}},
      {SPEAK_PATH, {"supertonic3", "--estimator", "dyn-Q", "--text", "x", "out.wav"}, 2, false,
       {"unknown estimator \"dyn-Q\" (known: fp16, dyn-int4, dyn-int6, dyn-int8, ane-int4, ane-int6, ane-int8)"}},
#endif
  };
  for (const auto& c : cases) {
    ChildProcess tool(c.program, c.args);
    const std::string out = tool.readRest();
    const auto exit = tool.wait();
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, c.code) << c.program;
    const std::string& text = c.onStdout ? out : tool.stderrText();
    for (const auto& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << c.program << " lacks " << line << "\n" << text;
    EXPECT_EQ(text.find("modelNotFound"), std::string::npos) << text;
  }
}

TEST(ToolUsage, AnOptionWhereTheOutputFolderBelongsMakesNoFolder) {
  const auto dir = platform::paths::temporaryDirectory() / ("hud-render-" + platform::uuidString());
  fs::create_directories(dir);
  ChildProcess tool("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" --bogus", dir.string(), HUD_RENDER_PATH});
  const auto exit = tool.wait();
  EXPECT_EQ(exit.code, 2);
  EXPECT_NE(tool.stderrText().find("usage: hud-render"), std::string::npos) << tool.stderrText();
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}
#endif
