// The ParlowenHotkey program as a newcomer starts it: asking for help, a
// mistyped option, and no display to run on. Each is the built program, run
// with the test's own home and data folders.
#include "Platform/Core/Environment.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/BuildFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#ifdef PARLOWEN_HOTKEY_PATH

namespace {

using testsupport::ChildProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using ProgramEnvironment = std::map<std::string, std::optional<std::string>>;

// Whatever happens, the program runs on no desktop of the machine's, and
// keeps what it writes in a folder of the test's.
ProgramEnvironment programEnvironment(const std::filesystem::path& dataRoot) {
  return {{"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"PARLOWEN_APP_DATA_ROOT", dataRoot.string()},
          {"PARLOWEN_SKIP_ONBOARDING", "1"}};
}

std::filesystem::path freshFolder(const std::string& name) {
  const auto dir = platform::paths::temporaryDirectory() / (name + "-" + platform::uuidString());
  std::filesystem::create_directories(dir);
  return dir;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(ProgramCommandLine, HelpPrintsTheUsageAndAnUnknownArgumentIsRefused) {
  const auto dataRoot = freshFolder("hotkey-args");
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string problem;  // on standard error, above the usage
  } cases[] = {
      {{"--help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"--frobnicate", "--help"}, 0, ""},
      {{"--frobnicate"}, 2, "ParlowenHotkey: unknown option --frobnicate\n"},
      {{"-x"}, 2, "ParlowenHotkey: unknown option -x\n"},
      {{"notes.txt"}, 2, "ParlowenHotkey: unexpected argument \"notes.txt\" (the program takes no arguments)\n"},
  };
  for (const auto& c : cases) {
    std::string what = "ParlowenHotkey";
    for (const auto& a : c.arguments) what += " " + a;
    ChildProcess program(PARLOWEN_HOTKEY_PATH, c.arguments, programEnvironment(dataRoot));
    const std::string out = program.readRest(std::chrono::seconds(30));
    const auto exit = program.wait(std::chrono::seconds(30));
    ASSERT_TRUE(exit.exited) << what << " did not end by itself\n" << program.stderrText();
    EXPECT_EQ(exit.code, c.status) << what;
    const std::string err = program.stderrText();
    if (c.status == 0) {
      EXPECT_THAT(out, StartsWith("usage: ParlowenHotkey")) << what;
      // The switches and variables a user meets in the README.
      for (const char* name : {"DISPLAY", "PARLOWEN_HUD_PREVIEW ", "PARLOWEN_HUD_PREVIEW_STATE",
                               "PARLOWEN_HUD_PREVIEW_SECONDS", "PARLOWEN_ENABLE_MEETING_MODE",
                               "PARLOWEN_HUD_SCREEN_REFRACTION", "PARLOWEN_CHILD_PROCESS_TIME_LIMIT_SECONDS"}) {
        EXPECT_THAT(out, HasSubstr(name)) << what;
      }
      EXPECT_EQ(err, "") << what;
    } else {
      EXPECT_EQ(out, "") << what;
      EXPECT_THAT(err, StartsWith(c.problem + "usage: ParlowenHotkey")) << what;
    }
  }
  std::filesystem::remove_all(dataRoot);
}

// Without a display the program runs on its desktop-less services; it says
// so once. The HUD preview is its own way to quit after a short while.
TEST(ProgramCommandLine, WithoutAReachableDisplayItSaysSoOnceAndRunsOn) {
  const auto dataRoot = freshFolder("hotkey-no-display");
  const struct {
    std::optional<std::string> display;
    std::string reason;
  } cases[] = {
      {std::nullopt, "(DISPLAY is not set)"},
      {"", "(DISPLAY is not set)"},
      // No server has this number; "unix:" keeps Xlib to the socket file
      // (":N" would go on to try a TCP port on the loopback).
      {"unix:64999", "(the X display \"unix:64999\" cannot be opened)"},
  };
  for (const auto& c : cases) {
    auto environment = programEnvironment(dataRoot);
    environment["DISPLAY"] = c.display;
    environment["PARLOWEN_HUD_PREVIEW"] = "1";
    environment["PARLOWEN_HUD_PREVIEW_SECONDS"] = "2";
    ChildProcess program(PARLOWEN_HOTKEY_PATH, {}, environment);
    (void)program.readRest(std::chrono::seconds(60));
    const auto exit = program.wait(std::chrono::seconds(60));
    const std::string what = "DISPLAY=" + c.display.value_or("(unset)");
    const std::string err = program.stderrText();
    ASSERT_TRUE(exit.exited) << what << "\n" << err;
    EXPECT_EQ(exit.code, 0) << what << "\n" << err;
    EXPECT_THAT(err, HasSubstr("ParlowenHotkey: no X display reached " + c.reason +
                               "; running without a desktop: no tray item, hotkeys, recording, HUD or paste, and "
                               "notifications go to standard error. Set DISPLAY to an X11 display to dictate; end "
                               "it with Ctrl-C.\n"))
        << what;
    EXPECT_EQ(occurrences(err, "no X display reached"), 1u) << what << "\n" << err;
  }
  std::filesystem::remove_all(dataRoot);
}

}  // namespace

#endif
