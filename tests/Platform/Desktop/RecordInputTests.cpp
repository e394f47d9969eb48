/*
 * Checks that XInputMonitoring, limited to RECORD, turns real X input into the app's event stream.
 * A separate XTest connection types keys and clicks buttons, and an XTestKeySynthesizer sharing
 * the monitor's ledger posts one keystroke of its own. The test pumps the GLib loop until the
 * final Escape release arrives. It then compares the full recorded sequence with the expected
 * kinds, key codes, modifier flags and timestamps.
 */
#include "Platform/Desktop/GLibMainLoop.hpp"
#include "Platform/Desktop/XConnection.hpp"
#include "Platform/Desktop/XInputMonitoring.hpp"
#include "Platform/Desktop/XTestKeySynthesizer.hpp"
#include "tests/Platform/Desktop/DesktopSession.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace app = platform::app;

/// Keys and buttons pressed through XTest on a connection of the test's own.
class RecordTypist {
 public:
  // False when the display could not be opened; the test checks this before typing.
  bool ok() const { return static_cast<bool>(c_); }
  void key(unsigned long sym, bool press) {
    XTestFakeKeyEvent(c_.display(), XKeysymToKeycode(c_.display(), sym), press, CurrentTime);
    // XSync waits until the server has taken the fake event, so successive calls reach it in the
    // order the test issues them.
    XSync(c_.display(), False);
  }
  void click(unsigned button) {
    XTestFakeButtonEvent(c_.display(), button, True, CurrentTime);
    XTestFakeButtonEvent(c_.display(), button, False, CurrentTime);
    XSync(c_.display(), False);
  }

 private:
  platform::desktop::XConnection c_;
};

// One expected event row; the comparison loop ignores keyCode for the two mouse kinds.
struct RecordExpected {
  app::InputEventKind kind;
  app::KeyCode keyCode;
  app::EventFlags flags;
};

}  // namespace

TEST(XInputMonitoringRecord, withoutXInput2TheSessionTapRecordsCoreEventsAndDropsRepeatsAndOurModifiers) {
  REQUIRE_X_SESSION();
  auto loop = std::make_shared<platform::desktop::GLibMainLoop>();
  auto ledger = std::make_shared<platform::desktop::SyntheticKeyLedger>();
  // With recordOnly set the monitor has no XInput2, which is why the hid placement below must be
  // refused.
  platform::desktop::XInputMonitoring input(loop, ledger, /*recordOnly=*/true);
  ASSERT_TRUE(input.preflightListenAccess()) << "RECORD is there";
  const uint64_t all = app::eventMaskBit(app::InputEventKind::keyDown) | app::eventMaskBit(app::InputEventKind::keyUp) |
                       app::eventMaskBit(app::InputEventKind::flagsChanged) |
                       app::eventMaskBit(app::InputEventKind::leftMouseDown) |
                       app::eventMaskBit(app::InputEventKind::rightMouseDown) |
                       app::eventMaskBit(app::InputEventKind::otherMouseDown);
  EXPECT_FALSE(input.installListenTap(app::TapPlacement::hid, all, [](const app::InputEvent&) {}))
      << "the hid placement needs XInput2";
  std::vector<app::InputEvent> events;
  // Events are appended in arrival order; the callback must run on the loop's main thread.
  auto tap = input.installListenTap(app::TapPlacement::session, all, [&](const app::InputEvent& e) {
    EXPECT_TRUE(loop->isMainThread());
    events.push_back(e);
  });
  ASSERT_TRUE(tap);

  // Shares the monitor's ledger, so this synthesizer's own keystroke can be told apart from the
  // user's keys.
  platform::desktop::XTestKeySynthesizer keys(ledger, [] { return false; });
  RecordTypist user;
  ASSERT_TRUE(user.ok());
  const auto before = loop->clock().monotonicNow();
  user.key(XK_Control_L, true);
  // want holds a single flagsChanged for this press, so the repeated press must be dropped.
  user.key(XK_Control_L, true);  // auto-repeat: a second press while down
  user.key(XK_c, true);
  user.key(XK_c, false);
  user.key(XK_Control_L, false);
  user.click(1);
  user.click(3);
  // otherMouseDown is in the mask, yet want has no row for this click, so wheel steps are expected
  // to be dropped.
  user.click(5);  // a wheel step
  // The synthesized Control press and release produce no flagsChanged rows. Only the V down and up
  // appear, flagged like the user's Ctrl+C.
  EXPECT_TRUE(keys.postKeyStroke(app::keycode::v, app::modifier::command));
  user.key(XK_Escape, true);
  user.key(XK_Escape, false);
  // Escape's release is the last input, expected as keyCode 53. Once it has arrived, everything
  // before it has been delivered. runPending dispatches queued callbacks between checks.
  ASSERT_TRUE(desktoptest::waitUntil(
      [&] { return !events.empty() && events.back().kind == app::InputEventKind::keyUp && events.back().keyCode == 53; },
      std::chrono::seconds(10), [&] { loop->runPending(); }));
  const auto after = loop->clock().monotonicNow();

  // Key-downs made while Control is held carry both bits; the matching key-ups carry control
  // alone.
  constexpr app::EventFlags ctrlCmd = app::modifier::control | app::modifier::command;
  const std::vector<RecordExpected> want = {
      {app::InputEventKind::flagsChanged, app::keycode::controlLeft, app::modifier::control},
      {app::InputEventKind::keyDown, 8, ctrlCmd},
      {app::InputEventKind::keyUp, 8, app::modifier::control},
      {app::InputEventKind::flagsChanged, app::keycode::controlLeft, 0},
      {app::InputEventKind::leftMouseDown, 0, 0},
      {app::InputEventKind::rightMouseDown, 0, 0},
      // our own Ctrl+V: the V alone, with the Command mask
      {app::InputEventKind::keyDown, app::keycode::v, ctrlCmd},
      {app::InputEventKind::keyUp, app::keycode::v, app::modifier::control},
      {app::InputEventKind::keyDown, 53, 0},
      {app::InputEventKind::keyUp, 53, 0},
  };
  // An exact count shows that the repeat, the wheel step and the synthesizer's modifiers were all
  // dropped.
  ASSERT_EQ(events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(events[i].kind, want[i].kind) << i;
    if (want[i].kind != app::InputEventKind::leftMouseDown && want[i].kind != app::InputEventKind::rightMouseDown) {
      EXPECT_EQ(events[i].keyCode, want[i].keyCode) << i;
    }
    EXPECT_EQ(events[i].flags, want[i].flags) << i;
    // before and after are read from the same loop clock around the whole input, so each seenAt
    // must fall inside that window.
    EXPECT_GE(events[i].seenAt, before) << i;
    EXPECT_LE(events[i].seenAt, after) << i;
  }
}
