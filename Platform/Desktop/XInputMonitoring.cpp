#include "Platform/Desktop/XInputMonitoring.hpp"

#include "Platform/Desktop/InputNormaliser.hpp"
#include "Platform/Desktop/XEventThread.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/record.h>

#include <atomic>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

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

/// Whether the server has the RECORD extension.
bool recordAvailable(Display* d) {
  int major = 0, minor = 0;
  return XRecordQueryVersion(d, &major, &minor) != 0;
}

/// The watch where XInput2 is missing: the core key and button events of
/// every client, recorded by the RECORD extension on a data connection and
/// thread of its own. Core events carry no repeat flag: a press of a key
/// already down is a repeat and is dropped.
class RecordTap final : public EventTap {
 public:
  RecordTap(std::shared_ptr<platform::app::MainLoop> loop, std::shared_ptr<SyntheticKeyLedger> ledger,
            uint64_t mask, InputHandler handler)
      : loop_(std::move(loop)), delivery_(std::make_shared<Delivery>()),
        wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    delivery_->handler = std::move(handler);
    delivery_->mask = mask;
    if (ledger) posted_ = ledger->subscribe();
  }
  ~RecordTap() override {
    if (posted_) posted_->setCatchUp({});
    delivery_->alive = false;
    if (thread_.joinable()) {
      running_ = false;
      const uint64_t one = 1;
      (void)!write(wakeFd_, &one, sizeof one);
      thread_.join();
    }
    if (context_ && control_) {
      XRecordDisableContext(control_.display(), context_);
      XRecordFreeContext(control_.display(), context_);
      XSync(control_.display(), False);
    }
    if (wakeFd_ >= 0) close(wakeFd_);
  }

  bool start() {
    if (!control_ || !data_ || wakeFd_ < 0 || !recordAvailable(control_.display())) return false;
    XRecordRange* range = XRecordAllocRange();
    if (!range) return false;
    range->device_events.first = KeyPress;
    range->device_events.last = ButtonPress;
    XRecordClientSpec clients = XRecordAllClients;
    context_ = XRecordCreateContext(control_.display(), 0, &clients, 1, &range, 1);
    XFree(range);
    XSync(control_.display(), False);
    if (!context_) return false;
    if (!XRecordEnableContextAsync(data_.display(), context_, &RecordTap::intercept,
                                   reinterpret_cast<XPointer>(this)))
      return false;
    running_ = true;
    thread_ = std::thread([this] { loop(); });
    // Before our own keys are posted, take in what was recorded so far.
    if (posted_) posted_->setCatchUp([this] {
      std::lock_guard lock(dataMutex_);
      XRecordProcessReplies(data_.display());
    });
    return true;
  }

  bool isValid() const override { return delivery_->alive; }
  bool isEnabled() const override { return delivery_->enabled; }
  void setEnabled(bool enabled) override { delivery_->enabled = enabled; }

 private:
  void loop() {
    Display* d = data_.display();
    while (running_) {
      {
        std::lock_guard lock(dataMutex_);
        XRecordProcessReplies(d);
      }
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        uint64_t n = 0;
        (void)!read(wakeFd_, &n, sizeof n);
      }
    }
  }

  static void intercept(XPointer closure, XRecordInterceptData* data) {
    auto* self = reinterpret_cast<RecordTap*>(closure);
    if (data->category == XRecordFromServer && data->data_len * 4 >= 2) {
      self->onCoreEvent(data->data[0] & 0x7F, data->data[1]);
    }
    XRecordFreeData(data);
  }

  void onCoreEvent(int type, unsigned detail) {
    const auto seenAt = loop_->clock().monotonicNow();
    std::optional<InputEvent> event;
    if (type == KeyPress || type == KeyRelease) {
      const bool press = type == KeyPress;
      const bool repeat = press && !down_.insert(detail).second;
      if (!press) down_.erase(detail);
      if (!repeat) {
        unsigned long sym = 0;
        {
          std::lock_guard lock(controlMutex_);
          sym = XkbKeycodeToKeysym(control_.display(), static_cast<KeyCode>(detail), 0, 0);
        }
        const bool ours = posted_ && posted_->takeIfPosted(detail, press, seenAt);
        event = normaliser_.key(press, sym, detail);  // our own keys still count as held
        if (ours) event.reset();
      }
    } else if (type == ButtonPress) {
      event = normaliser_.buttonPress(detail);
    }
    if (!event || !(delivery_->mask & platform::app::eventMaskBit(event->kind))) return;
    event->seenAt = seenAt;
    loop_->post([delivery = delivery_, ev = *event] {
      if (delivery->alive && delivery->enabled) delivery->handler(ev);
    });
  }

  std::shared_ptr<platform::app::MainLoop> loop_;
  std::shared_ptr<Delivery> delivery_;
  std::shared_ptr<SyntheticKeyLedger::Queue> posted_;
  XConnection control_;
  XConnection data_;
  std::mutex controlMutex_;
  std::mutex dataMutex_;
  XRecordContext context_ = 0;
  int wakeFd_ = -1;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::set<unsigned> down_;
  InputNormaliser normaliser_;
};

class SilentMonitor final : public platform::app::GlobalMonitor {};

}  // namespace

XInputMonitoring::XInputMonitoring(std::shared_ptr<platform::app::MainLoop> loop,
                                   std::shared_ptr<SyntheticKeyLedger> ledger, bool recordOnly)
    : loop_(std::move(loop)), ledger_(std::move(ledger)), recordOnly_(recordOnly) {}

bool XInputMonitoring::preflightListenAccess() {
  XConnection c;
  if (!c) return false;
  if (!recordOnly_ && xinput2Opcode(c.display()).has_value()) return true;
  return recordAvailable(c.display());
}

std::shared_ptr<EventTap> XInputMonitoring::installListenTap(platform::app::TapPlacement placement,
                                                             uint64_t eventMask, InputHandler handler) {
  if (!recordOnly_) {
    auto tap = std::make_shared<RawEventTap>(loop_, ledger_, eventMask, handler);
    if (tap->start()) return tap;
  }
  // Where XInput2 is missing, the session placement records the core events.
  if (placement != platform::app::TapPlacement::session) return nullptr;
  auto tap = std::make_shared<RecordTap>(loop_, ledger_, eventMask, std::move(handler));
  if (!tap->start()) return nullptr;
  return tap;
}

std::shared_ptr<platform::app::GlobalMonitor> XInputMonitoring::addGlobalMonitor(uint64_t, InputHandler) {
  if (!preflightListenAccess()) return nullptr;
  return std::make_shared<SilentMonitor>();
}

}  // namespace platform::desktop
