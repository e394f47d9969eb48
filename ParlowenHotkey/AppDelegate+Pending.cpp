// Inert bodies of the operations whose parts have not landed yet (see the
// convention written beside `AppDelegate`). Each answers what "nothing
// happened" means; its own part moves it out of here with its real body.
#include "ParlowenHotkey/AppDelegate.hpp"

namespace parlowen {

// Background learning.
void AppDelegate::scheduleBackgroundLearning() {}

// Dictation start.
bool AppDelegate::isCaptureEvalAudioEnabled() { return false; }
void AppDelegate::updateCaptureSignal(double) {}

// Audio retention and housekeeping.
void AppDelegate::purgeStreamChunksIfNeeded() {}
void AppDelegate::purgeExpiredFailureAudio() {}
void AppDelegate::warmAudioHardwareWithoutRecording() {}

// Status item and menu.
void AppDelegate::setupMenu() {}
void AppDelegate::applyMenuBarSymbol(const std::shared_ptr<platform::app::StatusItem>&, MenuBarState) {}
// Onboarding window.
void AppDelegate::runOnboardingPreview(const std::string&) {}
// Permissions.
void AppDelegate::presentOnboardingIfPermissionsMissing() {}
void AppDelegate::refreshPermissions(bool) {}
// Login item and diagnostics consent.
void AppDelegate::maybePromptDiagnosticsConsentOnce() {}
void AppDelegate::ensureLaunchAtLoginDefaultOn() {}
// Registered fallback hotkey.
void AppDelegate::registerHotKey() {}
// Paste with verification.
PasteAttemptResult AppDelegate::pasteWithResult(const std::string&, std::optional<int32_t>, const std::string&,
                                                const std::string&) {
  return PasteAttemptResult{};
}
// Safe replacement of a pasted draft.
bool AppDelegate::sendCommandZ(std::optional<int32_t>, const std::string&) { return false; }

// Stream warm-ups.
void AppDelegate::scheduleEnglishStreamWarmup(const std::string&, bool, int) {}
void AppDelegate::warmHindiStreamSidecarIfNeeded() {}
// English streaming session and live partials.
void AppDelegate::stopLivePartialTimer() {}
// Background pass selection.
void AppDelegate::playPasteDoneSound() {}

}  // namespace parlowen
