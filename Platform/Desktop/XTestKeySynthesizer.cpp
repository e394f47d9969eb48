#include "Platform/Desktop/XTestKeySynthesizer.hpp"

#include "Platform/Desktop/InputNormaliser.hpp"
#include "Platform/Desktop/XConnection.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <vector>

namespace platform::desktop {

namespace modifier = platform::app::modifier;
namespace keycode = platform::app::keycode;

XTestKeySynthesizer::XTestKeySynthesizer(std::shared_ptr<SyntheticKeyLedger> ledger,
                                         std::function<bool()> terminalFocused)
    : ledger_(std::move(ledger)), terminalFocused_(std::move(terminalFocused)) {}

XTestKeySynthesizer::~XTestKeySynthesizer() = default;

bool XTestKeySynthesizer::available() {
  std::lock_guard lock(m_);
  if (!connection_ || !*connection_) connection_ = std::make_unique<XConnection>();
  if (!*connection_) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  return XTestQueryExtension(connection_->display(), &event, &error, &major, &minor);
}

bool XTestKeySynthesizer::postKeyStroke(platform::app::KeyCode keyCode, platform::app::EventFlags flags) {
  if (!available()) return false;
  const bool chord = (flags & modifier::command) || (flags & modifier::control);
  bool shift = flags & modifier::shift;
  if (chord && (keyCode == keycode::v || keyCode == keycode::z) && terminalFocused_ && terminalFocused_()) {
    if (keyCode == keycode::z) return false;  // Ctrl+Z in a terminal suspends its program
    shift = true;                             // terminals paste with Ctrl+Shift+V
  }
  std::lock_guard lock(m_);
  Display* d = connection_->display();
  const unsigned long sym = keysymForKeyCode(keyCode);
  if (sym == 0) return false;
  const unsigned key = XKeysymToKeycode(d, sym);
  if (key == 0) return false;
  std::vector<unsigned> modifiers;
  if (chord) modifiers.push_back(XKeysymToKeycode(d, XK_Control_L));
  if (shift) modifiers.push_back(XKeysymToKeycode(d, XK_Shift_L));
  if (flags & modifier::option) modifiers.push_back(XKeysymToKeycode(d, XK_Alt_L));
  // Control and Shift are what our own paste presses; the watch drops them.
  if (ledger_) {
    std::vector<SyntheticKeyLedger::Entry> posted;
    const auto now = platform::SteadyClock::now();
    for (unsigned m : modifiers) posted.push_back({m, true, now});
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) posted.push_back({*it, false, now});
    ledger_->willPost(posted);
  }
  for (unsigned m : modifiers) XTestFakeKeyEvent(d, m, True, CurrentTime);
  XTestFakeKeyEvent(d, key, True, CurrentTime);
  XTestFakeKeyEvent(d, key, False, CurrentTime);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
  XSync(d, False);
  return true;
}

}  // namespace platform::desktop
