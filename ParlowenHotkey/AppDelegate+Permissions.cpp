// The privacy permissions: probes, the menu's Permissions line, the event
// on every change, the single-key tap once Input Monitoring is granted, and
// the onboarding decision at launch.
#include "ParlowenHotkey/AppDelegate.hpp"
#include "ParlowenHotkey/OnboardingWindowController.hpp"

#include <algorithm>

namespace parlowen {

namespace pa = platform::app;

namespace {

// Values for the signature string, so a change in any flag changes the string.
const char* boolText(bool value) { return value ? "true" : "false"; }
const char* okText(bool value) { return value ? "OK" : "missing"; }

/// Characters a settings address may carry in its query as they are.
bool isQuerySafe(const std::string& text) {
  // Only unreserved characters pass; "Privacy_ListenEvent" does, while an anchor with a space, '&'
  // or '=' does not.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '~';
  });
}

}  // namespace

void AppDelegate::refreshPermissions(bool requestKeyboard) {
  // `requestKeyboard` both goes to the trust query and allows asking for Input Monitoring when the
  // preflight says no.
  const bool accessibility = services_.accessibility->isProcessTrusted(requestKeyboard);
  bool inputMonitoring = services_.input->preflightListenAccess();
  if (!inputMonitoring && requestKeyboard) inputMonitoring = services_.input->requestListenAccess();
  const bool meeting = globals_.meetingModeEnabled;
  // Screen capture is probed only in meeting mode; otherwise it is reported as not applicable.
  const bool screenCapture = meeting && services_.workspace->preflightScreenCaptureAccess();

  // For example "accessibility:true|input_monitoring:false|screen_capture:not_applicable". An
  // event is written only when this string differs from the last one, so repeated refreshes log a
  // change once.
  const std::string signature = std::string("accessibility:") + boolText(accessibility) +
                                "|input_monitoring:" + boolText(inputMonitoring) +
                                "|screen_capture:" + (meeting ? boolText(screenCapture) : "not_applicable");
  if (signature != shell.lastPermissionSignature) {
    shell.lastPermissionSignature = signature;
    EventFields fields{{"accessibility", accessibility},
                       {"input_monitoring", inputMonitoring},
                       {"requested_prompt", requestKeyboard}};
    if (meeting) fields["screen_capture"] = screenCapture;
    appendNativeEvent("permission_state", fields);
  }

  // For example "Permissions: Accessibility OK, Input Monitoring missing", with Screen Recording
  // added in meeting mode.
  if (const auto& item = shell.permissionMenuItem) {
    std::string title = std::string("Permissions: Accessibility ") + okText(accessibility) + ", Input Monitoring " +
                        okText(inputMonitoring);
    if (meeting) title += std::string(", Screen Recording ") + okText(screenCapture);
    item->setTitle(title);
  }

  // The menu bar glyph changes only when no run, transcription or finalisation is in progress, so
  // a busy state is never overwritten.
  const bool idle = !pipeline.activeRun && !pipeline.isTranscribing && !localServices.isFinalizing;
  // The tap is installed once, on the first refresh that sees Input Monitoring granted; losing the
  // grant here does not remove it.
  if (inputMonitoring && !shell.eventTap) installSingleKeyEventTap();
  if (!inputMonitoring && idle) {
    // The attention glyph: the hold key cannot work until this is granted.
    applyMenuBarSymbol(shell.statusItem, MenuBarState::recording);
    return;
  }
  // Reached only with Input Monitoring granted, or while busy, when nothing changes.
  if (idle) applyMenuBarSymbol(shell.statusItem, MenuBarState::idle);
}

OnboardingPolicy::Hotkey AppDelegate::onboardingHotkeyChoice() const {
  // Only the exact string "controlSpace" picks Control-Space; a missing, non-string or other value
  // falls back to fn.
  const auto stored = services_.settings->value("ParlowenHotkeyChoice");
  if (stored && std::holds_alternative<std::string>(*stored) && std::get<std::string>(*stored) == "controlSpace") {
    return OnboardingPolicy::Hotkey::controlSpace;
  }
  return OnboardingPolicy::Hotkey::fn;
}

void AppDelegate::preflightMicrophone(std::function<void(bool)> completion) {
  auto& microphone = services_.capture->microphone();
  // An already decided status answers at once, on the caller's thread.
  const auto status = microphone.status();
  if (status != platform::audio::MicrophoneAuthorization::notDetermined) {
    completion(status == platform::audio::MicrophoneAuthorization::authorized);
    return;
  }
  // The answer comes on another thread; the completion runs on the main loop.
  const std::weak_ptr<pa::MainLoop> loop = services_.mainLoop;
  // If the main loop has gone by the time the answer arrives, the completion never runs.
  microphone.request([loop, completion = std::move(completion)](bool granted) {
    if (const auto main = loop.lock()) main->post([completion, granted] { completion(granted); });
  });
}

void AppDelegate::openInputMonitoringSettings() {
  // In meeting mode without screen capture, the Screen Recording pane opens instead of Input
  // Monitoring.
  if (!globals_.meetingModeEnabled || services_.workspace->preflightScreenCaptureAccess()) {
    openPrivacyPane("Privacy_ListenEvent");
  } else {
    openPrivacyPane("Privacy_ScreenCapture");
  }
}

void AppDelegate::openPrivacyPane(const std::string& anchor) {
  // Only an anchor that needs no escaping makes an address; anything else opens nothing.
  if (!isQuerySafe(anchor)) return;
  services_.workspace->openURL("x-apple.systempreferences:com.apple.preference.security?" + anchor);
}

bool AppDelegate::permissionGranted(OnboardingPolicy::Permission permission) {
  switch (permission) {
    case OnboardingPolicy::Permission::microphone:
      return services_.capture->microphone().status() == platform::audio::MicrophoneAuthorization::authorized;
    case OnboardingPolicy::Permission::accessibility:
      return services_.accessibility->isProcessTrusted(false);
    case OnboardingPolicy::Permission::inputMonitoring:
      return services_.input->preflightListenAccess();
  }
  // Reached only for a value outside the listed cases.
  return false;
}

void AppDelegate::presentOnboardingIfPermissionsMissing() {
  if (envFlag("PARLOWEN_SKIP_ONBOARDING", false)) return;
  // A controller that already exists is brought forward instead of building a second one.
  if (shell.onboardingController) {
    shell.onboardingController->present();
    return;
  }
  using Permission = OnboardingPolicy::Permission;
  // The callbacks hold the delegate weakly. Once it is gone, `isGranted` answers false and the
  // other callbacks do nothing.
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  auto isGranted = [weak](Permission permission) {
    const auto self = weak.lock();
    return self && self->permissionGranted(permission);
  };
  // If the delegate is gone, `completion` is never called. Accessibility and Input Monitoring
  // answer synchronously; the microphone may answer later on the main loop.
  auto request = [weak](Permission permission, std::function<void(bool)> completion) {
    const auto self = weak.lock();
    if (!self) return;
    switch (permission) {
      case Permission::microphone:
        self->preflightMicrophone(std::move(completion));
        break;
      case Permission::accessibility:
        completion(self->services_.accessibility->isProcessTrusted(true));
        break;
      case Permission::inputMonitoring:
        completion(self->services_.input->requestListenAccess());
        break;
    }
  };
  auto onHotkeyChange = [weak](OnboardingPolicy::Hotkey hotkey) {
    if (const auto self = weak.lock()) {
      self->saveSetting("ParlowenHotkeyChoice", std::string(OnboardingPolicy::rawValue(hotkey)));
    }
  };
  // Finishing drops the controller, warms the audio hardware and refreshes permissions without
  // prompting again.
  auto onFinish = [weak] {
    const auto self = weak.lock();
    if (!self) return;
    self->shell.onboardingController.reset();
    self->warmAudioHardwareWithoutRecording();
    self->refreshPermissions(false);
  };
  const auto hotkey = onboardingHotkeyChoice();
  auto controller = OnboardingWindowController::make(services_, hotkey, isGranted, request, onHotkeyChange, onFinish);
  // The first missing permission keeps and presents the controller; which permissions count
  // depends on the chosen hotkey.
  for (const auto permission : OnboardingPolicy::requiredPermissions(hotkey)) {
    if (isGranted(permission)) continue;
    shell.onboardingController = controller;
    appendNativeEvent("onboarding_shown",
                      EventFields{{"hotkey", std::string(OnboardingPolicy::rawValue(hotkey))},
                                  {"microphone", permissionGranted(Permission::microphone)},
                                  {"accessibility", permissionGranted(Permission::accessibility)},
                                  {"input_monitoring", permissionGranted(Permission::inputMonitoring)}});
    controller->present();
    return;
  }
  // Reached only when every required permission is already granted.
  appendNativeEvent("onboarding_skipped", EventFields{{"reason", std::string("all_permissions_granted")}});
  // Dropped unshown: closing it here would count as the user closing it.
}

}  // namespace parlowen
