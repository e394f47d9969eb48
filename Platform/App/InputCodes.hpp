#pragma once

#include <cstdint>

/// The codes every input service speaks, whatever the desktop underneath:
/// virtual key codes, modifier-flag masks and event kinds. Desktop backends
/// translate their own codes into these.
namespace platform::app {

using KeyCode = uint16_t;
using EventFlags = uint64_t;

namespace keycode {
inline constexpr KeyCode z = 6;
inline constexpr KeyCode v = 9;
inline constexpr KeyCode space = 49;
inline constexpr KeyCode controlLeft = 59;
inline constexpr KeyCode controlRight = 62;
inline constexpr KeyCode function = 63;  ///< Fn
}  // namespace keycode

/// Modifier masks of input-event flags.
namespace modifier {
inline constexpr EventFlags shift = 0x20000;
inline constexpr EventFlags control = 0x40000;
inline constexpr EventFlags option = 0x80000;
inline constexpr EventFlags command = 0x100000;
inline constexpr EventFlags function = 0x800000;  ///< Fn (secondary function)
}  // namespace modifier

/// Modifier bits of registered hotkeys (a different table from the event flags).
namespace hotkeymodifier {
inline constexpr uint32_t command = 0x100;
inline constexpr uint32_t shift = 0x200;
inline constexpr uint32_t option = 0x800;
inline constexpr uint32_t control = 0x1000;
}  // namespace hotkeymodifier

/// Kinds of watched input events, with their numeric values.
enum class InputEventKind : uint32_t {
  leftMouseDown = 1,
  rightMouseDown = 3,
  keyDown = 10,
  keyUp = 11,
  flagsChanged = 12,
  otherMouseDown = 25,
  /// The system switched a tap off because its handler was too slow.
  tapDisabledByTimeout = 0xFFFFFFFE,
  /// The system switched a tap off at the user's request.
  tapDisabledByUserInput = 0xFFFFFFFF,
};

/// The bit of `kind` in an event mask (kinds below 64 only).
constexpr uint64_t eventMaskBit(InputEventKind kind) { return uint64_t{1} << static_cast<uint32_t>(kind); }

}  // namespace platform::app
