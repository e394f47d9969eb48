// The status item: its glyphs, its menu and the checks that keep it where
// the user can see it. The menu only calls actions other parts own.
#include "ParlowenHotkey/AppDelegate.hpp"
#include "Platform/System/SystemLog.hpp"

#include <cmath>

namespace parlowen {

namespace pa = platform::app;

namespace {

/// A menu action that reaches the delegate only while it lives.
std::function<void()> menuAction(const std::weak_ptr<AppDelegate>& weak, void (AppDelegate::*operation)()) {
  // The lambda holds only a weak pointer, so a click on a menu that outlives the delegate does
  // nothing instead of calling into a destroyed object.
  return [weak, operation] {
    if (const auto self = weak.lock()) ((*self).*operation)();
  };
}

// Each word starts with a space because applyMenuBarSymbol appends it directly to the app name to
// build the tooltip.
const char* menuBarStateWord(MenuBarState state) {
  switch (state) {
    case MenuBarState::idle: return " ready";
    case MenuBarState::recording: return " recording";
    case MenuBarState::processing: return " transcribing";
  }
  // Reached only for a value outside the three enumerators, which falls back to the idle word.
  return " ready";
}

/// A circle of `diameter` about the centre of an 18 × 18 image.
pa::Path orbCircle(double diameter) {
  pa::Path path;
  // The bounding square is centred on (9, 9). For diameter 10.4 the origin is (3.8, 3.8) and the
  // side is 10.4, so every ring and dot shares one centre.
  path.addEllipse(pa::Rect{{9 - diameter / 2, 9 - diameter / 2}, {diameter, diameter}});
  return path;
}

}  // namespace

void AppDelegate::setupMenu() {
  const std::string autosaveName = globals_.appName + ".statusItem";
  // Seeding runs before the status item is made under the same autosave name.
  seedMenuBarPositionIfNeeded(autosaveName);

  // Removing the previous item lets setupMenu run again without leaving two icons behind.
  if (shell.statusItem) services_.statusBar->removeStatusItem(shell.statusItem);
  auto item = services_.statusBar->makeStatusItem(autosaveName, /*removalAllowed=*/true);
  applyMenuBarSymbol(item, MenuBarState::idle);
  if (item) item->setToolTip(globals_.appName + " dictation");

  // Every menu callback below captures this weak pointer, so neither the menu nor its items keep
  // the delegate alive.
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  auto menu = pa::Menu::make();
  menu->setWillOpen([weak] {
    if (const auto self = weak.lock()) self->menuWillOpen();
  });
  // An item given no operation gets a null action and carries only its title. The entry is
  // returned so callers can keep it or set a check mark or submenu on it.
  const auto add = [&](std::string title, void (AppDelegate::*operation)() = nullptr, std::string key = "") {
    auto entry = pa::MenuItem::make(std::move(title), operation ? menuAction(weak, operation) : nullptr, std::move(key));
    menu->addItem(entry);
    return entry;
  };

  add("Hold Fn or Control in any text box");
  add("Fallback: Ctrl-Option-Space");
  // The title is a placeholder until a permission refresh replaces it; menuWillOpen runs one each
  // time the menu opens.
  auto permissionItem = add("Permissions: checking...", &AppDelegate::openInputMonitoringSettings);
  auto systemHealthItem = add("System: checking...");
  auto dictateItem = add("Dictate", &AppDelegate::toggleDictation, "d");
  // Kept even when meeting mode leaves it out of the menu.
  auto meetingItem = pa::MenuItem::make("Record Meeting", menuAction(weak, &AppDelegate::toggleMeetingRecording), "r");
  // The item is stored in shell below either way, so updateMenuState still sets its title and
  // keeps it disabled while meeting mode is off.
  if (globals_.meetingModeEnabled) menu->addItem(meetingItem);
  menu->addItem(pa::MenuItem::separator());
  auto modeItem = add("Mode: English Fast");
  auto captureEvalItem = add("Capture Eval Audio", &AppDelegate::toggleCaptureEvalAudio, "e");
  add("Show Transcript History", &AppDelegate::showTranscriptHistory, "h");
  auto copyLatestItem = add("Copy Latest Transcript", &AppDelegate::copyLatestTranscript, "c");
  add("Recover Last Failed Dictation", &AppDelegate::recoverLastFailedDictation, "r");
  add("Mark Latest Transcript Bad", &AppDelegate::markLatestTranscriptBad, "b");
  add("Teach a Word from Clipboard", &AppDelegate::learnClipboardCorrection, "l");
  add("Share Anonymous Diagnostics", &AppDelegate::toggleDiagnostics)->setChecked(diagnosticsOptedIn());
  auto launchAtLoginItem = add("Launch at Login", &AppDelegate::toggleLaunchAtLogin);
  // Checked only when the login item service reports enabled; any other status leaves it
  // unchecked.
  launchAtLoginItem->setChecked(services_.loginItem->status() == pa::LoginItemStatus::enabled);
  auto support = pa::Menu::make("Support");
  support->addItem(pa::MenuItem::make("Open History Folder", menuAction(weak, &AppDelegate::openHistoryFolder)));
  support->addItem(pa::MenuItem::make("Export Diagnostics", menuAction(weak, &AppDelegate::exportDiagnostics)));
  add("Support")->setSubmenu(support);
  menu->addItem(pa::MenuItem::separator());
  add("Quit", &AppDelegate::quit, "q");

  if (item) item->setMenu(menu);
  // These handles let updateMenuState and the permission code retitle and enable items later
  // without walking the menu.
  shell.statusItem = item;
  shell.permissionMenuItem = permissionItem;
  shell.systemHealthMenuItem = systemHealthItem;
  shell.dictateMenuItem = dictateItem;
  shell.meetingMenuItem = meetingItem;
  shell.modeMenuItem = modeItem;
  shell.captureEvalAudioMenuItem = captureEvalItem;
  shell.copyLatestMenuItem = copyLatestItem;
  shell.launchAtLoginMenuItem = launchAtLoginItem;

  // Must run after the handles are stored, because it reads every item through shell.
  updateMenuState();

  // The check holds the delegate weakly: the main loop belongs to the
  // delegate's services, so a strong hold would be a cycle that keeps both
  // alive when the loop never runs the check.
  services_.mainLoop->postAfter(pa::Seconds(0.5), [weak] {
    // The first audit runs as attempt 0, half a second after the menu is built.
    if (const auto self = weak.lock()) self->verifyMenuBarVisibility(0);
  });
}

void AppDelegate::updateMenuState() {
  // No run means idle, and the run's mode decides which of the two record items acts as a stop
  // button.
  const auto& run = pipeline.activeRun;
  const bool noRun = !run.has_value();
  const bool dictating = run && run->mode == RunMode::dictation;
  const bool meeting = run && run->mode == RunMode::meeting;
  if (const auto& item = shell.dictateMenuItem) {
    item->setTitle(dictating ? "Stop Dictation" : "Dictate");
    // Enabled while idle so it can start and while dictating so it can stop; a meeting run
    // disables it.
    item->setEnabled(noRun || dictating);
  }
  if (const auto& item = shell.meetingMenuItem) {
    item->setTitle(meeting ? "Stop Meeting Recording" : "Record Meeting");
    // The same rule as Dictate, with the added condition that meeting mode is on.
    item->setEnabled((noRun || meeting) && globals_.meetingModeEnabled);
  }
  if (const auto& item = shell.modeMenuItem) item->setTitle(meeting ? "Mode: Meeting" : "Mode: English Fast");
  if (const auto& item = shell.captureEvalAudioMenuItem) {
    // The capture toggle can only be changed between runs, and its check mark always follows the
    // current setting.
    item->setEnabled(noRun);
    item->setChecked(isCaptureEvalAudioEnabled());
  }
  if (const auto& item = shell.copyLatestMenuItem) {
    item->setEnabled(HistoryMenuPolicy::copyLatestEnabled(pipeline.latestTranscript,
                                                          history.latestHistoryTranscriptCache));
  }
}

void AppDelegate::menuWillOpen() { refreshPermissions(false); }

void AppDelegate::applyMenuBarSymbol(const std::shared_ptr<pa::StatusItem>& item, MenuBarState state) {
  if (!item) return;
  // Only the glyph shows the state. The title is emptied and the state word goes into the tooltip.
  item->setImage(menuBarOrbImage(state));
  item->setTitle("");
  item->setToolTip(globals_.appName + menuBarStateWord(state));
  // The visibility flags describe the stored status item, so they change only when this is that
  // item or no item is stored yet.
  if (item == shell.statusItem || !shell.statusItem) {
    menuBarImageShown_ = true;
    menuBarTitle_.clear();
  }
}

pa::Image AppDelegate::menuBarOrbImage(MenuBarState state) const {
  auto canvas = services_.drawing->makeCanvas(pa::Size{18, 18});
  const auto ring = [&](double diameter, double width, double opacity, std::vector<double> dashes = {}) {
    pa::StrokeStyle style;
    style.width = width;
    style.dashes = std::move(dashes);
    style.dashPhase = 0;
    // Every mark is black with varying opacity. The dash list is empty unless a caller passes one,
    // which gives a solid stroke.
    canvas->stroke(orbCircle(diameter), pa::Color::rgb(0, 0, 0, opacity), style);
  };
  const auto dot = [&](double diameter) { canvas->fill(orbCircle(diameter), pa::Color::rgb(0, 0, 0, 1)); };
  switch (state) {
    case MenuBarState::idle:
      ring(10.4, 1.6, 1.0);
      ring(15.2, 1.0, 0.42);
      break;
    case MenuBarState::recording:
      dot(8.4);
      ring(13.2, 1.2, 0.7);
      ring(16.8, 0.9, 0.34);
      break;
    case MenuBarState::processing:
      dot(6.4);
      // Dashes of 3.0 on and 2.6 off break this ring into segments, which sets the processing
      // glyph apart from the solid rings of the other states.
      ring(13.6, 1.4, 0.85, {3.0, 2.6});
      break;
  }
  auto image = canvas->image();
  // The image is marked as a template, so only its shape and opacity carry meaning, not its
  // colour.
  image.isTemplate = true;
  return image;
}

double AppDelegate::hueWithJitter(double base, double jitter) {
  // The jitter is drawn uniformly from minus to plus jitter and added to base, so the sum can fall
  // outside the range 0 to 1.
  const double value = base + random->uniform(-jitter, jitter);
  double fraction = std::fmod(value, 1.0);
  // fmod keeps the sign of its input. A value of -0.05 yields -0.05, and adding 1 wraps it to
  // 0.95, while 1.03 yields 0.03.
  if (fraction < 0) fraction += 1;
  // fmod of a value just below zero can round up to exactly 1.
  return fraction >= 1 ? 0 : fraction;
}

std::optional<MenuBarPlacementPolicy::ScreenGeometry> AppDelegate::menuBarScreenGeometry() const {
  const auto screens = services_.workspace->screens();
  if (screens.empty()) return std::nullopt;
  const pa::Screen* chosen = &screens.front();
  for (const auto& screen : screens) {
    // The screen whose frame starts at (0, 0) is chosen; if no screen does, the first listed
    // screen is used.
    if (screen.frame.origin.x == 0 && screen.frame.origin.y == 0) {
      chosen = &screen;
      break;
    }
  }
  MenuBarPlacementPolicy::ScreenGeometry geometry;
  const auto& f = chosen->frame;
  geometry.frame = {f.origin.x, f.origin.y, f.size.width, f.size.height};
  if (chosen->auxiliaryTopLeftArea && chosen->auxiliaryTopRightArea) {
    const double leftMax = chosen->auxiliaryTopLeftArea->origin.x + chosen->auxiliaryTopLeftArea->size.width;
    const double rightMin = chosen->auxiliaryTopRightArea->origin.x;
    // The notch is the gap from the right edge of the top-left area to the left edge of the
    // top-right area. A left area at x 0 with width 700 and a right area at x 900 give 700 to 900.
    // If the two areas touch or overlap, no notch is recorded.
    if (leftMax < rightMin) geometry.notch = MenuBarPlacementPolicy::ClosedRange{leftMax, rightMin};
  }
  return geometry;
}

void AppDelegate::seedMenuBarPositionIfNeeded(const std::string& autosaveName) {
  const auto geometry = menuBarScreenGeometry();
  if (!geometry) return;
  const std::string key = MenuBarPlacementPolicy::defaultsKey(autosaveName);
  // A stored double counts as an existing position and is kept. A missing value, or a value of
  // another kind, is overwritten by the seed.
  if (const auto existing = services_.settings->value(key); existing && std::holds_alternative<double>(*existing)) {
    return;
  }
  const double position = MenuBarPlacementPolicy::seedPosition(*geometry);
  // If the setting cannot be saved, no event is logged, so the log records only seeds that were
  // actually stored.
  if (!saveSetting(key, position)) return;
  appendNativeEvent("menu_bar_position_seeded", EventFields{{"key", key}, {"position", position}});
}

MenuBarPlacementPolicy::Observation AppDelegate::observeStatusItem() const {
  // With no status item, the observation reports the item as absent and nothing else is read.
  if (!shell.statusItem) return MenuBarPlacementPolicy::Observation::absent();
  MenuBarPlacementPolicy::Observation observation;
  observation.exists = true;
  // A missing frame, or one with zero height, leaves itemFrame unset instead of handing the policy
  // a zero-sized rectangle.
  if (const auto frame = shell.statusItem->frame(); frame && frame->size.height > 0) {
    observation.itemFrame = MenuBarPlacementPolicy::Rect{frame->origin.x, frame->origin.y, frame->size.width,
                                                         frame->size.height};
  }
  observation.isVisibleFlag = shell.statusItem->isVisible();
  // Image and title come from the flags that applyMenuBarSymbol keeps, not from querying the item.
  observation.hasImage = menuBarImageShown_;
  observation.title = menuBarTitle_;
  return observation;
}

void AppDelegate::verifyMenuBarVisibility(int attempt) {
  const auto geometry = menuBarScreenGeometry();
  if (!geometry) return;
  const auto verdict = MenuBarPlacementPolicy::audit(observeStatusItem(), *geometry);
  // A notPlaced verdict is retried for attempts 0 through 3, each 0.4 seconds after the one
  // before. Timed from the first audit at 0.5 seconds, attempt 4 runs about 2.1 seconds after
  // setup and is reported whatever its verdict.
  if (verdict.kind() == MenuBarPlacementPolicy::Verdict::Kind::notPlaced && attempt <= 3) {
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    services_.mainLoop->postAfter(pa::Seconds(0.4), [weak, attempt] {
      if (const auto self = weak.lock()) self->verifyMenuBarVisibility(attempt + 1);
    });
    return;
  }
  const std::string detail = MenuBarPlacementPolicy::message(verdict);
  // The final verdict is logged together with the attempt on which it was reached.
  appendNativeEvent("menu_bar_visibility",
                    EventFields{{"visible", verdict.isVisible()}, {"detail", detail}, {"attempt", int64_t{attempt}}});
  // Only a hidden item goes on to the system log and the user notification.
  if (verdict.isVisible()) return;
  platform::system::SystemLog("com.parlowen.local", "MenuBar")
      .emit(platform::system::LogType::error, "[" + globals_.appName + "] MENU BAR NOT VISIBLE: " + detail);
  services_.notifier->deliver(globals_.appName + " is running but hidden",
                              "Its menu bar icon is not visible. Open Support > Export Diagnostics from the menu, or "
                              "drag the icon out from behind the notch.");
}

}  // namespace parlowen
