/*
 * Tests the status bar item built by setupMenu through a ShellRig. They check menu titles and
 * order with and without meeting mode, entries that follow the active run, actions, the
 * permissions refresh, rebuilding, state images and tooltips, hue wrapping, seeding the preferred
 * position right of the notch, and the delayed visibility audit with its log line and notice.
 * CapturedLog swaps the SystemLog sink for LogLines for its lifetime and restores the previous
 * sink on destruction. Tests declare it before the rig so it outlives the rig's logging.
 */
#include "ShellFixtures.hpp"
#include "Platform/System/SystemLog.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace parlowen;
using parlowen::testing::ShellRig;
namespace pa = platform::app;

namespace {

// Accepts every log type and keeps only the message text.
struct LogLines final : platform::system::LogSink {
  bool isEnabled(platform::system::LogType) const override { return true; }
  void emit(const std::string&, const std::string&, platform::system::LogType, std::string_view message) override {
    lines.emplace_back(message);
  }
  std::vector<std::string> lines;
};

struct CapturedLog {
  // setSink hands back the sink it replaced, and the destructor puts that one back.
  CapturedLog() : sink(std::make_shared<LogLines>()) { previous = platform::system::SystemLog::setSink(sink); }
  ~CapturedLog() { platform::system::SystemLog::setSink(previous); }
  std::shared_ptr<LogLines> sink;
  std::shared_ptr<platform::system::LogSink> previous;
};

std::vector<std::string> titles(const pa::Menu& menu) {
  std::vector<std::string> out;
  // Separators are written as "-" so a whole menu compares as one vector of strings.
  for (const auto& item : menu.items()) out.push_back(item->isSeparator() ? "-" : item->title());
  return out;
}

ActiveRun runOf(RunMode mode) {
  ActiveRun run;
  run.runID = "r1";
  run.mode = mode;
  return run;
}

// Pixels are row-major with 4 bytes each, and alpha is byte 3: for an 18-wide image, (9, 9) reads
// index (9*18+9)*4+3 = 687.
uint8_t alphaAt(const pa::Image& image, int x, int y) { return image.rgba[(y * image.width + x) * 4 + 3]; }

}  // namespace

TEST(StatusMenu, EntriesInOrderWithoutAndWithMeetingMode) {
  for (const bool meeting : {false, true}) {
    ShellRig rig(meeting);
    rig.make()->setupMenu();
    ASSERT_EQ(rig.fakes.statusBar->items.size(), 1u);
    const auto& menu = *rig.item().menu;
    std::vector<std::string> expected = {"Hold Fn or Control in any text box", "Fallback: Ctrl-Option-Space",
                                         "Permissions: Accessibility OK, Input Monitoring OK", "System: checking...",
                                         "Dictate", "-", "Mode: English Fast", "Capture Eval Audio",
                                         "Show Transcript History", "Copy Latest Transcript",
                                         "Recover Last Failed Dictation", "Mark Latest Transcript Bad",
                                         "Teach a Word from Clipboard", "Share Anonymous Diagnostics",
                                         "Launch at Login", "Support", "-", "Quit"};
    // The Permissions line keeps its first title until a refresh.
    expected[2] = "Permissions: checking...";
    // Meeting mode inserts "Record Meeting" right after "Dictate", before the first separator.
    if (meeting) expected.insert(expected.begin() + 5, "Record Meeting");
    EXPECT_EQ(titles(menu), expected) << meeting;
    EXPECT_EQ(menu.items().size(), meeting ? 19u : 18u);
    // One item has the "r" key equivalent without meeting mode and two with it.
    int rKeys = 0;
    for (const auto& item : menu.items()) rKeys += item->keyEquivalent() == "r";
    EXPECT_EQ(rKeys, meeting ? 2 : 1);
    const auto support = menu.itemWithTitle("Support")->submenu();
    ASSERT_TRUE(support);
    EXPECT_EQ(titles(*support), (std::vector<std::string>{"Open History Folder", "Export Diagnostics"}));
    EXPECT_EQ(rig.item().toolTip, "Parlowen dictation");
    EXPECT_TRUE(rig.item().removalAllowed);
    EXPECT_EQ(rig.item().autosaveName(), "Parlowen.statusItem");
  }
}

TEST(StatusMenu, DynamicEntriesFollowTheRun) {
  struct Case {
    std::optional<RunMode> run;
    std::string dictate;
    bool dictateEnabled;
    std::string meeting;
    bool meetingEnabled;
    std::string mode;
    bool captureEnabled;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "Dictate", true, "Record Meeting", true, "Mode: English Fast", true},
      {RunMode::dictation, "Stop Dictation", true, "Record Meeting", false, "Mode: English Fast", false},
      {RunMode::meeting, "Dictate", false, "Stop Meeting Recording", true, "Mode: Meeting", false},
  };
  for (const auto& c : cases) {
    // Meeting mode is on here, so the meeting entry is enabled when idle.
    ShellRig rig(/*meetingMode=*/true);
    auto delegate = rig.make();
    delegate->captureEvalAudio = true;
    delegate->setupMenu();
    // The run is set after setupMenu, so only updateMenuState can bring the entries in line with
    // it.
    if (c.run) delegate->pipeline.activeRun = runOf(*c.run);
    delegate->updateMenuState();
    const auto& s = delegate->shell;
    EXPECT_EQ(s.dictateMenuItem->title(), c.dictate);
    EXPECT_EQ(s.dictateMenuItem->isEnabled(), c.dictateEnabled);
    EXPECT_EQ(s.meetingMenuItem->title(), c.meeting);
    EXPECT_EQ(s.meetingMenuItem->isEnabled(), c.meetingEnabled);
    EXPECT_EQ(s.modeMenuItem->title(), c.mode);
    EXPECT_EQ(s.captureEvalAudioMenuItem->isEnabled(), c.captureEnabled);
    // The checkmark follows captureEvalAudio even while the entry is disabled during a run.
    EXPECT_TRUE(s.captureEvalAudioMenuItem->isChecked());
  }
  // Without meeting mode the stored meeting entry is never enabled.
  ShellRig rig;
  auto delegate = rig.make();
  delegate->setupMenu();
  EXPECT_FALSE(delegate->shell.meetingMenuItem->isEnabled());
}

TEST(StatusMenu, CopyLatestNeedsAUsableTranscript) {
  ShellRig rig;
  auto delegate = rig.make();
  delegate->setupMenu();
  EXPECT_FALSE(delegate->shell.copyLatestMenuItem->isEnabled());
  // A transcript of only spaces does not count as usable, but a cached history transcript does.
  // Each change needs updateMenuState to show up.
  delegate->pipeline.latestTranscript = "   ";
  delegate->updateMenuState();
  EXPECT_FALSE(delegate->shell.copyLatestMenuItem->isEnabled());
  delegate->history.latestHistoryTranscriptCache = "from history";
  delegate->updateMenuState();
  EXPECT_TRUE(delegate->shell.copyLatestMenuItem->isEnabled());
}

TEST(StatusMenu, EntriesCallTheirActions) {
  ShellRig rig;
  auto delegate = rig.make();
  delegate->setupMenu();
  EXPECT_TRUE(rig.item().choose("Dictate"));
  EXPECT_TRUE(rig.item().choose("Export Diagnostics"));
  // Opening the menu refreshes the permissions, which installs the tap first.
  EXPECT_EQ(delegate->calls,
            (std::vector<std::string>{"installSingleKeyEventTap", "toggleDictation", "exportDiagnostics"}));
}

TEST(StatusMenu, OpeningTheMenuRefreshesThePermissionsLine) {
  ShellRig rig;
  auto delegate = rig.make();
  delegate->setupMenu();
  // Access is revoked after setup, so the new title can only come from opening the menu.
  rig.fakes.desktop->input().listenAccess = false;
  rig.item().openMenu();
  EXPECT_EQ(delegate->shell.permissionMenuItem->title(), "Permissions: Accessibility OK, Input Monitoring missing");
}

TEST(StatusMenu, RebuildReplacesTheItem) {
  ShellRig rig;
  auto delegate = rig.make();
  delegate->setupMenu();
  // Processing changes the tooltip, and a rebuild must restore "Parlowen dictation" on a single,
  // replaced item.
  delegate->applyMenuBarSymbol(delegate->shell.statusItem, MenuBarState::processing);
  delegate->setupMenu();
  ASSERT_EQ(rig.fakes.statusBar->items.size(), 1u);
  EXPECT_EQ(delegate->shell.statusItem, rig.fakes.statusBar->items.front());
  EXPECT_EQ(rig.item().toolTip, "Parlowen dictation");
}

TEST(StatusMenu, SymbolAndTooltipPerState) {
  ShellRig rig;
  auto delegate = rig.make();
  delegate->setupMenu();
  const std::vector<std::pair<MenuBarState, std::string>> cases = {
      {MenuBarState::idle, "Parlowen ready"},
      {MenuBarState::recording, "Parlowen recording"},
      {MenuBarState::processing, "Parlowen transcribing"}};
  for (const auto& [state, tip] : cases) {
    delegate->applyMenuBarSymbol(delegate->shell.statusItem, state);
    EXPECT_EQ(rig.item().toolTip, tip);
    // Each state shows only a template image with an empty title; the state is told apart by the
    // tooltip.
    EXPECT_EQ(rig.item().title, "");
    ASSERT_TRUE(rig.item().image);
    EXPECT_TRUE(rig.item().image->isTemplate);
  }
  delegate->applyMenuBarSymbol(nullptr, MenuBarState::recording);  // nothing to do, no crash
}

TEST(StatusMenu, OrbGlyphsDifferByState) {
  ShellRig rig;
  auto delegate = rig.make();
  const auto idle = delegate->menuBarOrbImage(MenuBarState::idle);
  const auto recording = delegate->menuBarOrbImage(MenuBarState::recording);
  const auto processing = delegate->menuBarOrbImage(MenuBarState::processing);
  for (const auto* image : {&idle, &recording, &processing}) {
    EXPECT_EQ(image->width, 18);
    EXPECT_EQ(image->height, 18);
    EXPECT_TRUE(image->isTemplate);
    EXPECT_EQ(alphaAt(*image, 0, 0), 0);  // corners stay clear
  }
  // Idle has a ring and no dot; the other two fill the centre.
  EXPECT_EQ(alphaAt(idle, 9, 9), 0);
  EXPECT_EQ(alphaAt(recording, 9, 9), 255);
  EXPECT_EQ(alphaAt(processing, 9, 9), 255);
  // Ring 1 of idle (diameter 10.4) crosses x = 9 + 5.2; recording's dot is 8.4 wide.
  EXPECT_GT(alphaAt(idle, 14, 9), 100);
  EXPECT_EQ(alphaAt(recording, 14, 9) > 0, true);
  // The recording dot ends before x = 9 + 4.2, the processing dot before 9 + 3.2.
  EXPECT_GT(alphaAt(recording, 12, 9), 200);
  EXPECT_LT(alphaAt(processing, 12, 9), 100);
  // The dashed ring leaves gaps: some pixels on its circle are clear.
  int clear = 0;
  // Samples 64 angles on a circle of radius 6.8 around (9, 9) and floors each to a pixel. For
  // example, angle 0 gives (floor 15.8, 9) = (15, 9). Alpha below 40 counts as a gap, and more
  // than 4 gaps prove the dash.
  for (int i = 0; i < 64; ++i) {
    const double a = i * 2 * M_PI / 64;
    const int x = static_cast<int>(std::floor(9 + 6.8 * std::cos(a)));
    const int y = static_cast<int>(std::floor(9 + 6.8 * std::sin(a)));
    clear += alphaAt(processing, x, y) < 40;
  }
  EXPECT_GT(clear, 4);
}

TEST(StatusMenu, HueWithJitterWraps) {
  // Maps the fraction onto any range, so uniform(-j, j) with fraction 1.0 returns j.
  struct Fixed final : RandomSource {
    double fraction = 0;
    double uniform(double low, double high) override { return low + (high - low) * fraction; }
  };
  const struct {
    // The results show a jitter range of -jitter to +jitter, wrapped into [0, 1). For example,
    // 0.95 + 0.1 = 1.05 wraps to 0.05, 0.02 - 0.1 = -0.08 wraps to 0.92, and -1.25 becomes 0.75.
    double base, jitter, fraction, expected;
  } cases[] = {{0.5, 0.1, 0.5, 0.5}, {0.95, 0.1, 1.0, 0.05}, {0.02, 0.1, 0.0, 0.92}, {0.3, 0, 0.7, 0.3},
               {-1.25, 0, 0, 0.75}, {2.0, 0, 0, 0.0}};
  ShellRig rig;
  auto delegate = rig.make();
  auto fixed = std::make_shared<Fixed>();
  delegate->random = fixed;
  for (const auto& c : cases) {
    fixed->fraction = c.fraction;
    const double h = delegate->hueWithJitter(c.base, c.jitter);
    EXPECT_NEAR(h, c.expected, 1e-9) << c.base;
    EXPECT_GE(h, 0);
    EXPECT_LT(h, 1);
  }
}

TEST(StatusMenu, PositionSeededOnceRightOfTheNotch) {
  ShellRig rig;
  // The notched screen's left area ends at x 660 and its right area starts at 852, giving the
  // notch bounds below. The first screen has no areas.
  pa::Screen notched{{{0, 0}, {1512, 982}}, {{0, 0}, {1512, 950}}, pa::Rect{{0, 950}, {660, 32}},
                     pa::Rect{{852, 950}, {660, 32}}};
  rig.fakes.desktop->workspace().screenList = {pa::Screen{{{-1920, 0}, {1920, 1080}}, {}, {}, {}}, notched};
  auto delegate = rig.make();
  const std::string key = "NSStatusItem Preferred Position Parlowen.statusItem";
  const auto geometry = delegate->menuBarScreenGeometry();
  ASSERT_TRUE(geometry);
  ASSERT_TRUE(geometry->notch);
  EXPECT_EQ(geometry->notch->lower, 660);
  EXPECT_EQ(geometry->notch->upper, 852);
  delegate->setupMenu();
  // The seeded position is the notch's upper edge plus 32: 852 + 32 = 884.
  EXPECT_EQ(rig.fakes.settings->value(key), std::optional<pa::SettingValue>(852.0 + 32));
  delegate->setupMenu();
  // The second setupMenu finds the stored value and neither seeds nor audits again.
  EXPECT_EQ(delegate->eventsNamed("menu_bar_position_seeded").size(), 1u);
  EXPECT_EQ(std::get<std::string>(delegate->eventsNamed("menu_bar_position_seeded")[0].at("key")), key);
  // A value of another kind counts as missing.
  rig.fakes.settings->setString(key, "884");
  delegate->setupMenu();
  EXPECT_EQ(rig.fakes.settings->value(key), std::optional<pa::SettingValue>(884.0));
  // No screen: nothing seeded, nothing audited.
  rig.fakes.settings->remove(key);
  rig.fakes.desktop->workspace().screenList.clear();
  delegate->events.clear();
  delegate->setupMenu();
  // With no screen, even after the audit delays no event is recorded.
  rig.advance(5);
  EXPECT_FALSE(rig.fakes.settings->value(key));
  EXPECT_TRUE(delegate->events.empty());
}

TEST(StatusMenu, UnplacedItemReportedOnceAfterRetries) {
  CapturedLog log;
  ShellRig rig;
  rig.fakes.statusBar->placeItems = false;
  auto delegate = rig.make();
  delegate->setupMenu();
  // The audit runs at 0.5 s, then every 0.4 s. Attempts 0 to 3, up to 1.7 s, report nothing while
  // the item is unplaced.
  rig.advance(0.5 + 0.4 * 3);
  EXPECT_TRUE(delegate->eventsNamed("menu_bar_visibility").empty());
  // Attempt 4 at 2.1 s reports, and the further 10 s shows it is reported only once.
  rig.advance(0.4);
  rig.advance(10);
  const auto events = delegate->eventsNamed("menu_bar_visibility");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(events[0].at("attempt")), 4);
  EXPECT_EQ(std::get<bool>(events[0].at("visible")), false);
  const std::string detail = std::get<std::string>(events[0].at("detail"));
  EXPECT_EQ(detail.rfind("NOT PLACED", 0), 0u);
  // The log line is the fixed prefix followed by the event's detail, which starts with "NOT
  // PLACED".
  EXPECT_EQ(log.sink->lines, (std::vector<std::string>{"[Parlowen] MENU BAR NOT VISIBLE: " + detail}));
  const auto notes = rig.fakes.notifier->delivered();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "Parlowen is running but hidden");
  EXPECT_EQ(notes[0].second,
            "Its menu bar icon is not visible. Open Support > Export Diagnostics from the menu, or drag the icon out "
            "from behind the notch.");
}

TEST(StatusMenu, HiddenItemReportedAtFirstAudit) {
  CapturedLog log;
  ShellRig rig;
  auto delegate = rig.make();
  delegate->setupMenu();
  // A placed item hidden from view is reported at attempt 0, with no retries, with detail
  // "HIDDEN:", one notice and one log line.
  rig.item().visible = false;
  rig.advance(0.5);
  const auto events = delegate->eventsNamed("menu_bar_visibility");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(events[0].at("attempt")), 0);
  EXPECT_EQ(std::get<std::string>(events[0].at("detail")).rfind("HIDDEN:", 0), 0u);
  EXPECT_EQ(rig.fakes.notifier->delivered().size(), 1u);
  EXPECT_EQ(log.sink->lines.size(), 1u);
}

TEST(StatusMenu, VisibleItemLogsOnlyTheEvent) {
  CapturedLog log;
  ShellRig rig;
  auto delegate = rig.make();
  delegate->setupMenu();
  // A visible item records one event with visible=true and raises no notice or log line.
  rig.advance(3);
  const auto events = delegate->eventsNamed("menu_bar_visibility");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::get<bool>(events[0].at("visible")));
  EXPECT_TRUE(rig.fakes.notifier->delivered().empty());
  EXPECT_TRUE(log.sink->lines.empty());
}
