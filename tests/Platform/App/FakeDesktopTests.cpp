/*
 * Drives the fake desktop through the AppServices interfaces that FakeServices hands out. Desk
 * launches an editor as pid 501, brings it to the front, and pastes the way the app does, by
 * clearing the pasteboard, writing text and posting Command-V. The tests cover text fields reached
 * through accessibility with UTF-16 offsets, undo and scripted refusals, pasteboard change counts,
 * paste behaviours, workspace activation and input replay on a virtual run loop, hotkeys, status
 * menus, windows, alerts and notifications, and fitting-size layout. Timed behaviour moves only
 * when a test calls advance, sleep or runUntilIdle on the fake loop.
 */
#include "Platform/AppFakes/FakeServices.hpp"

#include <gtest/gtest.h>

using namespace platform::app;
using namespace platform::app::fake;

namespace {

// Members initialise in declaration order: services and desk depend on fakes, and editor depends
// on desk, so this order must be kept.
struct Desk {
  FakeServices fakes;
  AppServices services = fakes.services();
  FakeDesktop& desk = *fakes.desktop;
  std::shared_ptr<FakeApplication> editor = desk.launch(501, "com.example.editor", "Editor");

  Desk() { desk.bringToFront(editor); }

  /// What a paste does through the services: clipboard, then Command-V.
  void paste(const std::string& text) {
    services.pasteboard->clearContents();
    services.pasteboard->setString(text);
    ASSERT_TRUE(services.keys->postKeyStroke(keycode::v, modifier::command));
  }
  // Assumes a field is focused; the tests call it only after adding one.
  AccessibilityElement focused() { return services.accessibility->focusedElement().value.value(); }
};

}  // namespace

TEST(FakeTextField, PasteOverASelectionAfterAnEmojiAndACombiningAccentLandsAtUtf16Offsets) {
  Desk d;
  // "Hi 👍e\u0301 there": the emoji takes two UTF-16 units, the accent one more after its e.
  auto field = d.editor->addField("Hi \xF0\x9F\x91\x8D" "e\xCC\x81 there");
  auto element = d.focused();
  ASSERT_EQ(d.services.accessibility->setSelectedRange(element, {8, 5}), axerror::success);
  d.paste("world");
  EXPECT_EQ(field->text(), "Hi \xF0\x9F\x91\x8D" "e\xCC\x81 world");
  auto value = d.services.accessibility->stringAttribute(element, axattribute::value);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value.value, field->text());
  auto range = d.services.accessibility->selectedRange(element);
  ASSERT_TRUE(range.ok());
  // "world" is also 5 units, so after replacing 8..13 the caret sits collapsed at 8 + 5 = 13.
  EXPECT_EQ(*range.value, (TextRange16{13, 0}));

  // Undo brings back the value and the selection.
  ASSERT_TRUE(d.services.keys->postKeyStroke(keycode::z, modifier::command));
  EXPECT_EQ(field->text(), "Hi \xF0\x9F\x91\x8D" "e\xCC\x81 there");
  EXPECT_EQ(field->selection(), (TextRange16{8, 5}));

  // A selection past the end, or splitting nothing sensible, is refused by the field.
  EXPECT_EQ(d.services.accessibility->setSelectedRange(element, {10, 4}), axerror::illegalArgument);
  EXPECT_EQ(d.services.accessibility->setSelectedRange(element, {-1, 0}), axerror::illegalArgument);
}

TEST(FakeTextField, SelectionBehavioursAndValueRefusals) {
  Desk d;
  auto field = d.editor->addField("draft text");
  auto element = d.focused();
  auto& ax = *d.services.accessibility;
  ASSERT_EQ(ax.setSelectedRange(element, {0, 5}), axerror::success);

  // With ignore, the field reports success but keeps its old selection; with reject, it returns
  // whatever rejectCode holds.
  field->selectionBehaviour = FakeTextField::SelectionBehaviour::ignore;
  EXPECT_EQ(ax.setSelectedRange(element, {6, 4}), axerror::success);  // says yes…
  EXPECT_EQ(*ax.selectedRange(element).value, (TextRange16{0, 5}));   // …and keeps the old range

  field->selectionBehaviour = FakeTextField::SelectionBehaviour::reject;
  field->rejectCode = axerror::cannotComplete;
  EXPECT_EQ(ax.setSelectedRange(element, {6, 4}), axerror::cannotComplete);

  // While refuseValueCode holds a code, setValue fails with it and leaves the text alone;
  // resetting it lets writes through.
  field->refuseValueCode = axerror::attributeUnsupported;
  EXPECT_EQ(ax.setValue(element, "final"), axerror::attributeUnsupported);
  EXPECT_EQ(field->text(), "draft text");
  field->refuseValueCode.reset();
  EXPECT_EQ(ax.setValue(element, "final"), axerror::success);
  EXPECT_EQ(field->text(), "final");
  // setValue is recorded as an undoable edit, so undo brings back the text it replaced.
  EXPECT_TRUE(field->undo());
  EXPECT_EQ(field->text(), "draft text");

  field->role = "AXButton";
  EXPECT_EQ(*ax.stringAttribute(element, axattribute::role).value, "AXButton");

  // The value changes between two reads, as when the user types meanwhile.
  field->changeValueAfterReads(1, "draft text!");
  EXPECT_EQ(*ax.stringAttribute(element, axattribute::value).value, "draft text");
  EXPECT_EQ(*ax.stringAttribute(element, axattribute::value).value, "draft text!");

  // A vanished field turns every call on its element into invalidElement, while asking for focus
  // finds nothing and gives noValue.
  field->vanished = true;
  EXPECT_EQ(ax.stringAttribute(element, axattribute::value).error, axerror::invalidElement);
  EXPECT_EQ(ax.setSelectedRange(element, {0, 0}), axerror::invalidElement);
  EXPECT_EQ(ax.focusedElement().error, axerror::noValue);
}

TEST(FakeTextField, ElementHandlesCopyAndCompare) {
  Desk d;
  auto first = d.editor->addField("a");
  auto a1 = d.focused();
  auto a2 = d.focused();
  AccessibilityElement copy = a1;
  EXPECT_EQ(a1, a2);
  EXPECT_EQ(copy, a2);
  // Adding a field moves the focus to it, so the focused handle no longer equals the first
  // field's.
  d.editor->addField("b");
  EXPECT_FALSE(d.focused() == a1);
  // fieldOf maps a handle back to its fake field; application elements compare by pid and never
  // equal a field's element.
  EXPECT_EQ(FakeAccessibility::fieldOf(a1), first);
  EXPECT_EQ(d.services.accessibility->applicationElement(501), d.services.accessibility->applicationElement(501));
  EXPECT_FALSE(d.services.accessibility->applicationElement(501) == a1);
}

TEST(FakePasteboard, ChangeCountMovesOnEveryWriteUserWritesIncluded) {
  Desk d;
  auto& pb = *d.services.pasteboard;
  int64_t last = pb.changeCount();
  // Reports whether the count rose since the last check and records the new count, so each EXPECT
  // tests a single step.
  const auto moved = [&] {
    const bool m = pb.changeCount() > last;
    last = pb.changeCount();
    return m;
  };
  // Writes counted: clear (1), setString (2), clear (3), writeItems (4), then the user's copy
  // clears and writes (5, 6).
  pb.clearContents();
  EXPECT_TRUE(moved());
  pb.setString("one");
  EXPECT_TRUE(moved());
  // Building an item touches only the item; the pasteboard changes when writeItems is called.
  PasteboardItem item;
  item.setString("two");
  item.setData("image/png", {1, 2, 3});
  pb.clearContents();
  EXPECT_TRUE(moved());
  pb.writeItems({item});
  EXPECT_TRUE(moved());
  d.fakes.desktop->pasteboard().userCopies("mine");
  EXPECT_TRUE(moved());
  EXPECT_EQ(pb.string(), "mine");
  EXPECT_EQ(d.fakes.desktop->pasteboard().writes(), 6);  // the user's clear and write count too
  EXPECT_FALSE(moved());  // reads do not move it
  // userCopies cleared the two-representation item and left a single item.
  ASSERT_EQ(pb.items().size(), 1u);
}

TEST(FakeKeys, PasteIgnoredLateOrRefusedAndKeysReachTheInput) {
  Desk d;
  auto field = d.editor->addField("");
  std::vector<InputEvent> seen;
  // The tap listens for keyDown only, so each posted keystroke is seen once.
  auto tap = d.services.input->installListenTap(TapPlacement::hid, eventMaskBit(InputEventKind::keyDown),
                                                [&](const InputEvent& e) { seen.push_back(e); });
  ASSERT_TRUE(tap);
  tap->setEnabled(true);

  // With ignore, the keystroke posts successfully but the field never changes.
  d.editor->paste = PasteBehaviour::ignore;
  d.paste("lost");
  EXPECT_EQ(field->text(), "");

  // The late paste lands 0.5 s after the keystroke: advancing 0.3 s is too early, and sleeping
  // another 0.3 s reaches 0.6 s.
  d.editor->paste = PasteBehaviour::late;
  d.editor->pasteDelay = Seconds(0.5);
  d.paste("late");
  EXPECT_EQ(field->text(), "");
  d.fakes.loop->advance(Seconds(0.3));
  EXPECT_EQ(field->text(), "");
  d.fakes.loop->sleep(Seconds(0.3));  // a blocked main thread still sees it land
  EXPECT_EQ(*d.services.accessibility->stringAttribute(d.focused(), axattribute::value).value, "late");

  // With posting disabled, postKeyStroke returns false and nothing reaches the tap.
  d.fakes.desktop->keys().canPost = false;
  EXPECT_FALSE(d.services.keys->postKeyStroke(keycode::v, modifier::command));

  d.fakes.loop->runUntilIdle();
  // Two keystrokes were posted, by the ignored and the late paste; the refused third one never
  // arrived.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].keyCode, keycode::v);
  EXPECT_EQ(seen[0].flags, modifier::command);
  EXPECT_EQ(seen[0].kind, InputEventKind::keyDown);
}

TEST(FakeWorkspace, ApplicationsComeToTheFrontAtOnceLateOrNeverAndCanQuit) {
  Desk d;
  auto& ws = *d.services.workspace;
  auto late = d.fakes.desktop->launch(600, "com.example.late", "Late");
  // Late comes to the front 0.15 s after it is activated, Never not at all; activation still
  // returns true for both.
  late->front = FakeApplication::Front::late;
  late->frontDelay = Seconds(0.15);
  auto never = d.fakes.desktop->launch(601, "com.example.never", "Never");
  never->front = FakeApplication::Front::never;
  std::vector<int> activated;
  // Observing starts after the editor is already in front, so only later activations are recorded.
  auto obs = ws.observe(WorkspaceNotification::applicationDidActivate,
                        [&](const std::optional<RunningApplication>& app) { activated.push_back(app ? app->pid : 0); });

  EXPECT_EQ(ws.frontmostApplication()->pid, 501);
  EXPECT_TRUE(ws.activateIgnoringOtherApps(600));
  EXPECT_EQ(ws.frontmostApplication()->pid, 501);
  d.fakes.loop->sleep(Seconds(0.1));
  // At 0.1 s Late is not in front yet; by 0.2 s it has passed its 0.15 s delay.
  EXPECT_EQ(ws.frontmostApplication()->pid, 501);
  d.fakes.loop->sleep(Seconds(0.1));
  EXPECT_EQ(ws.frontmostApplication()->pid, 600);

  EXPECT_TRUE(ws.activateIgnoringOtherApps(601));
  d.fakes.loop->advance(Seconds(5));
  // Five seconds later Never is still not in front, and no second activation was announced.
  EXPECT_EQ(ws.frontmostApplication()->pid, 600);
  EXPECT_EQ(activated, (std::vector<int>{600}));

  // Quitting the front app leaves no frontmost app, and its pid can no longer be activated.
  d.fakes.desktop->quit(600);
  EXPECT_FALSE(ws.frontmostApplication().has_value());
  EXPECT_FALSE(ws.runningApplication(600).has_value());
  EXPECT_FALSE(ws.activateIgnoringOtherApps(600));
  EXPECT_EQ(ws.runningApplication(601)->bundleIdentifier, "com.example.never");
}

TEST(FakeInput, ReplaysSequencesAtVirtualTimesToTapsAndMonitors) {
  FakeServices fakes;
  auto services = fakes.services();
  auto& input = fakes.desktop->input();
  const uint64_t mask = eventMaskBit(InputEventKind::flagsChanged) | eventMaskBit(InputEventKind::keyDown);
  EXPECT_EQ(mask | eventMaskBit(InputEventKind::leftMouseDown) | eventMaskBit(InputEventKind::rightMouseDown) |
                eventMaskBit(InputEventKind::otherMouseDown),
            0x200140Au);

  // A failing placement makes installListenTap return null; the session placement still works.
  input.placementFails[TapPlacement::hid] = true;
  EXPECT_EQ(services.input->installListenTap(TapPlacement::hid, mask, [](const InputEvent&) {}), nullptr);
  std::vector<std::pair<InputEventKind, double>> tapped;
  auto tap = services.input->installListenTap(TapPlacement::session, mask, [&](const InputEvent& e) {
    // seenAt is on the fake loop's clock, so the counted seconds are the virtual times of the
    // replay script.
    tapped.emplace_back(e.kind, std::chrono::duration<double>(e.seenAt.time_since_epoch()).count());
  });
  ASSERT_TRUE(tap);
  tap->setEnabled(true);
  int monitored = 0;
  auto monitor = services.input->addGlobalMonitor(mask, [&](const InputEvent&) { ++monitored; });

  input.replay({{Seconds(0.5), InputEventKind::flagsChanged, keycode::function, modifier::function},
                {Seconds(1.0), InputEventKind::leftMouseDown},  // not in the mask
                {Seconds(1.5), InputEventKind::flagsChanged, keycode::function, 0}});
  // leftMouseDown is outside the mask, so both the tap and the monitor see only the two
  // flagsChanged events, at 0.5 s and 1.5 s.
  fakes.loop->advance(Seconds(2));
  ASSERT_EQ(tapped.size(), 2u);
  EXPECT_NEAR(tapped[0].second, 0.5, 1e-9);
  EXPECT_NEAR(tapped[1].second, 1.5, 1e-9);
  EXPECT_EQ(monitored, 2);

  // The tap gets tapDisabledByTimeout even though it is not in its mask, and it turns itself off;
  // the monitor does not receive it.
  input.disableTaps(InputEventKind::tapDisabledByTimeout);
  fakes.loop->runUntilIdle();
  EXPECT_EQ(tapped.back().first, InputEventKind::tapDisabledByTimeout);
  EXPECT_FALSE(tap->isEnabled());
  // The keyDown reaches the monitor (3) but not the disabled tap, which stays at 3 entries.
  input.send(InputEventKind::keyDown, 0, 0);
  fakes.loop->runUntilIdle();
  EXPECT_EQ(tapped.size(), 3u);  // a disabled tap hears nothing until re-enabled
  EXPECT_EQ(monitored, 3);
}

TEST(FakeHotkeys, RegistrationStatusesAndEvents) {
  FakeServices fakes;
  auto services = fakes.services();
  // Packs the four characters big-endian, one byte each: 'P' 0x50, 'R' 0x52, 'L' 0x4C, 'W' 0x57;
  // an empty string packs to 0.
  const uint32_t signature = fourCharCode("PRLW");
  EXPECT_EQ(signature, 0x50524C57u);
  EXPECT_EQ(fourCharCode(""), 0u);
  // registerHotkey returns whatever status is scripted here, so a failure code passes straight to
  // the caller.
  fakes.desktop->hotkeys().registerStatus = -9878;
  EXPECT_EQ(services.hotkeys->registerHotkey(keycode::space, hotkeymodifier::control | hotkeymodifier::option,
                                             signature, 1),
            -9878);
  fakes.desktop->hotkeys().registerStatus = 0;
  EXPECT_EQ(services.hotkeys->registerHotkey(keycode::space, 0x1800, signature, 1), 0);
  std::vector<HotkeyEventKind> events;
  EXPECT_EQ(services.hotkeys->installHandler([&](const HotkeyEvent& e) { events.push_back(e.kind); }), 0);
  fakes.desktop->hotkeys().press(signature, 1);
  fakes.desktop->hotkeys().release(signature, 1);
  // Id 2 was never registered, so its press is dropped; the rest reach the handler only when the
  // loop runs.
  fakes.desktop->hotkeys().press(signature, 2);  // not registered
  fakes.loop->runUntilIdle();
  EXPECT_EQ(events, (std::vector<HotkeyEventKind>{HotkeyEventKind::pressed, HotkeyEventKind::released}));
  EXPECT_EQ(services.hotkeys->unregisterHotkey(signature, 1), 0);
}

TEST(FakeShell, StatusMenuWindowsAlertsAndNotifications) {
  FakeServices fakes;
  auto services = fakes.services();
  auto item = services.statusBar->makeStatusItem("ParlowenStatusItem", true);
  auto menu = Menu::make();
  int dictations = 0, opened = 0, changes = 0;
  auto dictate = MenuItem::make("Start Dictation", [&] { ++dictations; }, "d");
  auto system = MenuItem::make("System: checking...");
  system->setEnabled(false);
  auto more = Menu::make("More");
  more->addItem(MenuItem::make("Export Diagnostics", [&] { ++dictations; }));
  auto moreItem = MenuItem::make("More");
  moreItem->setSubmenu(more);
  menu->addItem(dictate);
  menu->addItem(MenuItem::separator());
  menu->addItem(system);
  menu->addItem(moreItem);
  menu->setWillOpen([&] { ++opened; });
  menu->setChangeObserver([&] { ++changes; });
  item->setMenu(menu);
  auto& fakeItem = *fakes.statusBar->items.front();
  // Each choose opens the menu, even one that fails, so four calls give opened == 4. A disabled or
  // missing title returns false, and a submenu item is found by its title.
  EXPECT_TRUE(fakeItem.choose("Start Dictation"));
  EXPECT_FALSE(fakeItem.choose("System: checking..."));  // disabled
  EXPECT_TRUE(fakeItem.choose("Export Diagnostics"));     // in a submenu
  EXPECT_FALSE(fakeItem.choose("Missing"));
  // Export Diagnostics also increments dictations, hence 2.
  EXPECT_EQ(dictations, 2);
  EXPECT_EQ(opened, 4);
  system->setTitle("System: clear - load 0.10 - nominal");
  more->items().front()->setChecked(true);
  // One change comes from the top-level title and one from the checkmark inside More.
  EXPECT_EQ(changes, 2);  // changes in submenus reach the top menu's observer
  // frame() reports the frame the fake status bar placed the item at.
  fakeItem.placedFrame = Rect{{100, 880}, {24, 20}};
  EXPECT_EQ(item->frame()->origin.x, 100);

  auto window = services.windows->makeWindow({WindowOptions::Style::titled, "History", {400, 300}, std::nullopt});
  auto stack = std::make_shared<StackView>();
  auto label = std::make_shared<Label>();
  label->text = "Turn on";
  auto button = std::make_shared<Button>();
  button->title = "Open Login Items";
  int presses = 0;
  button->action = [&] { ++presses; };
  stack->arranged = {label, button};
  window->setContent(stack);
  bool closing = false;
  window->setWillClose([&] { closing = true; });
  EXPECT_TRUE(FakeWindowServer::pressButton(*window, "Open Login Items"));
  button->enabled = false;
  // pressButton finds the button by title and returns true, but a disabled button does not run its
  // action, so presses stays 1.
  EXPECT_TRUE(FakeWindowServer::pressButton(*window, "Open Login Items"));  // found, but disabled does nothing
  EXPECT_EQ(presses, 1);
  // texts lists label texts and button titles in arranged order.
  EXPECT_EQ(FakeWindowServer::texts(*window), (std::vector<std::string>{"Turn on", "Open Login Items"}));
  window->makeKeyAndOrderFront();
  EXPECT_TRUE(window->isKey());
  window->close();
  EXPECT_TRUE(closing);
  EXPECT_FALSE(window->isVisible());
  auto panel = services.windows->makeWindow({WindowOptions::Style::panel, "", {300, 80}, std::nullopt,
                                             WindowLevel::floating, true});
  panel->makeKeyAndOrderFront();
  EXPECT_FALSE(panel->isKey());  // panels never take the focus

  // One answer is queued, so the first alert gets firstButton and the second, with the queue used
  // up, gets secondButton; both callbacks wait for the loop.
  fakes.windows->alertAnswers.push_back(AlertResponse::firstButton);
  std::vector<AlertResponse> answers;
  services.windows->runAlert({"Turn on", "…", "Open Login Items", "Later"}, [&](AlertResponse r) { answers.push_back(r); });
  services.windows->runAlert({"Again", "…", "Yes", "No"}, [&](AlertResponse r) { answers.push_back(r); });
  EXPECT_TRUE(answers.empty());  // answered on the main loop
  fakes.loop->runUntilIdle();
  EXPECT_EQ(answers, (std::vector<AlertResponse>{AlertResponse::firstButton, AlertResponse::secondButton}));

  services.notifier->deliver("Parlowen hotkey unavailable", "OSStatus -9878.");
  ASSERT_EQ(fakes.notifier->delivered().size(), 1u);
}

TEST(FittingSize, StacksLabelsButtonsAndBoxesWithFixedMetrics) {
  FixedMetricsMeasurer m;  // 13 pt: 6.5 wide, 16.25 high
  auto label = std::make_shared<Label>();
  label->text = "abcd";
  auto wrapped = std::make_shared<Label>();
  wrapped->text = "aaaa bbbb cccc";
  wrapped->lineBreak = Label::LineBreak::wrap;
  // 40 / 6.5 ≈ 6.15, so six characters fit a line, and "aaaa bbbb cccc" breaks after each word.
  wrapped->preferredMaxWidth = 40;  // six characters a line: three lines
  auto hidden = std::make_shared<Label>();
  hidden->text = "hidden";
  hidden->hidden = true;
  auto stack = std::make_shared<StackView>();
  stack->spacing = 4;
  stack->insets = {2, 3, 2, 3};
  stack->arranged = {label, wrapped, hidden};
  // "abcd" is 4 × 6.5 = 26 wide, narrower than the wrapped label's 40, and the hidden label adds
  // neither size nor spacing. Width: 3 + 40 + 3 = 46. Height: 2 + 16.25 + 4 + 48.75 + 2 = 73, with
  // one spacing between the two visible labels.
  const Size s = fittingSize(*stack, m);
  EXPECT_DOUBLE_EQ(s.width, 3 + 40 + 3);  // the wrapped label takes its wrapping width
  EXPECT_DOUBLE_EQ(s.height, 2 + 16.25 + 4 + 3 * 16.25 + 2);
  wrapped->maximumLines = 2;
  // maximumLines caps the three wrapped lines at two: 2 × 16.25 = 32.5.
  EXPECT_DOUBLE_EQ(fittingSize(*wrapped, m).height, 2 * 16.25);
  auto button = std::make_shared<Button>();
  button->title = "Undo";
  button->minimumSize = Size{80, 10};
  // The 80-point minimum width beats "Undo" at 4 × 6.5 = 26, while the button's height comes out
  // above a single line of text and its 10-point minimum.
  const Size b = fittingSize(*button, m);
  EXPECT_DOUBLE_EQ(b.width, 80);
  EXPECT_GT(b.height, 16.25);
}
