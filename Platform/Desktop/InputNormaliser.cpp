/*
 * Translates X key symbols and key codes into the platform's key codes and back, and turns raw X
 * key and button events into platform input events. Both directions search a table of unshifted
 * keys and a table of modifier keys. InputNormaliser records which modifier keys are down, keyed
 * by X key code, and each event it builds carries the OR of their masks. Key events must therefore
 * pass through one instance in the order they arrive.
 */
#include "Platform/Desktop/InputNormaliser.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>
#include <utility>

namespace platform::desktop {

using platform::app::EventFlags;
using platform::app::InputEvent;
using platform::app::InputEventKind;
using platform::app::KeyCode;
namespace modifier = platform::app::modifier;
namespace keycode = platform::app::keycode;

namespace {

// Key symbols of unshifted keys and the codes the platform gives them.
constexpr std::array<std::pair<unsigned long, KeyCode>, 50> keyTable{{
    {XK_a, 0},          {XK_s, 1},           {XK_d, 2},        {XK_f, 3},          {XK_h, 4},
    {XK_g, 5},          {XK_z, keycode::z},  {XK_x, 7},        {XK_c, 8},          {XK_v, keycode::v},
    {XK_b, 11},         {XK_q, 12},          {XK_w, 13},       {XK_e, 14},         {XK_r, 15},
    {XK_y, 16},         {XK_t, 17},          {XK_1, 18},       {XK_2, 19},         {XK_3, 20},
    {XK_4, 21},         {XK_6, 22},          {XK_5, 23},       {XK_equal, 24},     {XK_9, 25},
    {XK_7, 26},         {XK_minus, 27},      {XK_8, 28},       {XK_0, 29},         {XK_bracketright, 30},
    {XK_o, 31},         {XK_u, 32},          {XK_bracketleft, 33}, {XK_i, 34},     {XK_p, 35},
    {XK_Return, 36},    {XK_l, 37},          {XK_j, 38},       {XK_apostrophe, 39}, {XK_k, 40},
    {XK_semicolon, 41}, {XK_backslash, 42},  {XK_comma, 43},   {XK_slash, 44},     {XK_n, 45},
    {XK_m, 46},         {XK_period, 47},     {XK_Tab, 48},     {XK_space, keycode::space}, {XK_BackSpace, 51},
}};

// One modifier key: its X symbol, the code it is reported with and the flag it sets while held;
// left Alt and left Meta share code and mask.
struct ModifierKey {
  unsigned long keysym;
  KeyCode code;
  EventFlags mask;
};

// Shift, Alt and Super stand for the Shift, Option and Command keys; the key
// some laptops send for Fn pressed alone stands for Fn.
constexpr std::array<ModifierKey, 11> modifierKeys{{
    {XK_Control_L, keycode::controlLeft, modifier::control},
    {XK_Control_R, keycode::controlRight, modifier::control},
    {XK_Shift_L, 56, modifier::shift},
    {XK_Shift_R, 60, modifier::shift},
    {XK_Alt_L, 58, modifier::option},
    {XK_Alt_R, 61, modifier::option},
    {XK_Meta_L, 58, modifier::option},
    {XK_Meta_R, 61, modifier::option},
    {XK_Super_L, 55, modifier::command},
    {XK_Super_R, 54, modifier::command},
    {XF86XK_WakeUp, keycode::function, modifier::function},
}};

const ModifierKey* modifierKey(unsigned long keysym) {
  for (const auto& m : modifierKeys)
    if (m.keysym == keysym) return &m;
  return nullptr;
}

}  // namespace

KeyCode keyCodeForKeysym(unsigned long keysym, unsigned xKeyCode) {
  // Upper-case letters fold to lower case, so Shift+A gives the same code as a, because the table
  // holds only unshifted symbols.
  if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
  if (keysym == XK_Escape) return 53;
  for (const auto& [sym, code] : keyTable)
    if (sym == keysym) return code;
  if (const auto* m = modifierKey(keysym)) return m->code;
  // Keys in neither table get 256 plus the low byte of the X key code; X key code 100 gives 356.
  return static_cast<KeyCode>(256 + (xKeyCode & 0xFF));
}

// Returns the first match, so code 58, shared by Alt_L and Meta_L, gives XK_Alt_L, and letter
// codes give lower-case symbols.
unsigned long keysymForKeyCode(KeyCode code) {
  if (code == 53) return XK_Escape;
  for (const auto& [sym, c] : keyTable)
    if (c == code) return sym;
  for (const auto& m : modifierKeys)
    if (m.code == code) return m.keysym;
  return 0;
}

EventFlags InputNormaliser::flags() const {
  EventFlags f = 0;
  // An empty map gives 0; holding both Shift keys still sets shift only once.
  for (const auto& [key, mask] : heldModifiers_) f |= mask;
  return f;
}

std::optional<InputEvent> InputNormaliser::key(bool press, unsigned long keysym, unsigned xKeyCode) {
  InputEvent e;
  if (const auto* m = modifierKey(keysym)) {
    // Keyed by X key code, so releasing left Shift while right Shift is down leaves shift set;
    // releasing a key not held changes nothing.
    if (press)
      heldModifiers_[xKeyCode] = m->mask;
    else
      heldModifiers_.erase(xKeyCode);
    e.kind = InputEventKind::flagsChanged;
    e.keyCode = m->code;
    // Read after the map update, so a Shift press reports shift set and its release reports it
    // cleared.
    e.flags = flags();
    return e;
  }
  e.kind = press ? InputEventKind::keyDown : InputEventKind::keyUp;
  e.keyCode = keyCodeForKeysym(keysym, xKeyCode);
  // For a press with control held, command is added below; key-ups keep only control.
  e.flags = flags();
  // Control+key is this desktop's shortcut chord, the Command chord of the
  // rules: the application's own Ctrl+V and Ctrl+Z must read as such.
  if (press && (e.flags & modifier::control)) e.flags |= modifier::command;
  return e;
}

std::optional<InputEvent> InputNormaliser::buttonPress(unsigned button) const {
  InputEvent e;
  e.flags = flags();
  // Buttons 4 to 7 yield nothing, and every number other than 1 and 3, including 2, becomes
  // otherMouseDown.
  switch (button) {
    case 1:
      e.kind = InputEventKind::leftMouseDown;
      return e;
    case 3:
      e.kind = InputEventKind::rightMouseDown;
      return e;
    case 4:
    case 5:
    case 6:
    case 7:
      return std::nullopt;  // wheel steps are not clicks
    default:
      e.kind = InputEventKind::otherMouseDown;
      return e;
  }
}

}  // namespace platform::desktop
