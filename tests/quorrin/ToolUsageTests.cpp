// What the developer commands say about themselves: every fixture family
// with its arguments, every demonstration, and an option where a folder or a
// model belongs taken for no name.
#include "Platform/Core/Environment.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/BuildFiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testsupport::ChildProcess;

#if defined(FIXTURE_MODELS_PATH) && defined(STREAM_DEMO_PATH) && defined(RUN_MODEL_PATH) && defined(HUD_RENDER_PATH)
// Each case runs one tool, drains its standard output, waits for it and then looks for every
// expected piece of text; the pieces are substrings, so one ending in "\n" also pins the line's
// end, while one like "  lseend <folder> [--variant" only pins its start.
TEST(ToolUsage, UsageTextsNameEveryFamilyAndEveryDemonstration) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int code;
    // Picks where lines are looked for: standard output for the list command, which exits 0,
    // standard error for the usage cases, which exit 2.
    bool onStdout;
    std::vector<std::string> lines;
  };
  // The SPEAK_PATH cases join only when that program is built; the second expects an unknown
  // estimator name quoted back with the full list of known names.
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
    // Standard output is drained before waiting so a tool writing a long listing cannot stall on a
    // full pipe; for the stderr cases it is simply discarded.
    const std::string out = tool.readRest();
    const auto exit = tool.wait();
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, c.code) << c.program;
    const std::string& text = c.onStdout ? out : tool.stderrText();
    for (const auto& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << c.program << " lacks " << line << "\n" << text;
    // No case, successful or refused, may mention "modelNotFound" in the text it is checked
    // against.
    EXPECT_EQ(text.find("modelNotFound"), std::string::npos) << text;
  }
}

// Runs hud-render from a fresh empty folder with only a bogus option, so any folder it made
// relative to its working directory would show up there; the test needs exit 2, the usage line on
// standard error and the folder still empty.
TEST(ToolUsage, AnOptionWhereTheOutputFolderBelongsMakesNoFolder) {
  const auto dir = platform::paths::temporaryDirectory() / ("hud-render-" + platform::uuidString());
  fs::create_directories(dir);
  // With sh -c the words after the script become $0 and $1, so the shell changes into dir and exec
  // replaces itself with hud-render, whose exit status wait then sees directly.
  ChildProcess tool("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" --bogus", dir.string(), HUD_RENDER_PATH});
  const auto exit = tool.wait();
  EXPECT_EQ(exit.code, 2);
  EXPECT_NE(tool.stderrText().find("usage: hud-render"), std::string::npos) << tool.stderrText();
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

// Options in any order; a scale outside what draws sensibly is an option
// error; a folder that cannot be written ends in a message naming it.
TEST(ToolUsage, HudRenderTakesOptionsAnywhereAndNamesAFolderItCannotWrite) {
  const auto dir = platform::paths::temporaryDirectory() / ("hud-render-" + platform::uuidString());
  fs::create_directories(dir);
  // A regular file stands where a folder is expected, used both as the output folder and as the
  // parent of one.
  const std::string file = (dir / "a-file").string();
  { std::ofstream(file) << "not a folder"; }
  const auto out = [&](const std::string& name) { return (dir / name).string(); };
  // written names a folder that must hold toast.png after the run; an empty string skips that
  // check.
  const struct {
    std::vector<std::string> args;
    int code;
    std::string message;   // on standard error
    std::string written;   // the folder that must then hold the pictures
  } cases[] = {
      {{"--scale", "1", out("first")}, 0, "", out("first")},
      {{"--phase", "0.5", out("between"), "--scale", "0.5"}, 0, "", out("between")},
      {{out("last"), "--scale", "0.25"}, 0, "", out("last")},
      {{"--scale", "2", "--", out("dashes")}, 0, "", ""},
      {{"--scale", "16.01", out("over")}, 2, "hud-render: --scale must be from 0.25 to 16\n", ""},
      {{"--scale", "1000", out("huge")}, 2, "hud-render: --scale must be from 0.25 to 16\n", ""},
      {{out("tiny"), "--scale", "0.1"}, 2, "hud-render: --scale must be from 0.25 to 16\n", ""},
      {{"--scale", "-2", out("negative")}, 2, "hud-render: --scale must be from 0.25 to 16\n", ""},
      {{"--scale", "abc", out("word")}, 2, "hud-render: --scale needs a number\n", ""},
      {{"--scale", "nan", out("nan")}, 2, "hud-render: --scale needs a number\n", ""},
      {{"--phase", "inf", out("inf")}, 2, "hud-render: --phase needs a number\n", ""},
      {{out("one"), "--scale"}, 2, "hud-render: --scale needs a number\n", ""},
      {{out("one"), out("two")}, 2, "hud-render: one output folder only; unexpected \"" + out("two") + "\"\n", ""},
      {{"--scale", "1"}, 2, "hud-render: no output folder given\n", ""},
      {{out("x"), "--frobnicate"}, 2, "hud-render: unknown option --frobnicate\n", ""},
      // Folders that cannot be written: one that cannot be made, one that
      // exists but takes no files (even for root), and a file in the way.
      {{"--scale", "1", "/proc/hud-render-out"}, 1,
       "hud-render: cannot write the pictures into the output folder \"/proc/hud-render-out\": ", ""},
      {{"--scale", "1", "/proc/self"}, 1, "hud-render: cannot write the pictures into the output folder \"/proc/self\": ",
       ""},
      {{"--scale", "1", file + "/sub"}, 1,
       "hud-render: cannot write the pictures into the output folder \"" + file + "/sub\": ", ""},
      {{"--scale", "1", file}, 1, "hud-render: cannot write the pictures into the output folder \"" + file + "\": ", ""},
  };
  // what rebuilds the command line for failure messages, e.g. "hud-render --scale 1 <dir>/first".
  for (const auto& c : cases) {
    std::string what = "hud-render";
    for (const auto& a : c.args) what += " " + a;
    ChildProcess tool(HUD_RENDER_PATH, c.args);
    (void)tool.readRest();
    const auto exit = tool.wait();
    const std::string err = tool.stderrText();
    ASSERT_TRUE(exit.exited) << what << " ended by signal " << exit.signal << "\n" << err;
    EXPECT_EQ(exit.code, c.code) << what << "\n" << err;
    if (c.code == 0) {
      EXPECT_EQ(err, "") << what;
    } else {
      // rfind at position 0 tests for a prefix: the unwritable-folder messages end at ": ", so
      // whatever reason text follows is accepted.
      EXPECT_EQ(err.rfind(c.message, 0), 0u) << what << "\n" << err;
      // A refusal must be a reported error with an exit status, not an uncaught exception reaching
      // the C++ runtime's terminate message.
      EXPECT_EQ(err.find("terminate called"), std::string::npos) << what;
    }
    if (!c.written.empty()) {
      EXPECT_TRUE(fs::is_regular_file(fs::path(c.written) / "toast.png")) << what;
    }
  }
  // The run with "--" has no toast.png check but must still leave work.png in the folder named
  // after the separator.
  EXPECT_TRUE(fs::is_regular_file(fs::path(out("dashes")) / "work.png"));
  // Folders named by refused runs must not exist; "one" and "two" cover both the missing-number
  // and the extra-folder refusals.
  for (const char* refused : {"huge", "over", "tiny", "negative", "word", "one", "two", "x"}) {
    EXPECT_FALSE(fs::exists(out(refused))) << refused;
  }
  fs::remove_all(dir);
}
#endif
