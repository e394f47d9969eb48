/*
 * Checks the desktop layer against a live X session. It covers how a window's instance and class
 * map to an application identity, how the X11 workspace reports the front application, activates
 * another by pid, looks up applications by pid and reports screen geometry, and which backends the
 * service factory picks with and without a reachable display. Each X test starts with
 * REQUIRE_X_SESSION. Focus changes are polled with desktoptest::waitUntil rather than checked
 * once, since a new or activated window need not be front immediately.
 */
#include "Platform/App/InertDesktop.hpp"
#include "Platform/Desktop/ApplicationIdentity.hpp"
#include "Platform/Desktop/ClipboardPasteboard.hpp"
#include "Platform/Desktop/DesktopServices.hpp"
#include "Platform/Desktop/DesktopWorkspace.hpp"
#include "Platform/Desktop/GLibMainLoop.hpp"
#include "Platform/Desktop/X11Workspace.hpp"
#include "Platform/Desktop/XGlobalHotkeys.hpp"
#include "Platform/Desktop/XInputMonitoring.hpp"
#include "Platform/Desktop/XTestKeySynthesizer.hpp"
#include "tests/Platform/Desktop/DesktopSession.hpp"
#include "tests/Platform/Desktop/FieldWindow.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

using namespace platform::app;
using platform::desktop::X11Workspace;
using desktoptest::FieldWindow;
namespace identity = platform::desktop::identity;

TEST(ApplicationIdentity, eitherPartOfTheClassMatchesIgnoringCaseElseTheClassPartIsTheIdentifier) {
  // A known terminal, by instance or by class, in any case.
  EXPECT_TRUE(identity::isTerminal("xterm", "XTerm"));
  // Only the class names a terminal here, so a terminal class alone is enough whatever the
  // instance says.
  EXPECT_TRUE(identity::isTerminal("whatever", "KONSOLE"));
  EXPECT_FALSE(identity::isTerminal("gedit", "Gedit"));
  EXPECT_EQ(identity::bundleIdentifier("xterm", "XTerm"), identity::terminalIdentifier);
  // Two browsers, one named only by its class and one by both parts, resolve to the same
  // identifier through the table.
  EXPECT_EQ(identity::bundleIdentifier("Navigator", "firefox"), identity::bundleIdentifier("chromium", "Chromium"));
  // Unknown applications keep their class as written; the instance only when there is no class.
  EXPECT_EQ(identity::bundleIdentifier("gedit", "Gedit"), "Gedit");
  // An empty class falls back to the instance, and with both parts empty the identifier is empty
  // too.
  EXPECT_EQ(identity::bundleIdentifier("tool", ""), "tool");
  EXPECT_EQ(identity::bundleIdentifier("", ""), "");
}

TEST(X11Workspace, reportsTheFrontApplicationByPidAndClassAndActivatesAnotherByPid) {
  REQUIRE_X_SESSION();
  X11Workspace workspace;
  FieldWindow a({.windowClass = "ParlowenFieldA", .multiline = false, .text = ""});
  ASSERT_TRUE(a.ready());
  // Polled because opening a window does not make it front at once; a missing front application
  // counts as not yet.
  ASSERT_TRUE(desktoptest::waitUntil([&] {
    auto front = workspace.frontmostApplication();
    return front && front->pid == a.pid();
  }));
  // The class "xterm" makes this field window count as a terminal, so its bundle identifier comes
  // from the identity table and not from its class.
  FieldWindow b({.windowClass = "xterm", .multiline = false, .text = ""});
  ASSERT_TRUE(b.ready());
  ASSERT_TRUE(desktoptest::waitUntil([&] {
    auto front = workspace.frontmostApplication();
    return front && front->pid == b.pid();
  }));
  auto front = workspace.frontmostApplication();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->name, "xterm");
  EXPECT_EQ(front->bundleIdentifier, std::string(identity::terminalIdentifier)) << "the identity table applies";
  ASSERT_TRUE(workspace.frontWindowClass());
  EXPECT_TRUE(identity::isTerminal(workspace.frontWindowClass()->first, workspace.frontWindowClass()->second));

  // Activation is requested by pid alone; the call's result only says the request was made, and
  // the front change is awaited below.
  ASSERT_TRUE(workspace.activateIgnoringOtherApps(a.pid()));
  ASSERT_TRUE(desktoptest::waitUntil([&] {
    auto f = workspace.frontmostApplication();
    return f && f->pid == a.pid();
  })) << "activation brings the other window to the front";
  front = workspace.frontmostApplication();
  EXPECT_EQ(front->name, "ParlowenFieldA");
  // An unknown class passes through unchanged as both name and bundle identifier.
  EXPECT_EQ(front->bundleIdentifier, std::string("ParlowenFieldA"));

  // By pid: a process with windows by its window's class, one without by its
  // executable's name; a process that is gone is not running.
  auto byPid = workspace.runningApplication(b.pid());
  ASSERT_TRUE(byPid);
  EXPECT_EQ(byPid->name, "xterm");
  // The test process itself opens no window, so its identity falls back to its executable's name.
  auto self = workspace.runningApplication(getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->name, "test_PlatformDesktop");
  EXPECT_EQ(self->bundleIdentifier, std::string("test_PlatformDesktop"));
  EXPECT_FALSE(workspace.runningApplication(0x3ffffff0));
  // A process without windows cannot be activated, so activation reports failure.
  EXPECT_FALSE(workspace.activateIgnoringOtherApps(getpid())) << "no window to activate";
}

TEST(X11Workspace, screensAreTheServersMonitorsInBottomLeftCoordinates) {
  REQUIRE_X_SESSION();
  X11Workspace workspace;
  const auto screens = workspace.screens();
  // Expects the session's single 1280 by 800 monitor, with its frame reported in full.
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].frame, (Rect{{0, 0}, {1280, 800}}));
  // The visible frame may be smaller than the frame, for example where panels take space, but it
  // must lie within it and be non-empty.
  const auto& v = screens[0].visibleFrame;
  EXPECT_GE(v.minX(), 0);
  EXPECT_GE(v.minY(), 0);
  EXPECT_LE(v.maxX(), 1280);
  EXPECT_LE(v.maxY(), 800);
  EXPECT_GT(v.size.width * v.size.height, 0);
}

TEST(DesktopServices, usesTheX11BackendsWhenADisplayIsReachableAndTheInertOnesOtherwise) {
  REQUIRE_X_SESSION();
  {
    auto s = platform::desktop::makeDesktopServices();
    EXPECT_TRUE(std::dynamic_pointer_cast<platform::desktop::GLibMainLoop>(s.mainLoop));
    EXPECT_TRUE(std::dynamic_pointer_cast<platform::desktop::XInputMonitoring>(s.input));
    EXPECT_TRUE(std::dynamic_pointer_cast<platform::desktop::XGlobalHotkeys>(s.hotkeys));
    EXPECT_TRUE(std::dynamic_pointer_cast<platform::desktop::XTestKeySynthesizer>(s.keys));
    EXPECT_TRUE(std::dynamic_pointer_cast<platform::desktop::DesktopWorkspace>(s.workspace));
    EXPECT_TRUE(std::dynamic_pointer_cast<platform::desktop::ClipboardPasteboard>(s.pasteboard));
    EXPECT_TRUE(s.input->preflightListenAccess());
  }
  // DISPLAY is saved and restored straight after the factory call, so later tests still reach the
  // session even if an expectation below fails.
  const std::string display = std::getenv("DISPLAY");
  unsetenv("DISPLAY");
  auto s = platform::desktop::makeDesktopServices();
  setenv("DISPLAY", display.c_str(), 1);
  // Without a display each checked service is an inert one; the main loop and hotkeys are not
  // checked in this case.
  EXPECT_TRUE(std::dynamic_pointer_cast<inert::NoInput>(s.input));
  EXPECT_TRUE(std::dynamic_pointer_cast<inert::NoKeys>(s.keys));
  EXPECT_TRUE(std::dynamic_pointer_cast<inert::EmptyWorkspace>(s.workspace));
  EXPECT_TRUE(std::dynamic_pointer_cast<inert::ProcessPasteboard>(s.pasteboard));
}
