/*
 * Tests the AppIndicator status item through FakeTrayHost, which provides a watcher and,
 * optionally, a host on the private session bus. The host reads the item's properties, the PNG
 * icon written into its theme directory, and the exported menu. It also asks the menu to open and
 * clicks entries. Meanwhile TrayPump runs the GLib loop, both while waiting for a condition and
 * around each host call. A second test checks that no frame is reported without a watcher, or with
 * a watcher that has no host.
 */
#include "Platform/App/CairoCanvas.hpp"
#include "Platform/Desktop/AppIndicatorStatusBar.hpp"
#include "Platform/Desktop/GLibMainLoop.hpp"
#include "tests/Platform/Desktop/DesktopSession.hpp"
#include "tests/support/desktop/FakeTrayHost.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace app = platform::app;
using desktoptest::FakeTrayHost;
using platform::desktop::AppIndicatorStatusBar;

namespace {

struct TrayPump {
  platform::desktop::GLibMainLoop loop;
  // Checks done for up to ten seconds, dispatching the loop between checks.
  bool until(const std::function<bool()>& done) {
    return desktoptest::waitUntil(done, std::chrono::seconds(10), [this] { loop.runPending(); });
  }
  template <typename T>
  T call(const std::function<T()>& f) {
    // Runs the host call together with the loop, so the item side can answer while the call waits.
    return desktoptest::whilePumping<T>(f, [this] { loop.runPending(); });
  }
};

// Opaque RGBA rows, four bytes per pixel; side 18 gives 18 × 18 × 4 = 1296 bytes.
app::Image solidImage(int side, uint8_t r, uint8_t g, uint8_t b) {
  app::Image image;
  image.width = image.height = side;
  for (int i = 0; i < side * side; ++i) image.rgba.insert(image.rgba.end(), {r, g, b, 255});
  return image;
}

}  // namespace

TEST(AppIndicatorTray, theHostSeesTheItemItsIconAndTitleAndReadsAndClicksTheMenuModel) {
  REQUIRE_X_SESSION();
  FakeTrayHost host;
  ASSERT_TRUE(host.start(true));
  TrayPump pump;
  AppIndicatorStatusBar bar;
  auto item = bar.makeStatusItem("ParlowenHotkey", true);

  int copies = 0, opens = 0;
  std::thread::id actionThread;
  auto menu = app::Menu::make();
  auto status = app::MenuItem::make("Ready to dictate");
  status->setEnabled(false);
  menu->addItem(status);
  menu->addItem(app::MenuItem::separator());
  menu->addItem(app::MenuItem::make("Copy Last Transcript", [&] {
    ++copies;
    actionThread = std::this_thread::get_id();
  }));
  auto autoPaste = app::MenuItem::make("Paste Automatically", [] {});
  autoPaste->setChecked(true);
  menu->addItem(autoPaste);
  auto language = app::MenuItem::make("Language");
  auto languages = app::Menu::make("Language");
  auto english = app::MenuItem::make("English", [] {});
  english->setChecked(true);
  languages->addItem(english);
  languages->addItem(app::MenuItem::make("Hindi", [] {}));
  language->setSubmenu(languages);
  menu->addItem(language);
  // Runs when the host asks to show the menu. Changing the status title lets the test see whether
  // the host read the menu after the handler ran.
  menu->setWillOpen([&] {
    ++opens;
    status->setTitle("Opened " + std::to_string(opens));
  });
  item->setToolTip("Parlowen Hotkey");
  item->setImage(solidImage(18, 200, 30, 40));
  item->setMenu(menu);

  // Registration with the watcher happens asynchronously, so the test waits for it.
  ASSERT_TRUE(pump.until([&] { return !host.items().empty(); })) << "the item registers with the watcher";
  const auto iconName = pump.call<std::optional<std::string>>([&] { return host.itemProperty("IconName"); });
  const auto themePath = pump.call<std::optional<std::string>>([&] { return host.itemProperty("IconThemePath"); });
  const auto title = pump.call<std::optional<std::string>>([&] { return host.itemProperty("Title"); });
  ASSERT_TRUE(iconName && themePath);
  // The icon is published as IconName + ".png" inside IconThemePath. Decoding it confirms the
  // 18-pixel image set above, whose first red byte is 200.
  const auto iconFile = std::filesystem::path(*themePath) / (*iconName + ".png");
  const auto png = desktoptest::readFile(iconFile.string());
  const auto icon = app::decodePNG(std::vector<uint8_t>(png.begin(), png.end()));
  ASSERT_TRUE(icon) << iconFile;
  EXPECT_EQ(icon->width, 18);
  EXPECT_EQ(icon->rgba[0], 200);
  EXPECT_EQ(title, std::optional<std::string>("Parlowen Hotkey"));
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string base = runtime && *runtime ? runtime : std::filesystem::temp_directory_path().string();
  // rfind(base, 0) == 0 means the theme path starts with XDG_RUNTIME_DIR, or with the temp
  // directory when that variable is unset or empty.
  EXPECT_EQ(themePath->rfind(base, 0), 0u) << *themePath;

  // Opening: the host asks first, the model updates, the host reads what the model now says.
  ASSERT_TRUE(pump.call<bool>([&] { return host.aboutToShow(0); }));
  // The host's about-to-show request ran the will-open handler exactly once.
  EXPECT_EQ(opens, 1);
  auto entries = pump.call<std::vector<FakeTrayHost::MenuEntry>>([&] { return host.menu(); });
  // Five top-level entries: status, separator, copy, auto-paste and the language submenu. The
  // submenu's items arrive as children.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].label, "Opened 1");
  EXPECT_FALSE(entries[0].enabled);
  EXPECT_TRUE(entries[1].separator);
  EXPECT_EQ(entries[2].label, "Copy Last Transcript");
  EXPECT_TRUE(entries[2].enabled);
  EXPECT_FALSE(entries[2].checked);
  EXPECT_EQ(entries[3].label, "Paste Automatically");
  EXPECT_TRUE(entries[3].checked);
  EXPECT_EQ(entries[4].label, "Language");
  ASSERT_EQ(entries[4].children.size(), 2u);
  EXPECT_EQ(entries[4].children[0].label, "English");
  EXPECT_TRUE(entries[4].children[0].checked);
  EXPECT_EQ(entries[4].children[1].label, "Hindi");
  EXPECT_FALSE(entries[4].children[1].checked);

  // A click over D-Bus runs the entry's action on the main loop.
  ASSERT_TRUE(pump.call<bool>([&] { return host.click(entries[2].id); }));
  // The click is asynchronous, so the test waits for the action.
  ASSERT_TRUE(pump.until([&] { return copies == 1; }));
  // The action ran on this thread, the one pumping the loop.
  EXPECT_EQ(actionThread, std::this_thread::get_id());

  // A change of the model reaches the host.
  autoPaste->setChecked(false);
  // Reading the menu again shows the new check state without any explicit notification from the
  // test.
  entries = pump.call<std::vector<FakeTrayHost::MenuEntry>>([&] { return host.menu(); });
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_FALSE(entries[3].checked);

  // With a host registered the item reports a frame at the top right of the screen.
  const auto frame = item->frame();
  ASSERT_TRUE(frame);
  EXPECT_GT(frame->minX(), 1000);
  EXPECT_GT(frame->minY(), 700);
  item->setVisible(false);
  EXPECT_FALSE(item->isVisible());
  // Hiding the item also removes its frame.
  EXPECT_FALSE(item->frame());
}

TEST(AppIndicatorTray, withoutATrayHostTheItemReportsNoFrame) {
  REQUIRE_X_SESSION();
  TrayPump pump;
  AppIndicatorStatusBar bar;
  {
    // Destroyed at the end of the block, before any watcher exists, so only the second item with
    // this id registers.
    auto item = bar.makeStatusItem("ParlowenHotkeyAlone", true);
    EXPECT_TRUE(item->isVisible());
    EXPECT_FALSE(item->frame()) << "no watcher at all";
  }
  FakeTrayHost watcherOnly;
  // false starts the watcher without a host.
  ASSERT_TRUE(watcherOnly.start(false));
  auto item = bar.makeStatusItem("ParlowenHotkeyAlone", true);
  ASSERT_TRUE(pump.until([&] { return !watcherOnly.items().empty(); }));
  EXPECT_FALSE(item->frame()) << "a watcher without a host shows nothing";
}
