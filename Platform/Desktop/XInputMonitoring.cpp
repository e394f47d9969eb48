#include "Platform/Desktop/XInputMonitoring.hpp"

#include "Platform/Desktop/InputNormaliser.hpp"
#include "Platform/Desktop/XEventThread.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>

#include <atomic>

namespace platform::desktop {

using platform::app::EventTap;
using platform::app::InputEvent;
using platform::app::InputHandler;

namespace {

/// The XInput2 opcode of `d`, or none below version 2.0. The client asks
/// for 2.2: from 2.1 on, raw events come also while another client holds a
/// grab (a menu open, a key chord grabbed), which a 2.0 client misses.
std::optional<int> xinput2Opcode(Display* d) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
  int major = 2, minor = 2;
  if (XIQueryVersion(d, &major, &minor) != Success || major < 2) return std::nullopt;
  return opcode;
}

/// What the posted deliveries share with the tap: they check it is still
/// there and enabled when they run on the main thread.
struct Delivery {
  InputHandler handler;
  uint64_t mask = 0;
  std::atomic<bool> enabled{true};
  std::atomic<bool> alive{true};
};

class RawEventTap final : public EventTap {
 public:
  RawEventTap(std::shared_ptr<platform::app::MainLoop> loop, std::shared_ptr<SyntheticKeyLedger> ledger,
              uint64_t mask, InputHandler handler)
      : loop_(std::move(loop)), delivery_(std::make_shared<Delivery>()) {
    delivery_->handler = std::move(handler);
    delivery_->mask = mask;
    if (ledger) posted_ = ledger->subscribe();
  }
  ~RawEventTap() override {
    if (posted_) posted_->setCatchUp({});
    delivery_->alive = false;
    thread_.stop();
  }

  bool start() {
    Display* d = thread_.connection().display();
    if (!d) return false;
    const auto opcode = xinput2Opcode(d);
    if (!opcode) return false;
    opcode_ = *opcode;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask em;
    em.deviceid = XIAllMasterDevices;
    em.mask_len = sizeof bits;
    em.mask = bits;
    XISelectEvents(d, DefaultRootWindow(d), &em, 1);
    XSync(d, False);
    thread_.start([this](XEvent& e) { onEvent(e); });
    if (posted_) posted_->setCatchUp([this] { thread_.call([this] { thread_.drain(); }); });
    return true;
  }

  bool isValid() const override { return delivery_->alive; }
  bool isEnabled() const override { return delivery_->enabled; }
  void setEnabled(bool enabled) override { delivery_->enabled = enabled; }

 private:
  void onEvent(XEvent& e) {
    if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode_) return;
    Display* d = thread_.connection().display();
    if (!XGetEventData(d, &e.xcookie)) return;
    const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
    const auto seenAt = loop_->clock().monotonicNow();
    std::optional<InputEvent> event;
    if (raw->evtype == XI_RawKeyPress || raw->evtype == XI_RawKeyRelease) {
      const bool press = raw->evtype == XI_RawKeyPress;
      const unsigned code = static_cast<unsigned>(raw->detail);
      if (!(press && (raw->flags & XIKeyRepeat))) {
        const unsigned long sym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(code), 0, 0);
        const bool ours = posted_ && posted_->takeIfPosted(code, press, seenAt);
        event = normaliser_.key(press, sym, code);  // our own keys still count as held
        if (ours) event.reset();
      }
    } else if (raw->evtype == XI_RawButtonPress) {
      event = normaliser_.buttonPress(static_cast<unsigned>(raw->detail));
    }
    XFreeEventData(d, &e.xcookie);
    if (!event || !(delivery_->mask & platform::app::eventMaskBit(event->kind))) return;
    event->seenAt = seenAt;
    loop_->post([delivery = delivery_, ev = *event] {
      if (delivery->alive && delivery->enabled) delivery->handler(ev);
    });
  }

  std::shared_ptr<platform::app::MainLoop> loop_;
  std::shared_ptr<Delivery> delivery_;
  std::shared_ptr<SyntheticKeyLedger::Queue> posted_;
  XEventThread thread_;
  int opcode_ = 0;
  InputNormaliser normaliser_;
};

class SilentMonitor final : public platform::app::GlobalMonitor {};

}  // namespace

XInputMonitoring::XInputMonitoring(std::shared_ptr<platform::app::MainLoop> loop,
                                   std::shared_ptr<SyntheticKeyLedger> ledger)
    : loop_(std::move(loop)), ledger_(std::move(ledger)) {}

bool XInputMonitoring::preflightListenAccess() {
  XConnection c;
  return c && xinput2Opcode(c.display()).has_value();
}

std::shared_ptr<EventTap> XInputMonitoring::installListenTap(platform::app::TapPlacement, uint64_t eventMask,
                                                             InputHandler handler) {
  auto tap = std::make_shared<RawEventTap>(loop_, ledger_, eventMask, std::move(handler));
  if (!tap->start()) return nullptr;
  return tap;
}

std::shared_ptr<platform::app::GlobalMonitor> XInputMonitoring::addGlobalMonitor(uint64_t, InputHandler) {
  if (!preflightListenAccess()) return nullptr;
  return std::make_shared<SilentMonitor>();
}

}  // namespace platform::desktop
