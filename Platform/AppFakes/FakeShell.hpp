#pragma once

#include "Platform/App/LoginItem.hpp"
#include "Platform/App/ProcessFacts.hpp"
#include "Platform/App/SettingsStore.hpp"
#include "Platform/App/StateWindow.hpp"
#include "Platform/App/StatusMenu.hpp"
#include "Platform/App/Windows.hpp"
#include "Platform/App/Workspace.hpp"
#include "Platform/AppFakes/VirtualRunLoop.hpp"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

/// Fakes of the application's own surfaces: status item and menu, windows
/// and alerts, notifications, login item, settings, bundle and process facts.
namespace platform::app::fake {

class FakeStatusItem final : public StatusItem {
 public:
  FakeStatusItem(std::string autosaveName, bool removalAllowed)
      : removalAllowed(removalAllowed), autosaveName_(std::move(autosaveName)) {}
  const std::string& autosaveName() const override { return autosaveName_; }
  bool isVisible() const override { return visible; }
  void setVisible(bool v) override { visible = v; }
  void setImage(std::optional<Image> i) override { image = std::move(i); }
  void setTitle(const std::string& t) override { title = t; }
  void setToolTip(const std::string& t) override { toolTip = t; }
  void setMenu(std::shared_ptr<Menu> m) override { menu = std::move(m); }
  std::optional<Rect> frame() const override { return placedFrame; }

  /// The user opens the menu: its will-open handler runs; the menu is returned.
  std::shared_ptr<Menu> openMenu();
  /// The user opens the menu and chooses the entry `title`; false when it
  /// is missing or disabled.
  bool choose(const std::string& title);

  bool removalAllowed;
  bool visible = true;
  std::optional<Image> image;
  std::string title;
  std::string toolTip;
  std::shared_ptr<Menu> menu;
  std::optional<Rect> placedFrame;  ///< set by tests

 private:
  std::string autosaveName_;
};

class FakeStatusBar final : public StatusBar {
 public:
  std::shared_ptr<StatusItem> makeStatusItem(const std::string& autosaveName, bool removalAllowed) override;
  void removeStatusItem(const std::shared_ptr<StatusItem>& item) override;
  std::vector<std::shared_ptr<FakeStatusItem>> items;
  /// Refuse new items (the panel has no room).
  bool placeItems = true;
};

/// Windows that keep their state, so tests read their trees and press their
/// buttons; alerts are answered from a script (the second button when empty).
class FakeWindowServer final : public WindowServer {
 public:
  explicit FakeWindowServer(std::shared_ptr<VirtualRunLoop> loop) : loop_(std::move(loop)) {}
  std::shared_ptr<Window> makeWindow(const WindowOptions& options) override;
  void runAlert(const Alert& alert, std::function<void(AlertResponse)> completion) override;
  void activateApplication() override { ++activations; }

  std::vector<std::shared_ptr<StateWindow>> windows;
  std::deque<AlertResponse> alertAnswers;
  std::vector<Alert> alerts;
  int activations = 0;

  /// Presses the first shown button titled `title` in `window`; false when none.
  static bool pressButton(const Window& window, const std::string& title);
  /// Every label and button text of the window's tree, in tree order.
  static std::vector<std::string> texts(const Window& window);

 private:
  std::shared_ptr<VirtualRunLoop> loop_;
  int64_t next_ = 1;
};

class FakeNotifier final : public Notifier {
 public:
  void deliver(const std::string& title, const std::string& body) override;
  std::vector<std::pair<std::string, std::string>> delivered() const;

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, std::string>> delivered_;
};

class FakeLoginItem final : public LoginItem {
 public:
  LoginItemStatus status() const override { return currentStatus; }
  void registerItem() override;
  void unregisterItem() override;

  LoginItemStatus currentStatus = LoginItemStatus::notRegistered;
  /// What a successful registration leaves (enabled, or requires approval).
  LoginItemStatus statusAfterRegister = LoginItemStatus::enabled;
  std::optional<std::string> registerError;    ///< thrown as a `LoginItemError`
  std::optional<std::string> unregisterError;
  int registrations = 0;
  int unregistrations = 0;
};

/// Settings in memory; tests may store any kind, "other" values included.
class FakeSettingsStore final : public SettingsStore {
 public:
  std::optional<SettingValue> value(const std::string& key) const override;
  void setBool(const std::string& key, bool value) override { set(key, SettingValue{value}); }
  void setDouble(const std::string& key, double value) override { set(key, SettingValue{value}); }
  void setString(const std::string& key, const std::string& value) override { set(key, SettingValue{value}); }
  void set(const std::string& key, SettingValue value);
  void remove(const std::string& key);
  int writes() const;

 private:
  mutable std::mutex m_;
  std::map<std::string, SettingValue> values_;
  int writes_ = 0;
};

class FakeBundle final : public AppBundle {
 public:
  std::string name() const override { return bundleName; }
  std::optional<std::string> bundleIdentifier() const override { return identifier; }
  std::optional<std::string> shortVersion() const override { return shortVersionString; }
  std::optional<std::string> version() const override { return versionString; }
  std::filesystem::path executablePath() const override { return executable; }
  std::optional<platform::WallClock::time_point> executableModificationTime() const override { return modified; }
  std::filesystem::path resourcesDirectory() const override { return resources; }

  std::string bundleName = "Parlowen";
  std::optional<std::string> identifier = std::string("com.parlowen.hotkey");
  std::optional<std::string> shortVersionString = std::string("0.1.0");
  std::optional<std::string> versionString = std::string("1");
  std::filesystem::path executable = "/opt/parlowen/bin/ParlowenHotkey";
  std::optional<platform::WallClock::time_point> modified;
  std::filesystem::path resources = "/opt/parlowen/share/ParlowenHotkey";
};

/// Process facts as the test sets them; records the launch-time switches.
class FakeProcessFacts final : public ProcessFacts {
 public:
  int processIdentifier() const override { return pid; }
  unsigned activeProcessorCount() const override { return processors; }
  std::optional<double> loadAverageOneMinute() const override { return loadAverage; }
  std::string operatingSystemVersion() const override { return osVersion; }
  ThermalState thermalState() const override {
    ++thermalReads;
    if (whileReadingThermalState) whileReadingThermalState();
    return thermal;
  }
  bool reduceMotion() const override { return reduceMotionOn; }
  void disableAutomaticTermination(const std::string& reason) override { automaticTerminationReasons.push_back(reason); }
  void disableSuddenTermination() override { suddenTerminationDisabled = true; }
  void setAccessoryActivationPolicy() override { accessoryPolicy = true; }

  int pid = 4242;
  unsigned processors = 8;
  std::optional<double> loadAverage = 1.0;
  std::string osVersion = "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0)";
  ThermalState thermal = ThermalState::nominal;
  /// Runs inside every thermal-state read (a test lets a read take virtual
  /// time with it); `thermalReads` counts the reads.
  std::function<void()> whileReadingThermalState;
  mutable int thermalReads = 0;
  bool reduceMotionOn = false;
  std::vector<std::string> automaticTerminationReasons;
  bool suddenTerminationDisabled = false;
  bool accessoryPolicy = false;
};

}  // namespace platform::app::fake
