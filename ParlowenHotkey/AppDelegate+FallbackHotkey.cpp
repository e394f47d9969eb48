/*
 * Registers Ctrl-Option-Space as a global hotkey and turns each press into the start of a
 * dictation and each release into its stop and transcription. registerHotKey keeps the
 * registration in shell.hotKeyRef only when it succeeds, then installs a handler that holds just a
 * weak reference to the delegate. If either the registration or the handler install fails, the
 * user gets a notification and the menu bar switches to the recording glyph, which serves as the
 * attention sign.
 */
#include "ParlowenHotkey/AppDelegate.hpp"

namespace parlowen {

using platform::app::HotkeyEvent;
using platform::app::HotkeyEventKind;

void AppDelegate::registerHotKey() {
  const uint32_t signature = platform::app::fourCharCode(hotKeySignatureText);
  const int status =
      services_.hotkeys->registerHotkey(platform::app::keycode::space,
                                        platform::app::hotkeymodifier::control | platform::app::hotkeymodifier::option,
                                        signature, hotKeyID);
  if (status == 0) shell.hotKeyRef = HotKeyRegistration{signature, hotKeyID};
  // The status is logged whether or not registration succeeded.
  appendNativeEvent("fallback_hotkey_register", EventFields{{"status", int64_t{status}}});

  if (status != 0) {
    services_.notifier->deliver(globals_.appName + " hotkey unavailable",
                                "Ctrl-Option-Space could not be registered. OSStatus " + std::to_string(status) + ".");
  } else {
    // The handler does not keep the delegate alive.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    const int handlerStatus = services_.hotkeys->installHandler([weak](const HotkeyEvent& event) {
      // Once the delegate is gone, hotkey events are dropped.
      if (const auto self = weak.lock()) self->handleHotKeyEvent(event);
    });
    if (handlerStatus == 0) return;
    services_.notifier->deliver(globals_.appName + " hotkey handler failed",
                                "OSStatus " + std::to_string(handlerStatus) + ".");
  }
  // This line runs only when the registration or the handler install failed.
  applyMenuBarSymbol(shell.statusItem, MenuBarState::recording);
}

void AppDelegate::handleHotKeyEvent(const HotkeyEvent& event) {
  switch (event.kind) {
    case HotkeyEventKind::released:
      appendNativeEvent("fallback_hotkey_released", {});
      stopDictationAndTranscribe();
      break;
    case HotkeyEventKind::pressed:
      appendNativeEvent("fallback_hotkey_pressed", {});
      startDictation();
      break;
  }
}

}  // namespace parlowen
