#pragma once

#include "ParlowenHotkeyCore/OnboardingPolicy.hpp"
#include "Platform/App/AppServices.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace parlowen {

/// One permission's card in the onboarding window: title, detail, and a
/// button or a status on the right.
class PermissionCard {
 public:
  enum class State { idle, waiting, granted, needsManual };
  PermissionCard(OnboardingPolicy::Permission permission, std::function<void()> onGrant,
                 std::function<void()> onOpenSettings);

  /// The button's action: opens the settings pane in the manual state, else asks.
  void tapped();
  void setState(State state);
  State state() const { return state_; }
  OnboardingPolicy::Permission permission() const { return permission_; }
  const std::shared_ptr<platform::app::Box>& view() const { return view_; }
  const std::shared_ptr<platform::app::Button>& button() const { return button_; }
  const std::shared_ptr<platform::app::Label>& statusLabel() const { return statusLabel_; }

 private:
  void build();
  void retitle(const std::string& text);
  State state_ = State::idle;
  OnboardingPolicy::Permission permission_;
  std::function<void()> onGrant_;
  std::function<void()> onOpenSettings_;
  std::shared_ptr<platform::app::Box> view_;
  std::shared_ptr<platform::app::Button> button_;
  std::shared_ptr<platform::app::Label> statusLabel_;
};

/// The first-run window: choose the push-to-talk key and grant the
/// permissions it needs, one card each. It knows nothing of how permissions
/// are probed or asked for: the application hands it four functions.
class OnboardingWindowController : public std::enable_shared_from_this<OnboardingWindowController> {
 public:
  using Permission = OnboardingPolicy::Permission;
  using Hotkey = OnboardingPolicy::Hotkey;
  using IsGranted = std::function<bool(Permission)>;
  using Request = std::function<void(Permission, std::function<void(bool)>)>;

  /// The window's colours, each made once on first use.
  struct Palette {
    static const platform::app::Color& paper();
    static const platform::app::Color& ink();
    static const platform::app::Color& muted();
    static const platform::app::Color& line();
    static const platform::app::Color& lime();
    static const platform::app::Color& limeInk();
    static const platform::app::Color& darkPill();
  };
  enum class PillStyle { dark, accent, outline };

  /// Builds the window (not shown) and its content.
  static std::shared_ptr<OnboardingWindowController> make(platform::app::AppServices services, Hotkey hotkey,
                                                          IsGranted isGranted, Request request,
                                                          std::function<void(Hotkey)> onHotkeyChange,
                                                          std::function<void()> onFinish);
  ~OnboardingWindowController();
  OnboardingWindowController(const OnboardingWindowController&) = delete;
  OnboardingWindowController& operator=(const OnboardingWindowController&) = delete;

  void present();
  void refresh();
  /// "waiting", "granted", "manual" or (any other name) idle, for the card of `permission`.
  void previewForceState(Permission permission, const std::string& state);

  // Button actions and the window's close.
  void pickFn();
  void pickChord();
  void finishTapped();
  void windowWillClose();

  Hotkey hotkey() const { return hotkey_; }
  const std::map<Permission, std::shared_ptr<PermissionCard>>& cards() const { return cards_; }
  bool isPolling() const { return pollTimer_ != nullptr; }
  const std::shared_ptr<platform::app::Window>& window() const { return window_; }
  const std::shared_ptr<platform::app::Label>& subtitleLabel() const { return subtitleLabel_; }
  const std::shared_ptr<platform::app::Label>& hotkeyNoteLabel() const { return hotkeyNoteLabel_; }
  const std::shared_ptr<platform::app::Button>& startButton() const { return startButton_; }
  const std::vector<std::shared_ptr<platform::app::Button>>& hotkeyButtons() const { return hotkeyButtons_; }

  static std::shared_ptr<platform::app::Button> makePill(const std::string& title, PillStyle style,
                                                         std::function<void()> action);
  static void restyle(platform::app::Button& button, PillStyle style);

 private:
  OnboardingWindowController(platform::app::AppServices services, Hotkey hotkey, IsGranted isGranted, Request request,
                             std::function<void(Hotkey)> onHotkeyChange, std::function<void()> onFinish);
  void start();
  void buildUI();
  std::shared_ptr<platform::app::View> buildHotkeyRow();
  void rebuildCards();
  void fitWindowToContent();
  void grantTapped(Permission permission);
  void openSettings(Permission permission);
  void setHotkey(Hotkey hotkey);
  void startPolling();
  void stopPolling();
  void restyleHotkeyButtons();
  bool allGranted() const;
  std::function<void()> weakAction(void (OnboardingWindowController::*action)());

  platform::app::AppServices services_;
  Hotkey hotkey_;
  std::map<Permission, std::shared_ptr<PermissionCard>> cards_;
  std::shared_ptr<platform::app::Timer> pollTimer_;
  std::shared_ptr<platform::app::Observation> didBecomeActiveObserver_;
  std::shared_ptr<platform::app::StackView> stack_;
  std::shared_ptr<platform::app::Button> startButton_;
  std::shared_ptr<platform::app::Label> subtitleLabel_;
  std::shared_ptr<platform::app::Label> hotkeyNoteLabel_;
  std::vector<std::shared_ptr<platform::app::Button>> hotkeyButtons_;
  IsGranted isGranted_;
  Request request_;
  std::function<void(Hotkey)> onHotkeyChange_;
  std::function<void()> onFinish_;
  std::shared_ptr<platform::app::Window> window_;
};

}  // namespace parlowen
