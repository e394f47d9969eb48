#include "Platform/Desktop/XGlobalHotkeys.hpp"

#include "Platform/Desktop/InputNormaliser.hpp"
#include "Platform/Desktop/XEventThread.hpp"

#include <X11/XKBlib.h>

#include <mutex>
#include <vector>

namespace platform::desktop {

using platform::app::HotkeyEvent;
using platform::app::HotkeyEventKind;
namespace hotkeymodifier = platform::app::hotkeymodifier;

namespace {
// The lock modifiers a grab must ignore: Caps Lock and Num Lock (Mod2).
constexpr unsigned lockCombos[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned relevantMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned xModifiers(uint32_t modifiers) {
  unsigned m = 0;
  if (modifiers & hotkeymodifier::control) m |= ControlMask;
  if (modifiers & hotkeymodifier::option) m |= Mod1Mask;
  if (modifiers & hotkeymodifier::shift) m |= ShiftMask;
  if (modifiers & hotkeymodifier::command) m |= Mod4Mask;
  return m;
}
}  // namespace

struct XGlobalHotkeys::State {
  struct Registration {
    uint32_t signature = 0;
    uint32_t id = 0;
    unsigned keycode = 0;
    unsigned modifiers = 0;
    bool down = false;
  };
  std::mutex m;
  std::vector<Registration> registrations;  // touched on the X thread only
  std::function<void(const HotkeyEvent&)> handler;
  bool alive = true;
};

XGlobalHotkeys::XGlobalHotkeys(std::shared_ptr<platform::app::MainLoop> loop)
    : loop_(std::move(loop)), state_(std::make_shared<State>()), thread_(std::make_unique<XEventThread>()) {
  Display* d = thread_->connection().display();
  if (!d) return;
  Bool supported = False;
  XkbSetDetectableAutoRepeat(d, True, &supported);
  thread_->start([this](XEvent& e) {
    if (e.type != KeyPress && e.type != KeyRelease) return;
    const unsigned mods = e.xkey.state & relevantMask;
    for (auto& r : state_->registrations) {
      if (r.keycode != e.xkey.keycode) continue;
      const bool press = e.type == KeyPress;
      // A release comes with whatever modifiers are still held; a press must match.
      if (press && mods != r.modifiers) continue;
      if (press == r.down) continue;  // auto-repeat presses, or a release of a press not seen
      r.down = press;
      HotkeyEvent ev{press ? HotkeyEventKind::pressed : HotkeyEventKind::released, r.signature, r.id};
      loop_->post([state = state_, ev] {
        std::function<void(const HotkeyEvent&)> handler;
        {
          std::lock_guard lock(state->m);
          if (!state->alive) return;
          handler = state->handler;
        }
        if (handler) handler(ev);
      });
      return;
    }
  });
}

XGlobalHotkeys::~XGlobalHotkeys() {
  {
    std::lock_guard lock(state_->m);
    state_->alive = false;
  }
  thread_->call([this] {
    Display* d = thread_->connection().display();
    for (const auto& r : state_->registrations)
      for (unsigned lock : lockCombos) XUngrabKey(d, r.keycode, r.modifiers | lock, DefaultRootWindow(d));
    XSync(d, False);
  });
  thread_->stop();
}

int XGlobalHotkeys::registerHotkey(uint16_t keyCode, uint32_t modifiers, uint32_t signature, uint32_t id) {
  Display* d = thread_->connection().display();
  if (!d) return noDisplay;
  int status = 0;
  thread_->call([&] {
    const unsigned long sym = keysymForKeyCode(keyCode);
    const unsigned key = sym ? XKeysymToKeycode(d, sym) : 0;
    if (key == 0) {
      status = unknownKey;
      return;
    }
    const unsigned mods = xModifiers(modifiers);
    const Window root = DefaultRootWindow(d);
    XErrorTrap trap(d);
    for (unsigned lock : lockCombos) XGrabKey(d, key, mods | lock, root, False, GrabModeAsync, GrabModeAsync);
    if (trap.sync() != 0) {
      // Another client holds the chord: take back whatever part we got.
      for (unsigned lock : lockCombos) XUngrabKey(d, key, mods | lock, root);
      trap.sync();
      status = hotkeyTaken;
      return;
    }
    state_->registrations.push_back({signature, id, key, mods, false});
  });
  return status;
}

int XGlobalHotkeys::installHandler(std::function<void(const HotkeyEvent&)> handler) {
  if (!thread_->connection()) return noDisplay;
  std::lock_guard lock(state_->m);
  state_->handler = std::move(handler);
  return 0;
}

int XGlobalHotkeys::unregisterHotkey(uint32_t signature, uint32_t id) {
  Display* d = thread_->connection().display();
  if (!d) return noDisplay;
  int status = unknownKey;
  thread_->call([&] {
    auto& regs = state_->registrations;
    for (auto it = regs.begin(); it != regs.end(); ++it) {
      if (it->signature != signature || it->id != id) continue;
      for (unsigned lock : lockCombos) XUngrabKey(d, it->keycode, it->modifiers | lock, DefaultRootWindow(d));
      XSync(d, False);
      regs.erase(it);
      status = 0;
      return;
    }
  });
  return status;
}

}  // namespace platform::desktop
