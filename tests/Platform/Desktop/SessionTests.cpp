/*
 * Tests DesktopWorkspace against the private D-Bus session bus and X display. FakeLogind owns the
 * login1 name through BusPeer, answers every method call with one session path, and emits
 * PrepareForSleep and PropertiesChanged on demand. The workspace is pointed at the same bus by
 * privateOptions and turns those signals into didWake and sessionDidBecomeActive notices. Further
 * tests cover activation through GTK focus, opening URLs and folders through a recording opener
 * script, screen capture under a panel, and the reduce-motion fact read from GTK settings.
 */
#include "Platform/App/InertDesktop.hpp"
#include "Platform/Desktop/DesktopWorkspace.hpp"
#include "Platform/Desktop/GLibMainLoop.hpp"
#include "Platform/Desktop/GtkWindows.hpp"
#include "tests/Platform/Desktop/DesktopSession.hpp"
#include "tests/support/desktop/BusPeer.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>

namespace app = platform::app;
using platform::desktop::DesktopWorkspace;
namespace fs = std::filesystem;

namespace {

// Introspection data for the manager members the fake serves. The vtable's handler ignores the
// method name, so any call gets the session path back.
const char* loginXml = R"(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <signal name="PrepareForSleep"><arg type="b"/></signal>
  </interface>
</node>)";
// The object path the fake hands out for any PID, and the path whose property changes
// sessionActive emits.
const char* sessionPath = "/org/freedesktop/login1/session/test";

/// logind on the private bus: a manager that names one session, and signals on demand.
struct FakeLogind {
  desktoptest::BusPeer peer;
  bool start() {
    // The setup lambda receives the peer's connection and reports whether the object was
    // registered.
    return peer.start("org.freedesktop.login1", [](GDBusConnection* c) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(loginXml, nullptr);
      // Static so the vtable outlives the registration. The unary + turns the captureless lambda
      // into the plain function pointer GDBus expects.
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
              GDBusMethodInvocation* invocation,
              gpointer) { g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", sessionPath)); },
          nullptr, nullptr, {}};
      const guint id =
          g_dbus_connection_register_object(c, "/org/freedesktop/login1", info->interfaces[0], &vtable, nullptr, nullptr,
                                            nullptr);
      g_dbus_node_info_unref(info);
      return id != 0;
    });
  }
  void emit(const char* path, const char* iface, const char* member, GVariant* args) {
    // Sinking the floating reference first keeps args alive through the emit. The unref after it
    // releases args exactly once.
    g_variant_ref_sink(args);
    peer.invoke([&] {
      g_dbus_connection_emit_signal(peer.connection(), nullptr, path, iface, member, args, nullptr);
      // Flushing makes the signal leave before emit returns, so the test's wait starts with the
      // signal already on the bus.
      g_dbus_connection_flush_sync(peer.connection(), nullptr, nullptr);
    });
    g_variant_unref(args);
  }
  void sleep(bool going) {
    emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", going));
  }
  // Matches a property-change signal for the session: one Active entry in the changed map and an
  // empty invalidated list.
  void sessionActive(bool active) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Active", g_variant_new_boolean(active));
    emit(sessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr));
  }
};

// The login bus address is the private session bus where FakeLogind runs. self carries this
// process's pid and the identifier the activation test expects back.
DesktopWorkspace::Options privateOptions() {
  DesktopWorkspace::Options o;
  o.loginBusAddress = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  o.self = {static_cast<int>(::getpid()), std::string("app.parlowen.hotkey"), "ParlowenHotkey"};
  return o;
}

// Keeps dispatching for ms milliseconds in 5 ms steps, so a late or duplicate notice would arrive
// before the counts are checked.
void settle(platform::desktop::GLibMainLoop& loop, int ms = 200) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    loop.runPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

TEST(DesktopWorkspace, wakeAndSessionActivationComeFromLogindWhileObserved) {
  REQUIRE_X_SESSION();
  FakeLogind logind;
  ASSERT_TRUE(logind.start());
  platform::desktop::GLibMainLoop loop;
  DesktopWorkspace workspace(std::make_shared<app::inert::EmptyWorkspace>(), privateOptions());
  int wakes = 0, actives = 0;
  auto wake = workspace.observe(app::WorkspaceNotification::didWake, [&](const auto&) { ++wakes; });
  auto active = workspace.observe(app::WorkspaceNotification::sessionDidBecomeActive, [&](const auto&) { ++actives; });

  logind.sleep(true);  // going to sleep is not a wake
  logind.sleep(false);
  // Only the PrepareForSleep(false) signal may count, giving exactly one wake.
  ASSERT_TRUE(desktoptest::waitUntil([&] { return wakes == 1; }, std::chrono::seconds(10), [&] { loop.runPending(); }));
  // Settling after the wait proves no second wake follows.
  settle(loop);
  EXPECT_EQ(wakes, 1);

  // Going inactive and then active is one transition into the active state.
  logind.sessionActive(false);
  logind.sessionActive(true);
  ASSERT_TRUE(desktoptest::waitUntil([&] { return actives == 1; }, std::chrono::seconds(10), [&] { loop.runPending(); }));
  logind.sessionActive(true);  // still active: nothing new
  settle(loop);
  EXPECT_EQ(actives, 1);

  // Dropping the observation handle ends the observation, so the next wake must not reach the
  // counter.
  wake.reset();
  logind.sleep(false);
  settle(loop, 300);
  EXPECT_EQ(wakes, 1) << "no notice after the observation ended";
}

TEST(DesktopWorkspace, theApplicationIsActiveWhenOneOfItsWindowsGainsTheFocus) {
  REQUIRE_X_SESSION();
  auto loop = std::make_shared<platform::desktop::GLibMainLoop>();
  DesktopWorkspace workspace(std::make_shared<app::inert::EmptyWorkspace>(), privateOptions());
  platform::desktop::GtkWindowServer windows(loop);
  // GTK activation is forwarded to applicationActivated, which is what produces the
  // applicationDidActivate notice observed below.
  windows.setActivationHandler([&] { workspace.applicationActivated(); });
  std::optional<app::RunningApplication> activated;
  auto observation = workspace.observe(app::WorkspaceNotification::applicationDidActivate,
                                       [&](const std::optional<app::RunningApplication>& a) { activated = a; });
  app::WindowOptions options;
  options.title = "History";
  options.size = {300, 200};
  auto window = windows.makeWindow(options);
  window->makeKeyAndOrderFront();
  ASSERT_TRUE(desktoptest::waitUntil([&] { return activated.has_value(); }, std::chrono::seconds(10),
                                     [&] { loop->runPending(); }));
  // The activated application carries the pid and identifier given in privateOptions.
  EXPECT_EQ(activated->pid, ::getpid());
  EXPECT_EQ(activated->bundleIdentifier, std::optional<std::string>("app.parlowen.hotkey"));
  window->close();
}

TEST(DesktopWorkspace, opensUrlsAndFoldersAsOneArgumentAndRevealsThroughTheFolderWithoutAFileManager) {
  REQUIRE_X_SESSION();
  const fs::path dir = fs::temp_directory_path() / "opener";
  fs::create_directories(dir);
  const fs::path log = dir / "opened.txt";
  const fs::path opener = dir / "record-open";
  {
    // The script appends "argument count|first argument" per run. A URL with a space and a
    // semicolon must therefore log as one line starting with 1.
    std::ofstream script(opener);
    script << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << log.string() << "'\n";
  }
  // owner_all includes execute, so the workspace can run the script directly.
  fs::permissions(opener, fs::perms::owner_all);
  auto options = privateOptions();
  options.opener = opener.string();
  DesktopWorkspace workspace(std::make_shared<app::inert::EmptyWorkspace>(), options);
  const fs::path archive = dir / "Archive folder";
  fs::create_directories(archive);
  std::ofstream(archive / "take 1.wav") << "x";

  // Only the https URL opens. The other scheme, a leading dash, text without a scheme and the
  // empty string are all refused and log nothing.
  const struct {
    std::string url;
    bool opens;
  } urls[] = {{"https://example.org/help?q=a b;rm -rf", true},
              {"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone", false},
              {"-n", false},
              {"no scheme at all", false},
              {"", false}};
  int expectedLines = 0;
  for (const auto& c : urls) {
    EXPECT_EQ(workspace.openURL(c.url), c.opens) << c.url;
    // The bool adds 1 or 0 to the line count.
    expectedLines += c.opens;
  }
  EXPECT_TRUE(workspace.openFolder(archive));
  EXPECT_FALSE(workspace.openFolder(dir / "missing"));
  workspace.revealFile(archive / "take 1.wav");  // no file manager on the private bus
  // Two more lines: one from openFolder and one from revealFile falling back to the folder, both
  // naming the archive directory.
  expectedLines += 2;
  std::vector<std::string> lines;
  // The log is re-read on each poll, because the opener may still be running when the calls
  // return.
  ASSERT_TRUE(desktoptest::waitUntil([&] {
    std::ifstream in(log);
    lines.clear();
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return static_cast<int>(lines.size()) >= expectedLines;
  }));
  // Sorting removes any dependence on run order. "1|/…" sorts before "1|https…" because '/' comes
  // before 'h'.
  std::sort(lines.begin(), lines.end());
  const std::vector<std::string> expected = {"1|" + archive.string(), "1|" + archive.string(),
                                             "1|https://example.org/help?q=a b;rm -rf"};
  EXPECT_EQ(lines, expected);
  fs::remove_all(dir);
}

TEST(DesktopWorkspace, readsScreenAreasFromTheRootWindowAndReduceMotionFromGtk) {
  REQUIRE_X_SESSION();
  auto loop = std::make_shared<platform::desktop::GLibMainLoop>();
  DesktopWorkspace workspace(std::make_shared<app::inert::EmptyWorkspace>(), privateOptions());
  platform::desktop::GtkWindowServer windows(loop);
  app::WindowOptions options;
  options.style = app::WindowOptions::Style::panel;
  options.size = {40, 30};
  // A 40×30 green panel at (100, 300). The capture rectangle (110, 305) sized 10×8 lies wholly
  // inside it.
  auto panel = windows.makeWindow(options);
  auto box = std::make_shared<app::Box>();
  box->backgroundColor = app::Color::rgb(0, 1, 0);
  panel->setContent(box);
  const app::Rect frame{{100, 300}, {40, 30}};
  panel->setFrame(frame);
  panel->orderFront();
  // 400 ms of pumping lets the panel be mapped and painted before the screen is read.
  settle(*loop, 400);
  EXPECT_TRUE(workspace.preflightScreenCaptureAccess());
  const auto image = workspace.captureScreenBelowWindow({{110, 305}, {10, 8}}, panel->windowNumber());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 10);
  EXPECT_EQ(image->height, 8);
  // The first pixel is the panel's own green, so the named window is part of the captured image.
  EXPECT_EQ(image->rgba[0], 0);
  EXPECT_EQ(image->rgba[1], 255);
  EXPECT_EQ(image->rgba[2], 0);
  panel->orderOut();

  platform::desktop::DesktopProcessFacts facts(std::make_shared<app::SystemProcessFacts>());
  // reduceMotion is the inverse of gtk-enable-animations, and each call reads the current setting.
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  EXPECT_TRUE(facts.reduceMotion());
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", TRUE, nullptr);
  EXPECT_FALSE(facts.reduceMotion());
}
