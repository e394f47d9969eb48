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
    "no arguments; the environment variables below change what it does. A switch is on when it\n"
    "is 1, true, yes or on; one marked (s) may instead be kept under its name in settings.json.\n"
    "\n"
    "Opening at login: the first start registers the program to open at every login (the entry\n"
    "$XDG_CONFIG_HOME/autostart/ParlowenHotkey.desktop), and a later start registers it again\n"
    "when it is gone. Turn it off with the tray menu's \"Launch at Login\"; without a tray, put\n"
    "\"ParlowenLaunchAtLoginUserDisabled\": true into settings.json. Either way no later start\n"
    "registers it again, and the next start removes an entry that could not be removed before.\n"
    "\n"
    "Folders and the local runtime:\n"
    "  PARLOWEN_ROOT                    the local runtime's project folder; without it a project\n"
    "                                   (a folder holding pyproject.toml and src/parlowen/cli.py or\n"
    "                                   native/ParlowenHotkey/CMakeLists.txt) is looked for upwards\n"
    "                                   from the working folder, then from the program's folder.\n"
    "                                   When none is found the working folder stands in, but none\n"
    "                                   of its programs (script/start_kestrow_server.sh,\n"
    "                                   script/start_whisper_server.sh, .venv/bin/python) is run\n"
    "  PARLOWEN_APP_DATA_ROOT           where history, the event log, records, logs/ and\n"
    "                                   diagnostics.json are kept (default: the project folder, or\n"
    "                                   $XDG_DATA_HOME/Parlowen Local when none was found)\n"
    "  PARLOWEN_LOG_ROOT                the same, read only when PARLOWEN_APP_DATA_ROOT is unset\n"
    "  PARLOWEN_PYTHON                  the runtime's interpreter, run as given (default: the\n"
    "                                   project's .venv/bin/python)\n"
    "  PARLOWEN_CHILD_PROCESS_TIME_LIMIT_SECONDS\n"
    "                                   a child process is killed after this (default 600)\n"
    "  PARLOWEN_WHISPER_SERVER_BINARY, PARLOWEN_WHISPER_CPP_BINARY, PARLOWEN_WHISPER_MODEL,\n"
    "  PARLOWEN_ORISERVE_GGML_MODEL, PARLOWEN_ORISERVE_BACKEND, PYTHONPATH\n"
    "                                   handed to the runtime as set; when unset, filled in from\n"
    "                                   the project folder's bin/ and models/ (and src/)\n"
    "\n"
    "Local servers (only loopback addresses are taken):\n"
    "  PARLOWEN_WHISPER_CPP_SERVER_URL  the recognition server's transcription address (default\n"
    "                                   http://127.0.0.1:8188/inference)\n"
    "  PARLOWEN_NATIVE_WHISPER_SERVER_URL\n"
    "                                   the same, read when PARLOWEN_WHISPER_CPP_SERVER_URL is unset\n"
    "  PARLOWEN_HOTKEY_NATIVE_WHISPER_SERVER          switch: use the server (default on)\n"
    "  PARLOWEN_HOTKEY_AUTOSTART_NATIVE_ASR_SERVER    switch (s): start the runtime's server (on)\n"
    "  PARLOWEN_HOTKEY_AUTOSTART_WHISPER_SERVER       switch (s): start a whisper server (off)\n"
    "  PARLOWEN_HOTKEY_BACKGROUND_WARMUP              switch (s): warm the server on wake (on)\n"
    "  PARLOWEN_HOTKEY_NATIVE_ASR_STARTUP_WAIT_SECONDS, PARLOWEN_HOTKEY_NATIVE_ASR_PROBE_TIMEOUT_SECONDS,\n"
    "  PARLOWEN_HOTKEY_NATIVE_ASR_WARMUP_THROTTLE_SECONDS, PARLOWEN_HOTKEY_WHISPER_STARTUP_WAIT_SECONDS,\n"
    "  PARLOWEN_HOTKEY_NATIVE_WHISPER_TIMEOUT_SECONDS\n"
    "                                   waits and time-outs of the servers, in seconds\n"
    "\n"
    "Recording:\n"
    "  PARLOWEN_SINGLE_KEY_HOTKEY       switch: the single-key hold (default on)\n"
    "  PARLOWEN_HOTKEY_MAX_SECONDS      a dictation stops by itself after this (default 900;\n"
    "                                   inf for never)\n"
    "  PARLOWEN_HOTKEY_MIN_SECONDS      a shorter hold is dropped\n"
    "  PARLOWEN_HOTKEY_RELEASE_DEBOUNCE_SECONDS\n"
    "                                   how long a release must last (default 0.14)\n"
    "  PARLOWEN_HOTKEY_IMMEDIATE_CAPTURE, PARLOWEN_HOTKEY_WARM_AUDIO_AT_LAUNCH,\n"
    "  PARLOWEN_HOTKEY_START_SOUND, PARLOWEN_HOTKEY_SUCCESS_SOUND\n"
    "                                   switches, each on by default\n"
    "  PARLOWEN_ENABLE_MEETING_MODE     switch: offer meeting recording (microphone only)\n"
    "  PARLOWEN_MEETING_SYSTEM_AUDIO    switch: ask for the system's sound in meetings too (default\n"
    "                                   on; this build records the microphone only)\n"
    "  PARLOWEN_MEETING_MAX_SECONDS     a meeting stops by itself after this (default 7200)\n"
    "  PARLOWEN_MEETING_CHUNK_SECONDS, PARLOWEN_MEETING_ENGINE_MODE\n"
    "                                   handed to the meeting transcription (default 30, auto)\n"
    "  PARLOWEN_HOTKEY_STREAMING_CAPTURE (s), PARLOWEN_HOTKEY_STREAMING_CHUNK_SECONDS,\n"
    "  PARLOWEN_HOTKEY_STREAMING_MIN_CHUNK_SECONDS, PARLOWEN_HOTKEY_STREAMING_MAX_CHUNK_SECONDS,\n"
    "  PARLOWEN_HOTKEY_STREAMING_SILENCE_CHUNKS, PARLOWEN_HOTKEY_STREAMING_SILENCE_LEVEL_THRESHOLD,\n"
    "  PARLOWEN_HOTKEY_STREAMING_SILENCE_LOOKAROUND_SECONDS\n"
    "                                   recognition while recording, in chunks\n"
    "\n"
    "Recognition passes and streams (switches; the marked ones may be settings):\n"
    "  PARLOWEN_HOTKEY_ENGLISH_STREAM_TRANSCRIBE (s), PARLOWEN_HOTKEY_ENGLISH_STREAM_WARM_ON_LAUNCH,\n"
    "  PARLOWEN_HOTKEY_ENGLISH_STREAM_WARMUP_DELAY_SECONDS,\n"
    "  PARLOWEN_HOTKEY_ENGLISH_STREAM_WARMUP_RETRY_DELAY_SECONDS,\n"
    "  PARLOWEN_HOTKEY_ENGLISH_STREAM_WARMUP_THROTTLE_SECONDS,\n"
    "  PARLOWEN_HOTKEY_ENGLISH_STREAM_FINISH_TIMEOUT, PARLOWEN_ENGLISH_STREAM_MODEL,\n"
    "  PARLOWEN_ENGLISH_STREAM_LANGUAGE, PARLOWEN_HOTKEY_LIVE_PARTIALS\n"
    "                                   the English stream and its live captions\n"
    "  PARLOWEN_HOTKEY_HINDI_STREAM_POLISH (s), PARLOWEN_HOTKEY_HINDI_STREAM_WARM_ON_LAUNCH (s),\n"
    "  PARLOWEN_HOTKEY_HINDI_STREAM_MIN_SECONDS, PARLOWEN_HOTKEY_HINDI_STREAM_MAX_SECONDS,\n"
    "  PARLOWEN_HOTKEY_HINDI_STREAM_TARGET_SECONDS, PARLOWEN_HOTKEY_HINDI_STREAM_FINISH_TIMEOUT,\n"
    "  PARLOWEN_HOTKEY_HINDI_STREAM_WITNESS_TIMEOUT, PARLOWEN_HOTKEY_HINDI_STREAM_FALLBACK_FULL\n"
    "                                   the Hindi stream\n"
    "  PARLOWEN_HOTKEY_FINALIZER (s), PARLOWEN_HOTKEY_FINALIZER_ALWAYS,\n"
    "  PARLOWEN_HOTKEY_FINALIZER_RISK_ONLY, PARLOWEN_HOTKEY_NOTIFY_FINALIZER (s),\n"
    "  PARLOWEN_HOTKEY_ALLOW_MIXED_SCRIPT_REPLACE\n"
    "                                   the finalizer pass\n"
    "  PARLOWEN_HOTKEY_HINDI_POLISH (s), PARLOWEN_HOTKEY_HINDI_POLISH_FORCE_ORISERVE,\n"
    "  PARLOWEN_HOTKEY_HINDI_POLISH_AUDIO_RISK_DETECTOR, PARLOWEN_HOTKEY_HINDI_POLISH_AUDIO_RISK_ALL,\n"
    "  PARLOWEN_HOTKEY_HINDI_POLISH_AUDIO_RISK_MAX_SECONDS, PARLOWEN_HINDI_POLISH_USE_SERVER\n"
    "                                   the Hindi polish pass\n"
    "  PARLOWEN_HOTKEY_PROCESS_SECOND_PASS (s), PARLOWEN_HOTKEY_PROCESS_SECOND_PASS_BACKEND,\n"
    "  PARLOWEN_HOTKEY_PROCESS_SECOND_PASS_RISK_THRESHOLD,\n"
    "  PARLOWEN_HOTKEY_PROCESS_SECOND_PASS_SHORT_AUDIO_SECONDS,\n"
    "  PARLOWEN_HOTKEY_PROCESS_SECOND_PASS_SHORT_DRAFT_WORDS, PARLOWEN_HOTKEY_PROCESS_SECOND_PASS_TIMEOUT\n"
    "                                   the second pass\n"
    "  PARLOWEN_HOTKEY_SHORT_HINGLISH_RESCUE, PARLOWEN_HOTKEY_SHORT_HINGLISH_RESCUE_AUDIO_SECONDS,\n"
    "  PARLOWEN_HOTKEY_SHORT_HINGLISH_RESCUE_DRAFT_WORDS,\n"
    "  PARLOWEN_HOTKEY_SHORT_HINGLISH_RESCUE_MAX_SECONDS, PARLOWEN_HOTKEY_SHORT_HINGLISH_RESCUE_TIMEOUT,\n"
    "  PARLOWEN_HOTKEY_FALLBACK_RESCUE (s)\n"
    "                                   the rescue passes\n"
    "  PARLOWEN_HOTKEY_TERM_POLISH (s), PARLOWEN_HOTKEY_LIGHT_POLISH (s), PARLOWEN_HOTKEY_STRUCTURE (s),\n"
    "  PARLOWEN_HOTKEY_OPTIMISTIC_STRUCTURE_REPLACE (s), PARLOWEN_HOTKEY_SAFE_REPLACE_V2 (s),\n"
    "  PARLOWEN_HOTKEY_SAFE_REPLACE_V2_MAX_SECONDS\n"
    "                                   polish of the pasted text and its replacement\n"
    "\n"
    "Records and learning:\n"
    "  PARLOWEN_HOTKEY_HISTORY, PARLOWEN_HOTKEY_LOCAL_OUTPUT_LOG\n"
    "                                   switches: keep the history and the output log (default on)\n"
    "  PARLOWEN_HOTKEY_RETAIN_AUDIO     switch: keep the clips of successful dictations (off)\n"
    "  PARLOWEN_HOTKEY_RETAIN_AUDIO_LIMIT\n"
    "                                   how many such clips are kept (default 200)\n"
    "  PARLOWEN_HOTKEY_RETAIN_FAILURE_AUDIO\n"
    "                                   switch: keep the clips of failed dictations (default on)\n"
    "  PARLOWEN_FAILURE_AUDIO_TTL_HOURS how long those are kept (default 48)\n"
    "  PARLOWEN_HOTKEY_TEST_MODE        switch: keep every dictation's clip, as a test run\n"
    "  PARLOWEN_BACKGROUND_LEARNING (s), PARLOWEN_CORRECTION_CAPTURE, PARLOWEN_EDIT_LEARNING\n"
    "                                   learning from the history and from the user's corrections\n"
    "                                   (each on by default; 0 turns it off)\n"
    "  PARLOWEN_SYSTEM_HEALTH_SAMPLING  switch (s): sample the system's load (default on)\n"
    "\n"
    "Desktop, HUD and previews:\n"
    "  DISPLAY                          the X11 display; without a reachable one the program runs\n"
    "                                   without a desktop (no tray item, keys, recording or paste)\n"
    "  PARLOWEN_HUD_PREVIEW             switch: show one HUD state, then quit\n"
    "  PARLOWEN_HUD_PREVIEW_STATE       rec (default), work (or english), hindi (or hinglish),\n"
    "                                   copy (or toast) or undo\n"
    "  PARLOWEN_HUD_PREVIEW_SECONDS     how long the preview stays (default 8, at least 2)\n"
    "  PARLOWEN_HUD_PREVIEW_TEXT        the text of the copy preview\n"
    "  PARLOWEN_HUD_SCREEN_REFRACTION   switch (s): refract the screen behind the HUD (default off)\n"
    "  PARLOWEN_ORB_HUD                 1 or true: the orb HUD\n"
    "  PARLOWEN_SKIP_ONBOARDING         switch: never open the onboarding window\n"
    "  PARLOWEN_ONBOARDING_PREVIEW_DIR  when set, draw the onboarding window's pages into this\n"
    "                                   folder, then quit\n"
    "\n"
    "The platform's own: HOME, XDG_CONFIG_HOME (settings in ParlowenHotkey/settings.json, default\n"
    "~/.config), XDG_DATA_HOME (default ~/.local/share), XDG_CACHE_HOME, XDG_RUNTIME_DIR, TMPDIR,\n"
    "LC_ALL, LC_COLLATE and LANG.\n";

/// The status to exit with when the arguments end the program before it
/// starts (help asked for, or an argument it does not take).
std::optional<int> answerArguments(int argc, char** argv) {
  // With nothing beyond the program's name there is nothing to answer, and the empty optional
  // tells main to go on starting.
  if (argc < 2) return std::nullopt;
  // Help is looked for in every argument before anything is called wrong, so "ParlowenHotkey foo
  // --help" still prints the usage to standard output and exits 0.
  for (int i = 1; i < argc; ++i) {
    // Each argument is compared as a view over the C string and matched exactly, so "--HELP" or
    // "--help=x" is not taken as help.
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      // The usage is written with the view's explicit length rather than relying on a terminating
      // zero.
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      // Status 0 is still a value in the optional, so main returns it instead of starting; only
      // std::nullopt lets the program run.
      return 0;
    }
  }
  // Only the first argument is named in the complaint, even when several were given; the others
  // were looked at only for help.
  const std::string_view first = argv[1];
  // A lone "-" is one character long and so is reported as an unexpected argument, not as an
  // unknown option; "-x" and "--verbose" count as options.
  if (first.size() > 1 && first[0] == '-') {
    // The argument is printed as given, e.g. "ParlowenHotkey: unknown option -v".
    std::fprintf(stderr, "ParlowenHotkey: unknown option %s\n", argv[1]);
  } else {
    // The argument is quoted so an empty or spaced one stays visible: an empty argv[1] fails the
    // length test above and prints as "".
    std::fprintf(stderr, "ParlowenHotkey: unexpected argument \"%s\" (the program takes no arguments)\n", argv[1]);
  }
  // On a usage error the whole usage follows the complaint on standard error, leaving standard
  // output empty for a caller that captures it.
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  // Status 2 marks a wrong invocation, distinct from 0 for help; either way main returns before
  // any logging or desktop service is set up.
  return 2;
}

}  // namespace

// Arguments are answered first, then the log sink is installed, then the desktop services are
// built and handed to the application, whose status becomes the process's exit status.
int main(int argc, char** argv) {
  // Done before anything else, so --help and usage errors work without a display and leave no log
  // lines.
  if (const auto status = answerArguments(argc, argv)) return *status;
  // In a container, or on a machine without a system log, the log lines
  // would be lost: there they also go to standard error.
  platform::system::SyslogSinkOptions log;
  // The option is set before the sink is made, since makeSyslogSink receives the options when it
  // builds the sink.
  log.mirrorWithoutSyslog = true;
  // The sink is installed process-wide before the desktop services are built, so whatever they log
  // while starting already goes through it.
  platform::system::SystemLog::setSink(platform::system::makeSyslogSink(log));
  // Left empty when a display is reached; a non-empty text is read below as the reason none was,
  // and is printed in the notice.
  std::string withoutDisplay;
  // The services are used whether or not a display was reached; the pointer only lets the call
  // report the missing desktop.
  auto services = platform::desktop::makeDesktopServices(&withoutDisplay);
  // Only a non-empty reason prints the notice; with a reached display nothing is written here.
  if (!withoutDisplay.empty()) {
    // Without a desktop the program still starts its services, but nothing a
    // user could see or press exists: say so once rather than sit silent.
    std::fprintf(stderr,
                 "ParlowenHotkey: no X display reached (%s); running without a desktop: no tray item, "
                 "hotkeys, recording, HUD or paste, and notifications go to standard error. "
                 "Set DISPLAY to an X11 display to dictate; end it with Ctrl-C.\n",
                 withoutDisplay.c_str());
    // Flushed at once so the notice is out before the application starts working, whatever
    // buffering standard error has.
    std::fflush(stderr);
  }
  // The services are moved in, so main holds none of them afterwards; the returned value is the
  // status the process exits with.
  const int status = parlowen::parlowenMain(std::move(services));
  // Quitting ends the process at once: a worker may still wait on a child
  // process or a server, and joining it would keep the process alive.
  std::fflush(nullptr);
  // _exit skips static destructors, atexit handlers and the flushing of standard streams, which is
  // why every output stream is flushed just before; the status is passed through unchanged.
  _exit(status);
}
