#include "ParlowenHotkey/AppDelegate.hpp"

namespace parlowen {

// The order is fixed: the event log and the purges first, the menu before
// the preview modes end the launch early, consent and the login item before
// the permission refresh (which installs the single-key tap once Input
// Monitoring is granted), the fallback hotkey after it, and the warm-ups
// last. A step that fails reports it itself; the later steps still run.
void AppDelegate::applicationDidFinishLaunching() {
  auto& process = *services_.process;
  process.disableAutomaticTermination(globals_.appName + " runs as a resident menu bar hotkey app.");
  process.disableSuddenTermination();
  process.setAccessoryActivationPolicy();

  appendNativeEvent("app_launch", EventFields{
                                      {"project_root", projectRoot_.string()},
                                      {"app_data_root", appDataRoot_.string()},
                                      {"pid", int64_t{process.processIdentifier()}},
                                      {"capture_eval_audio", isCaptureEvalAudioEnabled()},
                                  });

  purgeStreamChunksIfNeeded();
  purgeExpiredFailureAudio();

  // No prompt at launch: only an already granted microphone is warmed.
  if (services_.capture->microphone().status() == platform::audio::MicrophoneAuthorization::authorized) {
    warmAudioHardwareWithoutRecording();
  }

  setupMenu();

  if (envFlag("PARLOWEN_HUD_PREVIEW", false)) {
    runHUDPreview();
    return;
  }
  // Presence is what counts: an empty value still runs the preview.
  if (const auto previewDirectory = services_.environment->value("PARLOWEN_ONBOARDING_PREVIEW_DIR")) {
    runOnboardingPreview(*previewDirectory);
    return;
  }

  presentOnboardingIfPermissionsMissing();
  warmWhisperSidecarIfNeeded();
  warmNativeASRServerIfNeeded();
  registerNativeASRWarmupObservers();
  scheduleSystemHealthSampling();
  maybePromptDiagnosticsConsentOnce();
  ensureLaunchAtLoginDefaultOn();
  // With onboarding open, it asks for the permissions itself.
  refreshPermissions(shell.onboardingController == nullptr);

  std::weak_ptr<AppDelegate> weak = weak_from_this();
  shell.permissionRetryTimer = services_.mainLoop->scheduleRepeating(
      platform::app::Seconds(permissionRetryInterval), [weak](platform::app::Timer&) {
        const auto self = weak.lock();
        if (!self) return;
        self->refreshPermissions(false);
        self->maybePromptDiagnosticsConsentOnce();
      });

  registerHotKey();
  scheduleBackgroundLearning();
  scheduleEnglishStreamWarmup("app_launch", true, 0);
  warmHindiStreamSidecarIfNeeded();
  pingKestrowWarmup("app_launch");
}

}  // namespace parlowen
