#include "Platform/Desktop/GLibMainLoop.hpp"
#include "Platform/Desktop/InputNormaliser.hpp"
#include "Platform/Desktop/XConnection.hpp"
#include "Platform/Desktop/XGlobalHotkeys.hpp"
#include "Platform/Desktop/XInputMonitoring.hpp"
#include "Platform/Desktop/XTestKeySynthesizer.hpp"
#include "tests/Platform/Desktop/DesktopSession.hpp"

#include <functional>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <X11/XF86keysym.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// The platform's names stay in this namespace: a using-directive at file scope
// would make X11's Window and KeyCode ambiguous for a later file of the batch.
namespace input_desktop_tests {
using namespace platform::app;
using platform::desktop::GLibMainLoop;
using platform::desktop::InputNormaliser;
using platform::desktop::SyntheticKeyLedger;
using platform::desktop::XConnection;

namespace {

constexpr EventFlags ctrlCmd = modifier::control | modifier::command;

struct Expected {
  InputEventKind kind;
  platform::app::KeyCode keyCode;
  EventFlags flags;
};

std::string describe(const InputEvent& e) {
  return "kind " + std::to_string(static_cast<uint32_t>(e.kind)) + " code " + std::to_string(e.keyCode) +
         " flags " + std::to_string(e.flags);
}

/// Presses and releases keys and buttons as the user would, through XTest on
/// a connection of the test's own.
class User {
 public:
  User() : c_() {}
  bool ok() const { return static_cast<bool>(c_); }
  void key(unsigned long sym, bool press) {
    XTestFakeKeyEvent(c_.display(), XKeysymToKeycode(c_.display(), sym), press, CurrentTime);
    XSync(c_.display(), False);
  }
  void tap(unsigned long sym) {
    key(sym, true);
    key(sym, false);
  }
  void click(unsigned button) {
    XTestFakeButtonEvent(c_.display(), button, True, CurrentTime);
    XTestFakeButtonEvent(c_.display(), button, False, CurrentTime);
    XSync(c_.display(), False);
  }
  XConnection& connection() { return c_; }

 private:
  XConnection c_;
};

}  // namespace

TEST(InputNormaliser, modifierKeysBecomeFlagsChangedAndOtherKeysCarryTheHeldFlags) {
  struct Step {
    bool press;
    unsigned long sym;
    unsigned xcode;
    Expected want;
  };
  const std::vector<Step> steps = {
      {true, XK_Control_L, 37, {InputEventKind::flagsChanged, keycode::controlLeft, modifier::control}},
      {true, XK_v, 55, {InputEventKind::keyDown, keycode::v, ctrlCmd}},
      {false, XK_v, 55, {InputEventKind::keyUp, keycode::v, modifier::control}},
      {true, XK_Control_R, 105, {InputEventKind::flagsChanged, keycode::controlRight, modifier::control}},
      {false, XK_Control_L, 37, {InputEventKind::flagsChanged, keycode::controlLeft, modifier::control}},
      {false, XK_Control_R, 105, {InputEventKind::flagsChanged, keycode::controlRight, 0}},
      {true, XK_Shift_L, 50, {InputEventKind::flagsChanged, 56, modifier::shift}},
      {true, XK_Z, 52, {InputEventKind::keyDown, keycode::z, modifier::shift}},
      {false, XK_Shift_L, 50, {InputEventKind::flagsChanged, 56, 0}},
      {true, XK_Alt_L, 64, {InputEventKind::flagsChanged, 58, modifier::option}},
      {true, XK_Super_L, 133, {InputEventKind::flagsChanged, 55, modifier::option | modifier::command}},
      {true, XK_space, 65, {InputEventKind::keyDown, keycode::space, modifier::option | modifier::command}},
      {false, XK_Alt_L, 64, {InputEventKind::flagsChanged, 58, modifier::command}},
      {false, XK_Super_L, 133, {InputEventKind::flagsChanged, 55, 0}},
      {true, XF86XK_WakeUp, 151, {InputEventKind::flagsChanged, keycode::function, modifier::function}},
      {false, XF86XK_WakeUp, 151, {InputEventKind::flagsChanged, keycode::function, 0}},
      {true, XK_F5, 71, {InputEventKind::keyDown, 256 + 71, 0}},
  };
  InputNormaliser n;
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto e = n.key(steps[i].press, steps[i].sym, steps[i].xcode);
    ASSERT_TRUE(e.has_value()) << i;
    EXPECT_EQ(e->kind, steps[i].want.kind) << i;
    EXPECT_EQ(e->keyCode, steps[i].want.keyCode) << i;
    EXPECT_EQ(e->flags, steps[i].want.flags) << i;
  }
  EXPECT_EQ(platform::desktop::keysymForKeyCode(keycode::space), static_cast<unsigned long>(XK_space));
  EXPECT_EQ(platform::desktop::keysymForKeyCode(keycode::v), static_cast<unsigned long>(XK_v));
}

TEST(InputNormaliser, buttonsOneAndThreeAreClicksOthersAreOtherClicksWheelStepsAreNothing) {
  InputNormaliser n;
  EXPECT_EQ(n.buttonPress(1)->kind, InputEventKind::leftMouseDown);
  EXPECT_EQ(n.buttonPress(3)->kind, InputEventKind::rightMouseDown);
  EXPECT_EQ(n.buttonPress(2)->kind, InputEventKind::otherMouseDown);
  EXPECT_EQ(n.buttonPress(8)->kind, InputEventKind::otherMouseDown);
  for (unsigned wheel : {4u, 5u, 6u, 7u}) EXPECT_FALSE(n.buttonPress(wheel).has_value()) << wheel;
}

TEST(SyntheticKeyLedger, dropsOnlyPostedEventsOnceEachAndForgetsStaleOnes) {
  SyntheticKeyLedger ledger;
  auto q = ledger.subscribe();
  auto other = ledger.subscribe();
  const auto t0 = platform::SteadyClock::now();
  ledger.willPost({{37, true, t0}, {37, false, t0}});
  EXPECT_FALSE(q->takeIfPosted(37, false, t0)) << "a release before its press is not ours";
  EXPECT_TRUE(q->takeIfPosted(37, true, t0));
  EXPECT_FALSE(q->takeIfPosted(37, true, t0)) << "each posted event is dropped once";
  EXPECT_TRUE(q->takeIfPosted(37, false, t0));
  EXPECT_TRUE(other->takeIfPosted(37, true, t0)) << "every watcher drops them";
  ledger.willPost({{50, true, t0}});
  EXPECT_FALSE(q->takeIfPosted(50, true, t0 + SyntheticKeyLedger::expiry + std::chrono::seconds(1)));
}

TEST(GLibMainLoop, runsWorkInTimeOrderFromAnyThreadAndStops) {
  GLibMainLoop loop;
  std::vector<int> order;
  loop.postAfter(Seconds(0.03), [&] { order.push_back(3); });
  loop.post([&] { order.push_back(1); });
  loop.post([&] { order.push_back(2); });
  int ticks = 0;
  auto timer = loop.scheduleRepeating(Seconds(0.005), [&](Timer& t) {
    if (++ticks == 3) t.invalidate();
  });
  // The last work waits for the timer's third tick, so that a loaded machine
  // that runs the timer late does not end the loop before it.
  std::function<void()> finish = [&] {
    EXPECT_TRUE(loop.isMainThread());
    if (ticks < 3) {
      loop.postAfter(Seconds(0.005), finish);
      return;
    }
    order.push_back(4);
    loop.terminate();
  };
  std::thread other([&] { loop.postAfter(Seconds(0.06), finish); });
  other.join();
  loop.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(timer->isValid());
  EXPECT_TRUE(loop.isTerminated());
}

TEST(GLibMainLoop, terminateBeforeRunIsNotLost) {
  GLibMainLoop loop;
  bool ran = false;
  loop.post([&] { ran = true; });
  loop.terminate();
  loop.run();  // returns at once
  EXPECT_TRUE(loop.isTerminated());
  EXPECT_FALSE(ran);
}

TEST(XInputMonitoring, reportsNormalisedEventsInOrderWithTimesAndDropsOurOwnModifiers) {
  REQUIRE_X_SESSION();
  auto loop = std::make_shared<GLibMainLoop>();
  auto ledger = std::make_shared<SyntheticKeyLedger>();
  platform::desktop::XInputMonitoring input(loop, ledger);
  ASSERT_TRUE(input.preflightListenAccess());
  std::vector<InputEvent> events;
  const uint64_t all = eventMaskBit(InputEventKind::keyDown) | eventMaskBit(InputEventKind::keyUp) |
                       eventMaskBit(InputEventKind::flagsChanged) | eventMaskBit(InputEventKind::leftMouseDown) |
                       eventMaskBit(InputEventKind::rightMouseDown) | eventMaskBit(InputEventKind::otherMouseDown);
  auto tap = input.installListenTap(TapPlacement::hid, all, [&](const InputEvent& e) {
    EXPECT_TRUE(loop->isMainThread());
    events.push_back(e);
  });
  ASSERT_TRUE(tap);
  EXPECT_TRUE(tap->isValid());
  EXPECT_TRUE(input.addGlobalMonitor(all, [](const InputEvent&) { ADD_FAILURE() << "the monitor stays silent"; }));

  bool terminal = false;
  platform::desktop::XTestKeySynthesizer keys(ledger, [&] { return terminal; });
  User user;
  ASSERT_TRUE(user.ok());
  const auto before = loop->clock().monotonicNow();
  user.tap(XK_Control_L);
  user.key(XK_Control_L, true);
  user.tap(XK_c);
  user.key(XK_Control_L, false);
  user.tap(XK_Shift_R);
  user.tap(XK_Control_R);
  user.click(1);
  user.click(3);
  user.click(2);
  user.click(4);  // a wheel step
  EXPECT_TRUE(keys.postKeyStroke(keycode::v, modifier::command));
  terminal = true;
  EXPECT_TRUE(keys.postKeyStroke(keycode::v, modifier::command));
  EXPECT_FALSE(keys.postKeyStroke(keycode::z, modifier::command)) << "Ctrl+Z is never sent into a terminal";
  user.tap(XK_Escape);
  ASSERT_TRUE(desktoptest::waitUntil(
      [&] { return !events.empty() && events.back().kind == InputEventKind::keyUp && events.back().keyCode == 53; },
      std::chrono::seconds(10), [&] { loop->runPending(); }))
      << [&] {
           std::string all;
           for (const auto& e : events) all += describe(e) + "\n";
           return all;
         }();
  const auto after = loop->clock().monotonicNow();

  const std::vector<Expected> want = {
      {InputEventKind::flagsChanged, keycode::controlLeft, modifier::control},
      {InputEventKind::flagsChanged, keycode::controlLeft, 0},
      {InputEventKind::flagsChanged, keycode::controlLeft, modifier::control},
      {InputEventKind::keyDown, 8, ctrlCmd},
      {InputEventKind::keyUp, 8, modifier::control},
      {InputEventKind::flagsChanged, keycode::controlLeft, 0},
      {InputEventKind::flagsChanged, 60, modifier::shift},
      {InputEventKind::flagsChanged, 60, 0},
      {InputEventKind::flagsChanged, keycode::controlRight, modifier::control},
      {InputEventKind::flagsChanged, keycode::controlRight, 0},
      {InputEventKind::leftMouseDown, 0, 0},
      {InputEventKind::rightMouseDown, 0, 0},
      {InputEventKind::otherMouseDown, 0, 0},
      // our own Ctrl+V: the V alone, with the Command mask
      {InputEventKind::keyDown, keycode::v, ctrlCmd},
      {InputEventKind::keyUp, keycode::v, modifier::control},
      // our own Ctrl+Shift+V into a terminal
      {InputEventKind::keyDown, keycode::v, ctrlCmd | modifier::shift},
      {InputEventKind::keyUp, keycode::v, modifier::control | modifier::shift},
      {InputEventKind::keyDown, 53, 0},
      {InputEventKind::keyUp, 53, 0},
  };
  ASSERT_EQ(events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(events[i].kind, want[i].kind) << i << ": " << describe(events[i]);
    if (want[i].kind == InputEventKind::keyDown || want[i].kind == InputEventKind::keyUp ||
        want[i].kind == InputEventKind::flagsChanged) {
      EXPECT_EQ(events[i].keyCode, want[i].keyCode) << i << ": " << describe(events[i]);
    }
    EXPECT_EQ(events[i].flags, want[i].flags) << i << ": " << describe(events[i]);
    EXPECT_GE(events[i].seenAt, before) << i;
    EXPECT_LE(events[i].seenAt, after) << i;
    if (i > 0) {
      EXPECT_GE(events[i].seenAt, events[i - 1].seenAt) << i;
    }
  }

  // A disabled tap reports nothing; the kinds outside its mask never come.
  tap->setEnabled(false);
  user.tap(XK_Escape);
  std::vector<InputEvent> clicks;
  auto clickTap = input.installListenTap(TapPlacement::session, eventMaskBit(InputEventKind::leftMouseDown),
                                         [&](const InputEvent& e) { clicks.push_back(e); });
  ASSERT_TRUE(clickTap);
  user.tap(XK_a);
  user.click(1);
  ASSERT_TRUE(desktoptest::waitUntil([&] { return !clicks.empty(); }, std::chrono::seconds(10),
                                     [&] { loop->runPending(); }));
  EXPECT_EQ(clicks.size(), 1u);
  EXPECT_EQ(events.size(), want.size());
}

TEST(XGlobalHotkeys, heldChordGivesOnePressAndOneReleaseAndATakenChordIsRefused) {
  REQUIRE_X_SESSION();
  auto loop = std::make_shared<GLibMainLoop>();
  User user;
  ASSERT_TRUE(user.ok());
  const uint32_t chord = hotkeymodifier::control | hotkeymodifier::option;
  const uint32_t sig = fourCharCode("PHKY");

  {
    // Another client holds Ctrl+Alt+Space: our registration is refused.
    Display* d = user.connection().display();
    const unsigned space = XKeysymToKeycode(d, XK_space);
    XGrabKey(d, space, ControlMask | Mod1Mask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    platform::desktop::XGlobalHotkeys taken(loop);
    EXPECT_NE(taken.registerHotkey(keycode::space, chord, sig, 1), 0);
    XUngrabKey(d, space, ControlMask | Mod1Mask, DefaultRootWindow(d));
    XSync(d, False);
  }

  platform::desktop::XGlobalHotkeys hotkeys(loop);
  std::vector<HotkeyEvent> got;
  ASSERT_EQ(hotkeys.installHandler([&](const HotkeyEvent& e) {
    EXPECT_TRUE(loop->isMainThread());
    got.push_back(e);
  }),
            0);
  ASSERT_EQ(hotkeys.registerHotkey(keycode::space, chord, sig, 7), 0);
  user.key(XK_Control_L, true);
  user.key(XK_Alt_L, true);
  for (int i = 0; i < 5; ++i) user.key(XK_space, true);  // the first press, then auto-repeat
  user.key(XK_space, false);
  user.key(XK_Alt_L, false);
  user.key(XK_Control_L, false);
  // Space alone and Ctrl+Space are not the chord.
  user.tap(XK_space);
  user.key(XK_Control_L, true);
  user.tap(XK_space);
  user.key(XK_Control_L, false);
  ASSERT_TRUE(desktoptest::waitUntil([&] { return got.size() >= 2; }, std::chrono::seconds(10),
                                     [&] { loop->runPending(); }));
  // Give stray events the chance to arrive before counting.
  desktoptest::waitUntil([] { return false; }, std::chrono::milliseconds(200), [&] { loop->runPending(); });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, HotkeyEventKind::pressed);
  EXPECT_EQ(got[1].kind, HotkeyEventKind::released);
  for (const auto& e : got) {
    EXPECT_EQ(e.signature, sig);
    EXPECT_EQ(e.id, 7u);
  }

  // With Caps Lock on the chord still works; unregistered it is free for others.
  user.tap(XK_Caps_Lock);
  user.key(XK_Control_L, true);
  user.key(XK_Alt_L, true);
  user.tap(XK_space);
  user.key(XK_Alt_L, false);
  user.key(XK_Control_L, false);
  user.tap(XK_Caps_Lock);
  ASSERT_TRUE(desktoptest::waitUntil([&] { return got.size() >= 4; }, std::chrono::seconds(10),
                                     [&] { loop->runPending(); }));
  EXPECT_EQ(hotkeys.unregisterHotkey(sig, 7), 0);
  EXPECT_NE(hotkeys.unregisterHotkey(sig, 7), 0);
  platform::desktop::XGlobalHotkeys second(loop);
  EXPECT_EQ(second.registerHotkey(keycode::space, chord, sig, 1), 0);
}

}  // namespace input_desktop_tests
