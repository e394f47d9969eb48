/*
 * Declares the inert implementations of the desktop and audio interfaces. Most answers are fixed
 * inline: permission checks and requests return false, accessibility calls report
 * axerror::apiDisabled, hotkey calls return status, and lookups return none or null. Among these
 * classes, the ones that keep state are the pasteboard (items and change count under a mutex),
 * HiddenWindows (its main loop and next window number) and NoCapture (one lazily made engine under
 * a mutex).
 */
#pragma once

#include "Platform/App/Accessibility.hpp"
#include "Platform/App/GlobalHotkeys.hpp"
#include "Platform/App/InputMonitoring.hpp"
#include "Platform/App/KeySynthesizer.hpp"
#include "Platform/App/MainLoop.hpp"
#include "Platform/App/Pasteboard.hpp"
#include "Platform/App/StatusMenu.hpp"
#include "Platform/App/Windows.hpp"
#include "Platform/App/Workspace.hpp"
#include "Platform/Audio/Capture.hpp"

#include <map>
#include <mutex>

/// Stand-ins for the desktop services where no desktop backend is built in:
/// each keeps the state it is given and reaches nothing outside the process.
/// Permissions read as not granted, registrations fail with `inert::status`,
/// the microphone offers no usable format.
namespace platform::app::inert {

/// The status code of refused registrations.
inline constexpr int status = -1;

/// A pasteboard inside this process only.
class ProcessPasteboard final : public Pasteboard {
 public:
  int64_t changeCount() const override;
  int64_t clearContents() override;
  bool setString(const std::string& text, const std::string& type) override;
  std::optional<std::string> string(const std::string& type) const override;
  std::vector<PasteboardItem> items() const override;
  bool writeItems(const std::vector<PasteboardItem>& items) override;

 private:
  // Mutable so the const readers can lock it too.
  mutable std::mutex m_;
  std::vector<PasteboardItem> items_;
  // Starts at 0; every write, clear included, raises it by one.
  int64_t changeCount_ = 0;
};

// Every query returns apiDisabled with no value and every setter returns apiDisabled, so no
// element is ever read or changed.
class NoAccessibility final : public Accessibility {
 public:
  // The prompt flag is ignored, and the answer is always false.
  bool isProcessTrusted(bool) override { return false; }
  AXAnswer<AccessibilityElement> focusedElement() override { return {axerror::apiDisabled, std::nullopt}; }
  AccessibilityElement applicationElement(int) override { return {}; }
  AXAnswer<std::string> stringAttribute(const AccessibilityElement&, const std::string&) override {
    return {axerror::apiDisabled, std::nullopt};
  }
  AXAnswer<TextRange16> selectedRange(const AccessibilityElement&) override { return {axerror::apiDisabled, std::nullopt}; }
  AXAnswer<bool> isAttributeSettable(const AccessibilityElement&, const std::string&) override {
    return {axerror::apiDisabled, std::nullopt};
  }
  int setSelectedRange(const AccessibilityElement&, TextRange16) override { return axerror::apiDisabled; }
  int setValue(const AccessibilityElement&, const std::string&) override { return axerror::apiDisabled; }
  int setBooleanAttribute(const AccessibilityElement&, const std::string&, bool) override { return axerror::apiDisabled; }
};

class NoKeys final : public KeySynthesizer {
 public:
  // No key event is posted; false reports the failure.
  bool postKeyStroke(KeyCode, EventFlags) override { return false; }
};

class NoInput final : public InputMonitoring {
 public:
  bool preflightListenAccess() override { return false; }
  bool requestListenAccess() override { return false; }
  // Returns null for both the tap and the monitor, so the handler is never kept or called.
  std::shared_ptr<EventTap> installListenTap(TapPlacement, uint64_t, InputHandler) override { return nullptr; }
  std::shared_ptr<GlobalMonitor> addGlobalMonitor(uint64_t, InputHandler) override { return nullptr; }
};

class NoHotkeys final : public GlobalHotkeys {
 public:
  // status is -1, and GlobalHotkeys treats any nonzero code as a failure, so every call fails.
  int registerHotkey(uint16_t, uint32_t, uint32_t, uint32_t) override { return status; }
  int installHandler(std::function<void(const HotkeyEvent&)>) override { return status; }
  int unregisterHotkey(uint32_t, uint32_t) override { return status; }
};

/// No other applications, one 1440 × 900 screen, nothing opens.
class EmptyWorkspace final : public Workspace {
 public:
  // No application is ever reported, whether frontmost or by process id.
  std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
  std::optional<RunningApplication> runningApplication(int) override { return std::nullopt; }
  bool activateIgnoringOtherApps(int) override { return false; }
  bool openURL(const std::string&) override { return false; }
  bool openFolder(const std::filesystem::path&) override { return false; }
  // Does nothing; with a void result, there is no failure to report.
  void revealFile(const std::filesystem::path&) override {}
  std::shared_ptr<Observation> observe(WorkspaceNotification,
                                       std::function<void(const std::optional<RunningApplication>&)>) override;
  std::vector<Screen> screens() override;
  bool preflightScreenCaptureAccess() override { return false; }
  bool requestScreenCaptureAccess() override { return false; }
  // Capture permission is always refused and no image is ever returned.
  std::optional<Image> captureScreenBelowWindow(Rect, int64_t) override { return std::nullopt; }
};

/// Status items that keep their state and are never placed.
class UnplacedStatusBar final : public StatusBar {
 public:
  std::shared_ptr<StatusItem> makeStatusItem(const std::string& autosaveName, bool removalAllowed) override;
  // Nothing is tracked, so removal is a no-op; the item lives as long as the caller holds it.
  void removeStatusItem(const std::shared_ptr<StatusItem>&) override {}
};

/// Windows that keep their state and are never shown; alerts answer the
/// second button ("Later") on the main loop.
class HiddenWindows final : public WindowServer {
 public:
  // The loop must not be null, because runAlert posts to it.
  explicit HiddenWindows(std::shared_ptr<MainLoop> loop) : loop_(std::move(loop)) {}
  std::shared_ptr<Window> makeWindow(const WindowOptions& options) override;
  void runAlert(const Alert& alert, std::function<void(AlertResponse)> completion) override;
  void activateApplication() override {}

 private:
  std::shared_ptr<MainLoop> loop_;
  // The first window made gets number 1.
  int64_t nextNumber_ = 1;
};

/// Notifications are written to standard error.
class StderrNotifier final : public Notifier {
 public:
  void deliver(const std::string& title, const std::string& body) override;
};

/// An input without a usable format: capture never starts.
class NoCaptureEngine final : public platform::audio::CaptureEngine {
 public:
  // A default CaptureFormat, which the interface's own comment describes as unusable.
  platform::audio::CaptureFormat inputFormat() override { return {}; }
  void prepare() override {}
  void start() override;
  void stop() override {}
  // Always false, which agrees with start always throwing.
  bool isRunning() const override { return false; }
  // The tap block is dropped and never called.
  void installTap(uint32_t, platform::audio::TapBlock) override {}
  void removeTap() override {}
};

// Serves as both the capture factory and the microphone access; microphone() returns this same
// object.
class NoCapture final : public platform::audio::AudioCapture, public platform::audio::MicrophoneAccess {
 public:
  std::shared_ptr<platform::audio::CaptureEngine> sharedEngine() override;
  std::shared_ptr<platform::audio::CaptureEngine> makeEngine() override;
  std::unique_ptr<platform::audio::FileRecorder> makeFileRecorder(const std::filesystem::path& file) override;
  platform::audio::MicrophoneAccess& microphone() override { return *this; }
  // Stays notDetermined even after request answers false, because nothing is recorded.
  platform::audio::MicrophoneAuthorization status() override {
    return platform::audio::MicrophoneAuthorization::notDetermined;
  }
  /// Answers "not granted" on a thread of its own.
  void request(std::function<void(bool)> completion) override;

 private:
  // Guards shared_ only; makeEngine and request do not lock it.
  std::mutex m_;
  std::shared_ptr<platform::audio::CaptureEngine> shared_;
};

class NoSounds final : public platform::audio::Sounds {
 public:
  // Returns null for every name, and beep makes no sound.
  std::shared_ptr<platform::audio::Sound> named(const std::string&) override { return nullptr; }
  void beep() override {}
};

}  // namespace platform::app::inert
