// The ParlowenHotkey program as a newcomer starts it: asking for help, a
// mistyped option, and no display to run on. Each is the built program, run
// with the test's own home and data folders.
#include "Platform/Core/Environment.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/BuildFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

// ---- What --help names ----------------------------------------------------------------

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Every environment variable that the application's sources read: a name
/// in a call that reads the environment (or a switch or number taken from
/// it), or a name kept in a constant that such a call is given. Comment
/// lines are left out.
std::set<std::string> variablesTheSourcesRead() {
  const std::filesystem::path project = std::filesystem::path(PARLOWEN_TESTS_DIR).parent_path();
  // The application, its policies, and the platform layers that read the
  // environment on its behalf.
  const char* folders[] = {"ParlowenHotkey", "ParlowenHotkeyCore", "Platform/Core",  "Platform/App",
                           "Platform/System", "Platform/Audio",    "Platform/Desktop", "Platform/Net",
                           "Platform/Text"};
  const std::regex call(
      R"re((?:\b\w*(?:Flag|Double|Number|Seconds|Count|[vV]alue)|\b(?:getenv|get|xdg|contains|find))\()re"
      R"re((?:[^()";\n]*,\s*)?"([A-Z][A-Z0-9_]+)")re");
  const std::regex constant(R"re(=\s*"(PARLOWEN_[A-Z0-9_]+)")re");
  std::set<std::string> names;
  for (const char* folder : folders) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(project / folder)) {
      const auto extension = entry.path().extension();
      if (extension != ".cpp" && extension != ".hpp") continue;
      std::istringstream text(fileText(entry.path()));
      std::vector<std::string> lines;
      for (std::string line; std::getline(text, line);) {
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line.compare(first, 2, "//") != 0) lines.push_back(line);
      }
      // A call may put the name on the line after its parenthesis: each
      // line is read together with the next one, where either quotes a name.
      const std::regex quotedName("\"[A-Z]");
      for (size_t i = 0; i < lines.size(); ++i) {
        const std::string next = i + 1 < lines.size() ? lines[i + 1] : "";
        if (!std::regex_search(lines[i], quotedName) && !std::regex_search(next, quotedName)) continue;
        const std::string code = lines[i] + "\n" + next;
        for (const auto& pattern : {call, constant}) {
          for (std::sregex_iterator it(code.begin(), code.end(), pattern), end; it != end; ++it) {
            names.insert((*it)[1].str());
          }
        }
      }
    }
  }
  return names;
}

std::string helpText() {
  ChildProcess program(PARLOWEN_HOTKEY_PATH, {"--help"}, {{"DISPLAY", std::nullopt}});
  const std::string out = program.readRest(std::chrono::seconds(30));
  program.wait(std::chrono::seconds(30));
  return out;
}

TEST(ProgramCommandLine, HelpNamesEveryVariableTheApplicationReads) {
  const auto names = variablesTheSourcesRead();
  // The search itself works: it finds reads of each kind.
  for (const char* known : {"PARLOWEN_LOG_ROOT", "PARLOWEN_PYTHON", "PARLOWEN_HOTKEY_MAX_SECONDS",
                            "PARLOWEN_WHISPER_CPP_SERVER_URL", "PARLOWEN_CORRECTION_CAPTURE",
                            "PARLOWEN_HOTKEY_HINDI_STREAM_FINISH_TIMEOUT", "XDG_CONFIG_HOME", "DISPLAY", "HOME"}) {
    EXPECT_TRUE(names.contains(known)) << known;
  }
  const std::string help = helpText();
  ASSERT_THAT(help, StartsWith("usage: ParlowenHotkey"));
  for (const auto& name : names) {
    // A whole name: not only as the start of a longer one.
    const std::regex whole("(^|[^A-Z0-9_])" + name + "([^A-Z0-9_]|$)");
    EXPECT_TRUE(std::regex_search(help, whole)) << name << " is read but --help does not name it";
  }
  // The preview's aliases the README uses, and the login item.
  EXPECT_THAT(help, HasSubstr("hindi (or hinglish)"));
  EXPECT_THAT(help, HasSubstr("the first start registers the program to open at every login"));
  EXPECT_THAT(help, HasSubstr("\"Launch at Login\""));
  EXPECT_THAT(help, HasSubstr("\"ParlowenLaunchAtLoginUserDisabled\": true"));
}

// ---- A headless start and the project root ----------------------------------------------

std::vector<nlohmann::json> eventsNamed(const std::filesystem::path& log, const std::string& name) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(fileText(log));
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object() && event.value("event", "") == name) out.push_back(event);
  }
  return out;
}

void writeExecutable(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

/// A start's environment with a home, settings and data of its own under
/// `base`, and no project named.
ProgramEnvironment ownedEnvironment(const std::filesystem::path& base, const std::filesystem::path& dataRoot) {
  auto environment = programEnvironment(dataRoot);
  environment["HOME"] = (base / "home").string();
  environment["XDG_CONFIG_HOME"] = (base / "config").string();
  environment["XDG_DATA_HOME"] = (base / "share").string();
  environment["PARLOWEN_ROOT"] = std::nullopt;
  return environment;
}

/// Starts the program in `folder` and ends it (SIGTERM) once `done` holds,
/// or after a minute; its standard error.
std::string startUntil(const ProgramEnvironment& environment, const std::filesystem::path& folder,
                       const std::function<bool()>& done) {
  ChildProcess program(PARLOWEN_HOTKEY_PATH, {}, environment, folder.string());
  for (int i = 0; i < 600 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  program.kill(SIGTERM);
  program.wait(std::chrono::seconds(30));
  return program.stderrText();
}

// Started from a folder that only holds the runtime's start script and
// interpreter, the program runs neither: the folder is not a project. The
// same folder with a project's markers is one, and its script runs. A
// diagnostics.json holding "opted_in": false stays so across the start.
TEST(ProgramCommandLine, AHeadlessStartRunsTheStartScriptOnlyFromAProject) {
  for (const bool project : {false, true}) {
    const std::string what = project ? "a project" : "a plain folder";
    const auto base = freshFolder("hotkey-root");
    const auto folder = base / "folder";
    const auto dataRoot = base / "data";
    const auto ran = base / "ran";
    for (const char* program : {"script/start_kestrow_server.sh", ".venv/bin/python"}) {
      writeExecutable(folder / program, "#!/bin/sh\necho " + std::string(program) + " >> '" + ran.string() + "'\n");
    }
    if (project) {
      std::ofstream(folder / "pyproject.toml") << "";
      std::filesystem::create_directories(folder / "src/parlowen");
      std::ofstream(folder / "src/parlowen/cli.py") << "";
    }
    std::filesystem::create_directories(dataRoot);
    std::ofstream(dataRoot / "diagnostics.json") << R"({"opted_in":false})";

    auto environment = ownedEnvironment(base, dataRoot);
    environment["PARLOWEN_PYTHON"] = std::nullopt;
    environment["PARLOWEN_HOTKEY_NATIVE_ASR_STARTUP_WAIT_SECONDS"] = "0";
    const auto log = dataRoot / "logs" / "native_events.jsonl";
    const char* expected = project ? "native_asr_server_start_requested" : "native_asr_server_start_failed";
    // In a project, the script's own end is the last trace of its run.
    const std::string errors = startUntil(environment, folder, [&] {
      return !eventsNamed(log, expected).empty() &&
             (!project || !eventsNamed(log, "native_asr_server_process_exited").empty());
    });
    const auto events = eventsNamed(log, expected);
    ASSERT_EQ(events.size(), 1u) << what << "\n" << fileText(log) << errors;
    const auto launch = eventsNamed(log, "app_launch");
    ASSERT_EQ(launch.size(), 1u) << what;
    EXPECT_EQ(launch[0].value("project_root", ""), folder.string()) << what;
    if (project) {
      EXPECT_EQ(events[0].value("executable", ""), "start_kestrow_server.sh");
      EXPECT_EQ(fileText(ran), "script/start_kestrow_server.sh\n");
    } else {
      EXPECT_EQ(events[0].value("error", ""),
                "not running script/start_kestrow_server.sh or .venv/bin/python from " + folder.string() +
                    ": the folder is not a project root (it has no pyproject.toml with src/parlowen/cli.py or "
                    "native/ParlowenHotkey/CMakeLists.txt); set PARLOWEN_ROOT to the project folder");
      EXPECT_FALSE(std::filesystem::exists(ran)) << fileText(ran);
    }
    const auto consent = nlohmann::json::parse(fileText(dataRoot / "diagnostics.json"), nullptr, false);
    EXPECT_EQ(consent.value("opted_in", true), false) << what << ": " << consent.dump();
    std::filesystem::remove_all(base);
  }
}

// The first start registers the login item; a choice to turn it off kept in
// settings.json (as the menu keeps it, or as a user without a tray writes
// it) makes the next start remove the entry, without registering anew.
TEST(ProgramCommandLine, ALoginItemTurnedOffInTheSettingsIsRemovedAtTheNextStart) {
  const auto base = freshFolder("hotkey-login");
  const auto dataRoot = base / "data";
  const auto entry = base / "config" / "autostart" / "ParlowenHotkey.desktop";
  const auto settings = base / "config" / "ParlowenHotkey" / "settings.json";
  const auto environment = ownedEnvironment(base, dataRoot);
  const auto log = dataRoot / "logs" / "native_events.jsonl";
  const auto first = startUntil(environment, base, [&] { return !eventsNamed(log, "launch_at_login_status").empty(); });
  ASSERT_TRUE(std::filesystem::exists(entry)) << first << fileText(log);

  auto stored = nlohmann::json::parse(fileText(settings), nullptr, false);
  if (!stored.is_object()) stored = nlohmann::json::object();
  stored["ParlowenLaunchAtLoginUserDisabled"] = true;
  std::filesystem::create_directories(settings.parent_path());
  std::ofstream(settings) << stored.dump();
  const auto second = startUntil(environment, base, [&] { return !std::filesystem::exists(entry); });
  EXPECT_FALSE(std::filesystem::exists(entry)) << second << fileText(log);
  EXPECT_EQ(eventsNamed(log, "app_launch").size(), 2u);
  EXPECT_EQ(eventsNamed(log, "launch_at_login_status").size(), 1u);  // the second start registers nothing
  std::filesystem::remove_all(base);
}

}  // namespace

#endif
