#pragma once

#include "Platform/App/Drawing.hpp"
#include "Platform/App/Geometry.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::app {

struct RunningApplication {
  int pid = 0;
  std::optional<std::string> bundleIdentifier;
  std::string name;
  bool operator==(const RunningApplication&) const = default;
};

/// A screen in the desktop's coordinates (origin bottom left).
struct Screen {
  Rect frame;
  Rect visibleFrame;  ///< without panels and docks
  /// The usable areas left and right of a camera housing at the top, when the screen has one.
  std::optional<Rect> auxiliaryTopLeftArea;
  std::optional<Rect> auxiliaryTopRightArea;
  bool operator==(const Screen&) const = default;
};

enum class WorkspaceNotification { didWake, sessionDidBecomeActive, applicationDidActivate };

/// A subscription: notifications are delivered while it lives.
class Observation {
 public:
  virtual ~Observation() = default;
};

/// The desktop around the application: other applications, screens, URLs.
/// Call on the main thread; notifications arrive on it.
class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual std::optional<RunningApplication> frontmostApplication() = 0;
  virtual std::optional<RunningApplication> runningApplication(int pid) = 0;
  /// Brings the application to the front, ahead of the others; false when refused.
  virtual bool activateIgnoringOtherApps(int pid) = 0;
  virtual bool openURL(const std::string& url) = 0;
  virtual bool openFolder(const std::filesystem::path& folder) = 0;
  /// Shows the file selected in the file browser.
  virtual void revealFile(const std::filesystem::path& file) = 0;
  /// `applicationDidActivate` handlers get the application that came to the front.
  virtual std::shared_ptr<Observation> observe(WorkspaceNotification notification,
                                               std::function<void(const std::optional<RunningApplication>&)> handler) = 0;
  virtual std::vector<Screen> screens() = 0;
  virtual bool preflightScreenCaptureAccess() = 0;
  virtual bool requestScreenCaptureAccess() = 0;
  /// An image of `area` (screen coordinates) as it shows below window
  /// `windowNumber`; none without the permission or on failure.
  virtual std::optional<Image> captureScreenBelowWindow(Rect area, int64_t windowNumber) = 0;
};

/// User notifications: a title and a one-line text.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void deliver(const std::string& title, const std::string& body) = 0;
};

}  // namespace platform::app
