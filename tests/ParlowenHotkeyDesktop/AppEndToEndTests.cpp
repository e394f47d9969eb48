// The real ParlowenHotkey program on a private X session, as a user meets it:
// its tray item on a (fake) tray host, the hold key pressed through XTest,
// microphone audio played into a private PulseAudio server's null sink, the
// words recognised by the fake runtime's whisper server and pasted into a GTK
// text field of another program, refined there by the finalizer, a failing
// recognition, a copy offer, the HUD on screen (kept as screenshots) and Quit
// through the tray's menu.
//
// The program runs as a child with a temporary home, its own XDG folders, the
// fake local runtime as its project root and interpreter, the stream
// warm-ups, the Hindi stream and every background pass but the finalizer
// off, so nothing depends on the runtime's fixed port and any later change
// of the field comes from the scripted finalizer.

#include "Platform/Desktop/AtspiAccessibility.hpp"
#include "Platform/Desktop/ClipboardPasteboard.hpp"
#include "Platform/Desktop/SyntheticKeyLedger.hpp"
#include "Platform/Desktop/X11Workspace.hpp"
#include "Platform/Desktop/XTestKeySynthesizer.hpp"
#include "Platform/System/ChildProcesses.hpp"
#include "Platform/System/SystemLog.hpp"
#include "tests/Platform/Desktop/DesktopSession.hpp"
#include "tests/Platform/Desktop/PulseSession.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/desktop/FakeNotificationServer.hpp"
#include "tests/support/desktop/FakeTrayHost.hpp"
#include "tests/support/runtime/FakeRuntime.hpp"
#include "tests/support/BuildFiles.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <cairo.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::app::axattribute::value;

namespace {

// ---- Files the program writes ------------------------------------------------------------

/// The lines of a JSON-lines file that parse, in order.
std::vector<json> jsonLines(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto parsed = json::parse(line, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) out.push_back(parsed);
  }
  return out;
}

/// The events named `name`, of run `runID` when it is not empty.
std::vector<json> eventsOf(const fs::path& log, const std::string& name, const std::string& runID = "") {
  std::vector<json> out;
  for (auto& e : jsonLines(log)) {
    if (e.value("event", "") != name) continue;
    if (!runID.empty() && e.value("run_id", "") != runID) continue;
    out.push_back(e);
  }
  return out;
}

std::optional<json> lastEvent(const fs::path& log, const std::string& name, const std::string& runID = "") {
  auto all = eventsOf(log, name, runID);
  if (all.empty()) return std::nullopt;
  return all.back();
}

std::vector<json> historyRows(const fs::path& history, const std::string& runID) {
  std::vector<json> out;
  for (auto& row : jsonLines(history)) {
    if (row.value("run_id", "") == runID) out.push_back(row);
  }
  return out;
}

// ---- The screen and the keyboard -----------------------------------------------------------

/// The X display of the test, for XTest keys and the screenshots.
class TestDisplay {
 public:
  TestDisplay() : display_(XOpenDisplay(nullptr)) {}
  ~TestDisplay() {
    if (display_) XCloseDisplay(display_);
  }
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;
  explicit operator bool() const { return display_ != nullptr; }

  void key(KeySym sym, bool press) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), press ? True : False, CurrentTime);
    XSync(display_, False);
  }

  /// The whole screen as 32-bit pixels (0x00RRGGBB).
  struct Shot {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
  };
  Shot grab() {
    Shot shot;
    const Window root = DefaultRootWindow(display_);
    XWindowAttributes attributes;
    XGetWindowAttributes(display_, root, &attributes);
    XImage* image = XGetImage(display_, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return shot;
    shot.width = attributes.width;
    shot.height = attributes.height;
    shot.pixels.resize(static_cast<size_t>(shot.width) * shot.height);
    for (int y = 0; y < shot.height; ++y) {
      for (int x = 0; x < shot.width; ++x) {
        shot.pixels[static_cast<size_t>(y) * shot.width + x] = static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF;
      }
    }
    XDestroyImage(image);
    return shot;
  }

 private:
  Display* display_;
};

bool writePNG(const TestDisplay::Shot& shot, const fs::path& file) {
  if (shot.pixels.empty()) return false;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, shot.width, shot.height);
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < shot.height; ++y) {
    std::memcpy(data + static_cast<size_t>(y) * stride, &shot.pixels[static_cast<size_t>(y) * shot.width],
                static_cast<size_t>(shot.width) * 4);
  }
  cairo_surface_mark_dirty(surface);
  const bool ok = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

/// The alpha of every pixel of a PNG icon, row by row; empty when it does not load.
std::vector<int> iconAlpha(const fs::path& file) {
  std::vector<int> alpha;
  cairo_surface_t* surface = cairo_image_surface_create_from_png(file.c_str());
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
      cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32) {
    const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint32_t pixel;
        std::memcpy(&pixel, data + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4, 4);
        alpha.push_back(static_cast<int>(pixel >> 24));
      }
    }
  }
  cairo_surface_destroy(surface);
  return alpha;
}

/// The pixels that differ (in the rows from `fromRow` down), and the box around them.
struct Difference {
  size_t pixels = 0;
  int left = 0, top = 0, right = -1, bottom = -1;
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
};
Difference difference(const TestDisplay::Shot& a, const TestDisplay::Shot& b, int fromRow = 0) {
  Difference d;
  if (a.pixels.size() != b.pixels.size() || a.width != b.width) return d;
  d.left = a.width;
  d.top = a.height;
  for (int y = std::max(fromRow, 0); y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const size_t i = static_cast<size_t>(y) * a.width + x;
      if (a.pixels[i] == b.pixels[i]) continue;
      ++d.pixels;
      d.left = std::min(d.left, x);
      d.right = std::max(d.right, x);
      d.top = std::min(d.top, y);
      d.bottom = std::max(d.bottom, y);
    }
  }
  return d;
}

const desktoptest::FakeTrayHost::MenuEntry* findEntry(const std::vector<desktoptest::FakeTrayHost::MenuEntry>& entries,
                                                      const std::string& label) {
  for (const auto& e : entries) {
    if (e.label == label) return &e;
    if (const auto* inner = findEntry(e.children, label)) return inner;
  }
  return nullptr;
}

// ---- Processes ----------------------------------------------------------------------------

struct ProcStat {
  pid_t pid = 0, ppid = 0, session = 0;
};
std::vector<ProcStat> processTable() {
  std::vector<ProcStat> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    ProcStat p;
    p.pid = static_cast<pid_t>(std::stol(name));
    long pgrp = 0;
    rest >> state >> p.ppid >> pgrp >> p.session;
    if (state != "Z") out.push_back(p);
  }
  return out;
}

/// Every live process below `root` (by parent, or in its session).
std::set<pid_t> descendantsOf(pid_t root) {
  const auto table = processTable();
  std::set<pid_t> found;
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& p : table) {
      if (p.pid == root || found.count(p.pid)) continue;
      if (p.ppid == root || p.session == root || found.count(p.ppid)) {
        found.insert(p.pid);
        grew = true;
      }
    }
  }
  return found;
}

/// The program, started in a session of its own with its output in a log
/// file. Whatever it and its children still run at the end is ended.
class Program {
 public:
  Program(const fs::path& executable, const fs::path& workingDirectory, platform::system::EnvironmentMap environment,
          fs::path log)
      : log_(std::move(log)), children_(platform::system::makeSystemChildProcesses()) {
    const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + log_.string());
    platform::system::SpawnRequest request;
    request.executable = executable;
    request.workingDirectory = workingDirectory;
    request.environment = std::move(environment);
    request.outputDescriptor = fd;
    try {
      process_ = children_->spawn(request);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
  }
  ~Program() { end(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return process_->pid(); }
  bool running() const { return process_->isRunning(); }
  std::string output() const { return desktoptest::readFile(log_.string()); }
  bool waitForExit(std::chrono::milliseconds limit) { return process_->waitForExit(limit); }
  std::optional<platform::system::ChildExit> exit() const { return process_->exit(); }

  /// Ends the program and every process it started that still runs.
  void end() {
    if (!process_) return;
    std::set<pid_t> left = descendantsOf(process_->pid());
    if (process_->isRunning()) {
      ::kill(process_->pid(), SIGTERM);
      if (!process_->waitForExit(5s)) ::kill(process_->pid(), SIGKILL);
      process_->waitForExit(5s);
    }
    const auto later = descendantsOf(process_->pid());
    left.insert(later.begin(), later.end());
    for (const pid_t p : left) ::kill(p, SIGTERM);
    desktoptest::waitUntil(
        [&] {
          const auto table = processTable();
          return std::none_of(table.begin(), table.end(), [&](const ProcStat& s) { return left.count(s.pid) > 0; });
        },
        5s);
    for (const pid_t p : left) ::kill(p, SIGKILL);
    process_.reset();
  }

 private:
  fs::path log_;
  std::shared_ptr<platform::system::ChildProcesses> children_;
  std::shared_ptr<platform::system::SpawnedProcess> process_;
};

/// A window of the test text-field program: a field, or a focused button.
class TargetWindow {
 public:
  TargetWindow(const fs::path& output, const std::string& windowClass, const std::string& text, bool button)
      : output_(output) {
    std::vector<std::string> args{"--output", output.string(), "--class", windowClass, "--text", text};
    if (button) args.push_back("--button");
    process_ = std::make_unique<testsupport::ChildProcess>(
        PARLOWEN_TEXT_FIELD_PATH, args,
        std::map<std::string, std::optional<std::string>>{{"GTK_THEME", "Adwaita"}, {"NO_AT_BRIDGE", std::nullopt}});
    const auto line = process_->readLine(30s);
    ready_ = line && *line == "ready";
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return process_->pid(); }
  std::string content() const { return desktoptest::readFile(output_.string()); }
  void close() {
    process_->kill(SIGTERM);
    process_->wait(10s);
  }

 private:
  fs::path output_;
  std::unique_ptr<testsupport::ChildProcess> process_;
  bool ready_ = false;
};

/// Reads other applications' fields through AT-SPI, as any client would.
struct FieldReader {
  platform::desktop::X11Workspace workspace;
  std::shared_ptr<platform::desktop::SyntheticKeyLedger> ledger =
      std::make_shared<platform::desktop::SyntheticKeyLedger>();
  platform::desktop::XTestKeySynthesizer keys{ledger, [] { return false; }};
  platform::desktop::AtspiAccessibility accessibility{[this]() -> std::optional<int> {
                                                        auto front = workspace.frontmostApplication();
                                                        if (!front) return std::nullopt;
                                                        return front->pid;
                                                      },
                                                      [this] { return keys.available(); }};

  bool waitForFront(pid_t pid) {
    return desktoptest::waitUntil(
        [&] {
          auto front = workspace.frontmostApplication();
          return front && front->pid == pid;
        },
        20s);
  }
  /// The focused field's value, once it reads as `expected` (else the last read).
  std::optional<std::string> focusedValue(const std::string& expected) {
    std::optional<std::string> last;
    desktoptest::waitUntil(
        [&] {
          auto element = accessibility.focusedElement();
          if (!element.ok()) return false;
          last = accessibility.stringAttribute(*element.value, value).value;
          return last == expected;
        },
        20s, [] { g_main_context_iteration(nullptr, FALSE); });
    return last;
  }
};

/// Records every title the tray item shows, polled from a thread of its own.
class TitleWatcher {
 public:
  explicit TitleWatcher(const desktoptest::FakeTrayHost& host) : host_(host) {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (auto title = host_.itemProperty("Title")) {
          std::lock_guard lock(m_);
          if (seen_.empty() || seen_.back() != *title) seen_.push_back(*title);
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~TitleWatcher() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(m_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(m_);
    seen_.clear();
  }

 private:
  const desktoptest::FakeTrayHost& host_;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

/// Whether `seen` holds `wanted` in this order (others between them allowed).
bool inOrder(const std::vector<std::string>& seen, const std::vector<std::string>& wanted) {
  size_t next = 0;
  for (const auto& s : seen) {
    if (next < wanted.size() && s == wanted[next]) ++next;
  }
  return next == wanted.size();
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : " | ") + s;
  return out;
}

/// The application's folders, peers and settings for one run.
struct AppRun {
  explicit AppRun(const std::string& name) : rt(name) {
    for (const char* sub : {"home", "config/ParlowenHotkey", "cache", "state", "runtime", "data/logs"}) {
      fs::create_directories(rt.root() / sub);
    }
    fs::permissions(rt.root() / "runtime", fs::perms::owner_all);
    // The hold key is Control alone; the consent question has been answered.
    std::ofstream(rt.root() / "config" / "ParlowenHotkey" / "settings.json")
        << json{{"ParlowenHotkeyChoice", "controlSpace"}}.dump();
    std::ofstream(dataRoot() / "diagnostics.json") << json{{"consent_prompted", true}, {"opted_in", false}}.dump();
    fs::create_directories(artifacts());
  }

  fs::path dataRoot() const { return rt.root() / "data"; }
  fs::path eventLog() const { return dataRoot() / "logs" / "native_events.jsonl"; }
  fs::path history() const { return dataRoot() / "logs" / "history.jsonl"; }
  static fs::path artifacts() { return fs::path(PARLOWEN_E2E_ARTIFACTS_DIR); }

  platform::system::EnvironmentMap programEnvironment(int whisperPort) const {
    auto env = rt.environment();
    env["HOME"] = (rt.root() / "home").string();
    env["XDG_CONFIG_HOME"] = (rt.root() / "config").string();
    env["XDG_DATA_HOME"] = (rt.root() / "home" / ".local" / "share").string();
    env["XDG_CACHE_HOME"] = (rt.root() / "cache").string();
    env["XDG_STATE_HOME"] = (rt.root() / "state").string();
    env["XDG_RUNTIME_DIR"] = (rt.root() / "runtime").string();
    env["PARLOWEN_ROOT"] = rt.projectRoot().string();
    env["PARLOWEN_APP_DATA_ROOT"] = dataRoot().string();
    env["PARLOWEN_PYTHON"] = rt.python().string();
    env["PARLOWEN_WHISPER_CPP_SERVER_URL"] = "http://127.0.0.1:" + std::to_string(whisperPort) + "/inference";
    env["PARLOWEN_SKIP_ONBOARDING"] = "1";
    env["GTK_THEME"] = "Adwaita";
    // Nothing may depend on the runtime's fixed port: no stream warm-ups,
    // no Hindi stream, no server started at launch or before a dictation.
    for (const char* off :
         {"PARLOWEN_HOTKEY_ENGLISH_STREAM_TRANSCRIBE", "PARLOWEN_HOTKEY_ENGLISH_STREAM_WARM_ON_LAUNCH",
          "PARLOWEN_HOTKEY_HINDI_STREAM_POLISH", "PARLOWEN_HOTKEY_HINDI_STREAM_WARM_ON_LAUNCH",
          "PARLOWEN_HOTKEY_AUTOSTART_NATIVE_ASR_SERVER", "PARLOWEN_HOTKEY_AUTOSTART_WHISPER_SERVER",
          "PARLOWEN_HOTKEY_BACKGROUND_WARMUP", "PARLOWEN_BACKGROUND_LEARNING", "PARLOWEN_SYSTEM_HEALTH_SAMPLING",
          "PARLOWEN_EDIT_LEARNING",
          // Of the background passes only the finalizer stays.
          "PARLOWEN_HOTKEY_PROCESS_SECOND_PASS", "PARLOWEN_HOTKEY_TERM_POLISH", "PARLOWEN_HOTKEY_HINDI_POLISH",
          "PARLOWEN_HOTKEY_LIGHT_POLISH", "PARLOWEN_HOTKEY_STRUCTURE", "PARLOWEN_HOTKEY_FALLBACK_RESCUE",
          "PARLOWEN_HOTKEY_SHORT_HINGLISH_RESCUE"}) {
      env[off] = "0";
    }
    env["PARLOWEN_HOTKEY_FINALIZER"] = "1";
    // The streaming recorder (chunks cut at silences), as with the streams on.
    env["PARLOWEN_HOTKEY_STREAMING_CAPTURE"] = "1";
    env.erase("AT_SPI_BUS_ADDRESS");
    env.erase("NO_AT_BRIDGE");
    return env;
  }

  testsupport::FakeRuntime rt;
};

/// Keeps the run's logs beside the screenshots when the test failed.
class KeepLogsOnFailure {
 public:
  explicit KeepLogsOnFailure(std::vector<fs::path> files) : files_(std::move(files)) {}
  ~KeepLogsOnFailure() {
    if (!::testing::Test::HasFailure()) return;
    const fs::path folder = AppRun::artifacts() / "failed-run";
    std::error_code ec;
    fs::create_directories(folder, ec);
    for (const auto& f : files_) fs::copy_file(f, folder / f.filename(), fs::copy_options::overwrite_existing, ec);
    std::cout << "[ kept       ] the run's logs in " << folder.string() << "\n";
  }

 private:
  std::vector<fs::path> files_;
};

/// The HUD's least footprint on the screen: the recording signal alone (a
/// thin waveform over translucent glass) changes a few hundred pixels.
constexpr size_t hudPixels = 150;

/// The first row of the band at the bottom of the screen where the HUD shows
/// (no window of the test reaches it).
int hudBand(const TestDisplay::Shot& shot) { return shot.height - 150; }

/// The test's own pause between polls of the screen.
void pumpBriefly() { std::this_thread::sleep_for(20ms); }

}  // namespace

TEST(AppEndToEnd, dictatesIntoAnotherApplicationsFieldRefinesItNotifiesAFailureOffersACopyAndQuits) {
  REQUIRE_X_SESSION();
  REQUIRE_PULSE_SESSION();

  AppRun run("app-e2e");
  desktoptest::FakeTrayHost host;
  ASSERT_TRUE(host.start(true)) << "the tray host owns the watcher's name";
  desktoptest::FakeNotificationServer notifications;
  ASSERT_TRUE(notifications.start());
  auto whisper = run.rt.startWhisperServer(testsupport::freeLocalPort());
  ASSERT_TRUE(whisper);

  TestDisplay display;
  ASSERT_TRUE(display);
  FieldReader reader;
  ASSERT_TRUE(reader.accessibility.connected()) << "the session has an accessibility bus";

  // The field that takes the dictations, focused, with text of its own.
  const std::string before = "Note: ";
  TargetWindow field(run.rt.root() / "field.txt", "ParlowenE2EField", before, false);
  ASSERT_TRUE(field.ready());
  ASSERT_TRUE(reader.waitForFront(field.pid()));
  ASSERT_EQ(reader.focusedValue(before), before);
  // The field selects its text when it takes focus; the caret goes to the end.
  display.key(XK_End, true);
  display.key(XK_End, false);
  ASSERT_TRUE(desktoptest::waitUntil(
      [&] {
        auto element = reader.accessibility.focusedElement();
        if (!element.ok()) return false;
        const auto range = reader.accessibility.selectedRange(*element.value).value;
        return range && range->location == static_cast<int64_t>(before.size()) && range->length == 0;
      },
      20s, [] { g_main_context_iteration(nullptr, FALSE); }))
      << "the caret at the end of the field";

  // The user's own clipboard, served by this process.
  const std::string userClipboard = "the user's own clipboard \xE2\x9C\x82";
  platform::desktop::ClipboardPasteboard clipboardOwner;
  ASSERT_TRUE(clipboardOwner.setString(userClipboard));

  Program program(PARLOWEN_HOTKEY_PATH, run.rt.root(), run.programEnvironment(whisper->port()),
                  run.rt.root() / "program.log");
  KeepLogsOnFailure keep({run.rt.root() / "program.log", run.eventLog(), run.history(), run.rt.journalPath()});
  const auto diagnose = [&] {
    return "\n--- program output ---\n" + program.output() + "\n--- events ---\n" +
           desktoptest::readFile(run.eventLog().string());
  };

  // ---- The tray: the item registers with its idle glyph and its menu.
  ASSERT_TRUE(desktoptest::waitUntil([&] { return !host.items().empty(); }, 60s)) << diagnose();
  ASSERT_TRUE(desktoptest::waitUntil([&] { return host.itemProperty("Title") == "Parlowen Local ready"; }, 30s))
      << diagnose();
  const auto iconName = host.itemProperty("IconName");
  const auto themePath = host.itemProperty("IconThemePath");
  ASSERT_TRUE(iconName && themePath);
  // The idle glyph: rings and nothing at the centre (recording has a dot there).
  const auto glyph = iconAlpha(fs::path(*themePath) / (*iconName + ".png"));
  ASSERT_EQ(glyph.size(), 18u * 18u);
  EXPECT_EQ(glyph[9 * 18 + 9], 0) << "no dot at the centre";
  EXPECT_GT(*std::max_element(glyph.begin(), glyph.end()), 200) << "the rings are drawn";
  std::vector<desktoptest::FakeTrayHost::MenuEntry> menu;
  ASSERT_TRUE(desktoptest::waitUntil(
      [&] {
        menu = host.menu();
        return findEntry(menu, "Quit") != nullptr;
      },
      30s))
      << diagnose();
  EXPECT_TRUE(findEntry(menu, "Dictate"));
  EXPECT_TRUE(findEntry(menu, "Show Transcript History"));
  ASSERT_TRUE(desktoptest::waitUntil([&] { return lastEvent(run.eventLog(), "fallback_hotkey_register").has_value(); },
                                     60s))
      << diagnose();
  const auto tap = lastEvent(run.eventLog(), "single_key_event_tap_installed");
  ASSERT_TRUE(tap) << diagnose();
  EXPECT_EQ(tap->value("valid", false), true);
  const auto idleScreen = display.grab();
  TitleWatcher titles(host);

  // One dictation: Control held through XTest while the words play into the
  // microphone, then released; returns the run id once the dictation ended
  // (its paste result, or its failure row, is written).
  struct Dictation {
    std::string runID;
    double pressToRecording = 0;
    std::optional<TestDisplay::Shot> recordingScreen;
  };
  const auto dictate = [&](const std::vector<std::string>& words, bool expectPaste) -> Dictation {
    Dictation d;
    const auto wav = run.rt.renderWords("words-" + std::to_string(eventsOf(run.eventLog(), "recording_started").size()),
                                        words);
    const size_t startedBefore = eventsOf(run.eventLog(), "recording_started").size();
    display.key(XK_Control_L, true);
    const auto pressed = std::chrono::steady_clock::now();
    const bool recording = desktoptest::waitUntil(
        [&] { return eventsOf(run.eventLog(), "recording_started").size() > startedBefore; }, 20s);
    if (!recording) {
      display.key(XK_Control_L, false);
      ADD_FAILURE() << "no recording started" << diagnose();
      return d;
    }
    d.pressToRecording = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
    d.runID = eventsOf(run.eventLog(), "recording_started").back().value("run_id", "");
    // The HUD is on screen while the words play.
    desktoptest::waitUntil(
        [&] {
          auto shot = display.grab();
          if (difference(idleScreen, shot, hudBand(shot)).pixels < hudPixels) return false;
          d.recordingScreen = std::move(shot);
          return true;
        },
        10s, pumpBriefly);
    EXPECT_TRUE(desktoptest::playIntoSink(wav.string()));
    display.key(XK_Control_L, false);
    const bool ended = desktoptest::waitUntil(
        [&] {
          if (expectPaste) return lastEvent(run.eventLog(), "paste_attempt_result", d.runID).has_value();
          return !historyRows(run.history(), d.runID).empty();
        },
        90s);
    EXPECT_TRUE(ended) << "run " << d.runID << diagnose();
    return d;
  };

  // ---- First dictation: five words, verified in the field, the clipboard back.
  const Dictation first = dictate({"one", "two", "three", "four", "five"}, true);
  ASSERT_FALSE(first.runID.empty());
  ASSERT_TRUE(first.recordingScreen) << "the HUD showed while recording";
  const fs::path hudShot = AppRun::artifacts() / "hud-recording.png";
  EXPECT_TRUE(writePNG(*first.recordingScreen, hudShot));
  const auto hudBox = difference(idleScreen, *first.recordingScreen, hudBand(*first.recordingScreen));
  const auto firstPaste = lastEvent(run.eventLog(), "paste_attempt_result", first.runID);
  ASSERT_TRUE(firstPaste) << diagnose();
  EXPECT_EQ(firstPaste->value("verification", ""), "verified") << firstPaste->dump();
  EXPECT_EQ(firstPaste->value("copy_fallback_recommended", true), false);
  EXPECT_EQ(firstPaste->value("target_pid", int64_t{0}), int64_t{field.pid()});
  auto rows = historyRows(run.history(), first.runID);
  ASSERT_EQ(rows.size(), 1u) << diagnose();
  EXPECT_EQ(rows[0].value("status", ""), "paste_attempted");
  // The bundle's Info.json beside the program gave the version.
  EXPECT_EQ(rows[0].value("app_build", "").rfind(PARLOWEN_VERSION "+", 0), 0u) << rows[0].value("app_build", "");
  EXPECT_NE(desktoptest::readFile((run.rt.root() / "config" / "autostart" / "ParlowenHotkey.desktop").string())
                .find("\nName=Parlowen Local\n"),
            std::string::npos)
      << "the login item names the bundle";
  // Where no system log listens (as in a container), the program's log
  // lines come out on its standard error as well.
  if (!platform::system::syslogSocketExists()) {
    EXPECT_NE(program.output().find("] [NOTICE] [com.parlowen.local:StreamingAudioRecorder] PW mic live after "),
              std::string::npos)
        << diagnose();
  }
  const std::string firstText = rows[0].value("pasted_text", "");
  EXPECT_EQ(firstText, "one two three four five") << "the words really came from the audio";
  const std::string afterFirst = before + firstText;
  EXPECT_TRUE(desktoptest::waitUntil([&] { return field.content() == afterFirst; }, 10s))
      << "the field's own file: " << field.content();
  EXPECT_EQ(reader.focusedValue(afterFirst), afterFirst) << "the field through AT-SPI";
  // The tray went from recording to working, and back to rest.
  EXPECT_TRUE(desktoptest::waitUntil(
      [&] {
        return inOrder(titles.seen(),
                       {"Parlowen Local recording", "Parlowen Local transcribing", "Parlowen Local ready"});
      },
      20s))
      << joined(titles.seen());
  // After the restore delay the clipboard holds the user's text again.
  const double restoreDelay = firstPaste->value("clipboard_restore_delay_seconds", 0.0);
  platform::desktop::ClipboardPasteboard clipboardReader;
  EXPECT_TRUE(desktoptest::waitUntil([&] { return clipboardReader.string() == userClipboard; },
                                     std::chrono::milliseconds(static_cast<int64_t>(restoreDelay * 1000)) + 15s))
      << "clipboard: " << clipboardReader.string().value_or("<none>");

  // ---- Second dictation: three words, which the finalizer hears again; its
  // refined text replaces the draft in place, the text before it untouched.
  const std::string refined = "One, two, three!";
  run.rt.writeScenario(
      {{"finalize-audio",
        {{{"exit", 0},
          {"stdout", json{{"text", refined}, {"raw_text", refined}, {"processor", "finalizer"}, {"route", "finalizer"},
                          {"fallback_reason", ""}, {"seconds", 0.2}, {"quality", json::object()}}
                         .dump()}}}}});
  titles.clear();
  const Dictation second = dictate({"one", "two", "three"}, true);
  ASSERT_FALSE(second.runID.empty());
  const auto secondPaste = lastEvent(run.eventLog(), "paste_attempt_result", second.runID);
  ASSERT_TRUE(secondPaste);
  EXPECT_EQ(secondPaste->value("verification", ""), "verified") << secondPaste->dump();
  ASSERT_TRUE(desktoptest::waitUntil(
      [&] {
        const auto r = historyRows(run.history(), second.runID);
        return std::any_of(r.begin(), r.end(), [](const json& row) {
          return row.value("status", "").rfind("finalizer_", 0) == 0;
        });
      },
      90s))
      << diagnose();
  rows = historyRows(run.history(), second.runID);
  ASSERT_EQ(rows.size(), 2u) << diagnose();
  EXPECT_EQ(rows[0].value("status", ""), "paste_attempted");
  EXPECT_EQ(rows[0].value("pasted_text", ""), "one two three");
  EXPECT_EQ(rows[1].value("status", ""), "finalizer_replaced") << rows[1].dump();
  EXPECT_EQ(rows[1].value("corrected_text", ""), refined);
  // The draft landed right after the first text and was replaced there.
  const std::string afterSecond = afterFirst + refined;
  EXPECT_TRUE(desktoptest::waitUntil([&] { return field.content() == afterSecond; }, 10s))
      << "the field's own file: " << field.content();
  EXPECT_EQ(reader.focusedValue(afterSecond), afterSecond);
  const auto finalizerCalls = run.rt.journal("cli");
  EXPECT_TRUE(std::any_of(finalizerCalls.begin(), finalizerCalls.end(), [](const auto& call) {
    return call.dump().find("finalize-audio") != std::string::npos;
  }));

  // ---- Third dictation: the whisper server answers 500 and the tool fails;
  // the user is notified, the row says why and the clip is kept.
  run.rt.writeScenario({{"/inference", {{{"status", 500}, {"body", {{"error", "model crashed"}}}}}},
                        {"dictate-audio", {{{"exit", 1}, {"stderr", "the recogniser is broken"}}}}});
  const Dictation third = dictate({"four", "five", "six"}, false);
  ASSERT_FALSE(third.runID.empty());
  rows = historyRows(run.history(), third.runID);
  ASSERT_EQ(rows.size(), 1u) << diagnose();
  EXPECT_EQ(rows[0].value("status", ""), "failed");
  EXPECT_EQ(rows[0].value("error_type", ""), "asr_error");
  EXPECT_EQ(rows[0].value("audio_retained", false), true);
  const std::string keptClip = rows[0].value("audio_path", "");
  EXPECT_TRUE(!keptClip.empty() && fs::exists(keptClip)) << rows[0].dump();
  EXPECT_TRUE(desktoptest::waitUntil(
      [&] {
        for (const auto& n : notifications.received()) {
          if (n.summary == "Parlowen Local transcription failed" &&
              n.body.find("the recogniser is broken") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      20s))
      << diagnose();
  EXPECT_TRUE(lastEvent(run.eventLog(), "native_whisper_server_fallback", third.runID)) << "the server failed first";
  const auto toolCalls = run.rt.journal("cli");
  EXPECT_TRUE(std::any_of(toolCalls.begin(), toolCalls.end(), [&](const auto& call) {
    const std::string line = call.dump();
    return line.find("dictate-audio") != std::string::npos && line.find(third.runID) != std::string::npos;
  })) << "then the tool was asked";
  EXPECT_EQ(field.content(), afterSecond) << "nothing was pasted";

  // ---- Fourth dictation aimed at a focused button: no field takes the
  // paste, so the HUD offers the text to copy.
  TargetWindow button(run.rt.root() / "button.txt", "ParlowenE2EButton", "Send", true);
  ASSERT_TRUE(button.ready());
  ASSERT_TRUE(reader.waitForFront(button.pid()));
  const Dictation fourth = dictate({"seven", "eight", "nine", "yes"}, false);
  ASSERT_FALSE(fourth.runID.empty());
  // A button takes no paste: none is attempted, the row is a copy offer.
  EXPECT_FALSE(lastEvent(run.eventLog(), "paste_attempt_result", fourth.runID));
  rows = historyRows(run.history(), fourth.runID);
  ASSERT_GE(rows.size(), 1u);
  EXPECT_EQ(rows[0].value("status", ""), "copy_fallback") << rows[0].dump();
  EXPECT_EQ(rows[0].value("corrected_text", ""), "seven eight nine yes");
  std::optional<TestDisplay::Shot> toast;
  EXPECT_TRUE(desktoptest::waitUntil(
      [&] {
        auto shot = display.grab();
        // The toast holds the text and a Copy button: far wider and taller
        // than the working signal that may still show before it.
        const auto box = difference(idleScreen, shot, hudBand(shot));
        if (box.pixels < hudPixels || box.width() < 150 || box.height() < 24) return false;
        toast = std::move(shot);
        return true;
      },
      15s, pumpBriefly))
      << "the copy offer showed";
  const fs::path toastShot = AppRun::artifacts() / "hud-copy-offer.png";
  if (toast) {
    EXPECT_TRUE(writePNG(*toast, toastShot));
  }
  button.close();

  // ---- Quit from the tray's menu ends the program with status 0.
  menu = host.menu();
  const auto* quit = findEntry(menu, "Quit");
  ASSERT_TRUE(quit);
  ASSERT_TRUE(host.click(quit->id));
  ASSERT_TRUE(program.waitForExit(30s)) << diagnose();
  const auto exit = program.exit();
  ASSERT_TRUE(exit);
  EXPECT_FALSE(exit->signaled);
  EXPECT_EQ(exit->status, 0) << diagnose();

  // What the run measured, from its own events and rows.
  const auto firstRow = historyRows(run.history(), first.runID).at(0);
  EXPECT_TRUE(firstRow.value("timings", json::object()).contains("capture_startup_ms"));
  const auto recordingStarted = eventsOf(run.eventLog(), "recording_started", first.runID).at(0);
  std::cout << "[ screenshot ] " << hudShot.string() << " (the recording HUD; screen area changed: x " << hudBox.left
            << "-" << hudBox.right << ", y " << hudBox.top << "-" << hudBox.bottom << ")\n"
            << "[ screenshot ] " << toastShot.string() << " (the copy offer after a dictation aimed at a button)\n"
            << "[ field      ] " << field.content() << "\n"
            << "[ timing     ] key press to recording_started, seen by the test: " << first.pressToRecording << " s\n"
            << "[ event      ] recording_started " << recordingStarted.dump() << "\n"
            << "[ event      ] paste_attempt_result " << firstPaste->dump() << "\n"
            << "[ row        ] timings " << firstRow.value("timings", json::object()).dump() << "\n";
}
