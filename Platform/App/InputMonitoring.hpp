#pragma once

#include "Platform/App/InputCodes.hpp"
#include "Platform/Core/Clock.hpp"

#include <functional>
#include <memory>
#include <string>

namespace platform::app {

/// One watched input event.
struct InputEvent {
  InputEventKind kind = InputEventKind::keyDown;
  KeyCode keyCode = 0;  ///< for key and flags events
  EventFlags flags = 0;
  platform::SteadyClock::time_point seenAt;  ///< by the loop's clock
};

/// Where a listen-only tap sits: at the hardware input ("hid") or in the
/// login session ("session").
enum class TapPlacement { hid, session };
const char* name(TapPlacement placement);

/// A listen-only event tap: its handler runs on the main thread and cannot
/// change or swallow events. The desktop may switch a tap off; it then
/// reports `tapDisabledByTimeout` or `tapDisabledByUserInput` to the handler.
class EventTap {
 public:
  virtual ~EventTap() = default;
  virtual bool isValid() const = 0;
  virtual bool isEnabled() const = 0;
  virtual void setEnabled(bool enabled) = 0;
};

/// A monitor of events sent to other applications (the backup of the tap).
class GlobalMonitor {
 public:
  virtual ~GlobalMonitor() = default;
};

using InputHandler = std::function<void(const InputEvent&)>;

class InputMonitoring {
 public:
  virtual ~InputMonitoring() = default;
  /// Whether this process may listen to input events.
  virtual bool preflightListenAccess() = 0;
  /// Asks the user for the permission; answers whether it is granted now.
  virtual bool requestListenAccess() = 0;
  /// A tap for the kinds in `eventMask` (bits of `eventMaskBit`); none when
  /// it cannot be installed at that placement. Events arrive on the main thread.
  virtual std::shared_ptr<EventTap> installListenTap(TapPlacement placement, uint64_t eventMask,
                                                     InputHandler handler) = 0;
  /// Keeps delivering while the returned monitor lives; none when refused.
  virtual std::shared_ptr<GlobalMonitor> addGlobalMonitor(uint64_t eventMask, InputHandler handler) = 0;
};

}  // namespace platform::app
