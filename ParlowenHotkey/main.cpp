// The ParlowenHotkey program: the application on the platform's real services.
#include "ParlowenHotkey/AppEntry.hpp"
#include "Platform/Desktop/DesktopServices.hpp"
#include "Platform/System/SystemLog.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <unistd.h>

namespace {

// The program takes no arguments: everything it can be asked for comes from
// the environment, and the usage says which variables matter to a user.
constexpr std::string_view kUsage =
    "usage: ParlowenHotkey [--help]\n"
    "\n"
    "The dictation application: a tray item on an X11 session; hold Control alone (or press\n"
    "Control-Alt-Space) in a text field to record, release it to paste the transcript. It takes\n"
    "no arguments; these environment variables change what it does (a switch is on when it is\n"
    "1, true, yes or on):\n"
    "\n"
    "  DISPLAY                          the X11 display; without a reachable one the program runs\n"
    "                                   without a desktop (no tray item, keys, recording or paste)\n"
    "  PARLOWEN_HUD_PREVIEW             switch: show one HUD state, then quit\n"
    "  PARLOWEN_HUD_PREVIEW_STATE       rec (default), work, hindi, copy or undo\n"
    "  PARLOWEN_HUD_PREVIEW_SECONDS     how long the preview stays (default 8, at least 2)\n"
    "  PARLOWEN_HUD_PREVIEW_TEXT        the text of the copy preview\n"
    "  PARLOWEN_HUD_SCREEN_REFRACTION   switch: refract the screen behind the HUD (default off)\n"
    "  PARLOWEN_ENABLE_MEETING_MODE     switch: offer meeting recording (microphone only)\n"
    "  PARLOWEN_SINGLE_KEY_HOTKEY       switch: the single-key hold (default on)\n"
    "  PARLOWEN_CHILD_PROCESS_TIME_LIMIT_SECONDS\n"
    "                                   a child process is killed after this (default 600)\n"
    "  PARLOWEN_ROOT                    the local runtime's project folder\n"
    "  PARLOWEN_APP_DATA_ROOT           where history, event log and records are kept\n"
    "  XDG_CONFIG_HOME                  settings in ParlowenHotkey/settings.json (default ~/.config)\n"
    "  XDG_DATA_HOME                    application data (default ~/.local/share)\n";

/// The status to exit with when the arguments end the program before it
/// starts (help asked for, or an argument it does not take).
std::optional<int> answerArguments(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
  }
  const std::string_view first = argv[1];
  if (first.size() > 1 && first[0] == '-') {
    std::fprintf(stderr, "ParlowenHotkey: unknown option %s\n", argv[1]);
  } else {
    std::fprintf(stderr, "ParlowenHotkey: unexpected argument \"%s\" (the program takes no arguments)\n", argv[1]);
  }
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = answerArguments(argc, argv)) return *status;
  // In a container, or on a machine without a system log, the log lines
  // would be lost: there they also go to standard error.
  platform::system::SyslogSinkOptions log;
  log.mirrorWithoutSyslog = true;
  platform::system::SystemLog::setSink(platform::system::makeSyslogSink(log));
  std::string withoutDisplay;
  auto services = platform::desktop::makeDesktopServices(&withoutDisplay);
  if (!withoutDisplay.empty()) {
    // Without a desktop the program still starts its services, but nothing a
    // user could see or press exists: say so once rather than sit silent.
    std::fprintf(stderr,
                 "ParlowenHotkey: no X display reached (%s); running without a desktop: no tray item, "
                 "hotkeys, recording, HUD or paste, and notifications go to standard error. "
                 "Set DISPLAY to an X11 display to dictate; end it with Ctrl-C.\n",
                 withoutDisplay.c_str());
    std::fflush(stderr);
  }
  const int status = parlowen::parlowenMain(std::move(services));
  // Quitting ends the process at once: a worker may still wait on a child
  // process or a server, and joining it would keep the process alive.
  std::fflush(nullptr);
  _exit(status);
}
