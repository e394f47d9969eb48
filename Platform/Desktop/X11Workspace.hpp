#pragma once

#include "Platform/App/Workspace.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace platform::desktop {

class XConnection;

/// The workspace on X11. The front application is the owner of
/// `_NET_ACTIVE_WINDOW` (`_NET_WM_PID`), or of the window with the input
/// focus when no window manager runs; its identifier is the window class
/// through the identity table, its name the class as written. Activation asks
/// the window manager to activate the process's top-most window (raises and
/// focuses it without one). Screens are the X server's monitors, the visible
/// frame the work area, in bottom-left coordinates. Opening URLs, folders,
/// workspace notifications and screen capture are not served here yet.
class X11Workspace final : public platform::app::Workspace {
 public:
  X11Workspace();
  ~X11Workspace() override;

  std::optional<platform::app::RunningApplication> frontmostApplication() override;
  std::optional<platform::app::RunningApplication> runningApplication(int pid) override;
  bool activateIgnoringOtherApps(int pid) override;
  bool openURL(const std::string&) override { return false; }
  bool openFolder(const std::filesystem::path&) override { return false; }
  void revealFile(const std::filesystem::path&) override {}
  std::shared_ptr<platform::app::Observation> observe(
      platform::app::WorkspaceNotification,
      std::function<void(const std::optional<platform::app::RunningApplication>&)>) override;
  std::vector<platform::app::Screen> screens() override;
  bool preflightScreenCaptureAccess() override { return false; }
  bool requestScreenCaptureAccess() override { return false; }
  std::optional<platform::app::Image> captureScreenBelowWindow(platform::app::Rect, int64_t) override {
    return std::nullopt;
  }

  /// WM_CLASS (instance, class) of the window in front; none without one.
  std::optional<std::pair<std::string, std::string>> frontWindowClass();

 private:
  unsigned long frontWindow();
  std::vector<unsigned long> windowsOf(int pid);

  std::mutex m_;
  std::unique_ptr<XConnection> connection_;
};

}  // namespace platform::desktop
