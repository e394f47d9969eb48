#pragma once

#include "Platform/App/ProcessFacts.hpp"
#include "Platform/App/Workspace.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace platform::desktop {

/// The workspace of the desktop: the X11 workspace's applications and
/// screens, plus
/// - wake: logind's `PrepareForSleep(false)` on the system bus;
/// - session active: logind reports this process's session active again;
/// - application active: one of our windows gained the focus (reported
///   through `applicationActivated`), with this application as the one in front;
/// - URLs and folders opened with `xdg-open` (never through a shell; the
///   system-settings links of other platforms have no counterpart and open
///   nothing); a file revealed through the file manager's
///   org.freedesktop.FileManager1 interface, else its folder opened;
/// - screen capture read from the root window (X11 asks no permission).
class DesktopWorkspace final : public platform::app::Workspace {
 public:
  struct Options {
    /// The bus logind is on: empty for the system bus (tests give a private one).
    std::string loginBusAddress;
    /// The application reported when one of our windows gains the focus.
    platform::app::RunningApplication self;
    /// The program that opens URLs and folders.
    std::string opener = "xdg-open";
  };

  DesktopWorkspace(std::shared_ptr<platform::app::Workspace> inner, Options options);
  ~DesktopWorkspace() override;

  std::optional<platform::app::RunningApplication> frontmostApplication() override;
  std::optional<platform::app::RunningApplication> runningApplication(int pid) override;
  bool activateIgnoringOtherApps(int pid) override;
  bool openURL(const std::string& url) override;
  bool openFolder(const std::filesystem::path& folder) override;
  void revealFile(const std::filesystem::path& file) override;
  std::shared_ptr<platform::app::Observation> observe(
      platform::app::WorkspaceNotification notification,
      std::function<void(const std::optional<platform::app::RunningApplication>&)> handler) override;
  std::vector<platform::app::Screen> screens() override;
  bool preflightScreenCaptureAccess() override { return true; }
  bool requestScreenCaptureAccess() override { return true; }
  std::optional<platform::app::Image> captureScreenBelowWindow(platform::app::Rect area, int64_t windowNumber) override;

  /// Our window gained the focus: the application-active handlers run.
  void applicationActivated();

  struct Signals;

 private:
  bool spawnOpener(const std::string& argument);

  std::shared_ptr<platform::app::Workspace> inner_;
  Options options_;
  std::shared_ptr<Signals> signals_;
};

/// Process facts with the desktop's reduce-motion setting (GTK's animations off).
class DesktopProcessFacts final : public platform::app::ProcessFacts {
 public:
  explicit DesktopProcessFacts(std::shared_ptr<platform::app::ProcessFacts> inner) : inner_(std::move(inner)) {}
  int processIdentifier() const override { return inner_->processIdentifier(); }
  unsigned activeProcessorCount() const override { return inner_->activeProcessorCount(); }
  std::optional<double> loadAverageOneMinute() const override { return inner_->loadAverageOneMinute(); }
  std::string operatingSystemVersion() const override { return inner_->operatingSystemVersion(); }
  platform::app::ThermalState thermalState() const override { return inner_->thermalState(); }
  bool reduceMotion() const override;
  void disableAutomaticTermination(const std::string& reason) override { inner_->disableAutomaticTermination(reason); }
  void disableSuddenTermination() override { inner_->disableSuddenTermination(); }
  void setAccessoryActivationPolicy() override { inner_->setAccessoryActivationPolicy(); }

 private:
  std::shared_ptr<platform::app::ProcessFacts> inner_;
};

}  // namespace platform::desktop
