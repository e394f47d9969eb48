#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform::app {

/// A hotkey's four-character signature: the first four characters of
/// `text`, the first in the highest byte.
uint32_t fourCharCode(const std::string& text);

enum class HotkeyEventKind { pressed, released };

struct HotkeyEvent {
  HotkeyEventKind kind = HotkeyEventKind::pressed;
  uint32_t signature = 0;
  uint32_t id = 0;
};

/// System-wide hotkeys. Status codes: 0 is success, anything else a failure
/// the caller reports as is. Events arrive on the main thread.
class GlobalHotkeys {
 public:
  virtual ~GlobalHotkeys() = default;
  /// Registers `keyCode` with `modifiers` (bits of `hotkeymodifier`).
  virtual int registerHotkey(uint16_t keyCode, uint32_t modifiers, uint32_t signature, uint32_t id) = 0;
  /// Installs the handler for pressed and released events.
  virtual int installHandler(std::function<void(const HotkeyEvent&)> handler) = 0;
  virtual int unregisterHotkey(uint32_t signature, uint32_t id) = 0;
};

}  // namespace platform::app
