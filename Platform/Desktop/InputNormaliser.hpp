#pragma once

#include "Platform/App/InputMonitoring.hpp"

#include <map>
#include <optional>

namespace platform::desktop {

/// The key code an X key symbol is reported with: the platform's codes for
/// the keys the rules name and the usual letters, digits and editing keys;
/// `256 + xKeyCode` for every other key (stable for one keyboard).
platform::app::KeyCode keyCodeForKeysym(unsigned long keysym, unsigned xKeyCode);
/// The key symbol of a platform key code (for registering hotkeys and posting
/// keys); 0 when the code has none.
unsigned long keysymForKeyCode(platform::app::KeyCode code);

/// Turns the raw key and button events of X (which carry no modifier state)
/// into the platform's input events: modifier keys become flags-changed
/// events with the modifier flags held after them, other keys key-downs and
/// key-ups with the flags held, mouse buttons their click kinds. Keeps the
/// modifier keys held in between.
class InputNormaliser {
 public:
  /// The event of a raw key press or release; none for keys never reported.
  std::optional<platform::app::InputEvent> key(bool press, unsigned long keysym, unsigned xKeyCode);
  /// The event of a raw button press; none for wheel steps.
  std::optional<platform::app::InputEvent> buttonPress(unsigned button) const;
  /// The modifier flags held now.
  platform::app::EventFlags flags() const;

 private:
  std::map<unsigned, platform::app::EventFlags> heldModifiers_;  // X key code → mask
};

}  // namespace platform::desktop
