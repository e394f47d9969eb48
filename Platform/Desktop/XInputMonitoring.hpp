#pragma once

#include "Platform/App/InputMonitoring.hpp"
#include "Platform/App/MainLoop.hpp"
#include "Platform/Desktop/SyntheticKeyLedger.hpp"

#include <memory>

namespace platform::desktop {

/// Input watching on X: XInput2 raw key and button events of the root
/// window, read on a connection and thread of each tap and posted to the
/// main loop, normalised by `InputNormaliser`. Each event carries the time
/// it was seen. The raw events of the modifier keys the key synthesizer
/// posts (recorded in `ledger`) are dropped. Both placements use the raw
/// events; where XInput2 is missing, the session placement records the core
/// key and button events through the RECORD extension instead (the hid
/// placement is then refused). The global monitor is
/// installed but stays silent: the raw-event watch already sees everything
/// it would catch.
class XInputMonitoring final : public platform::app::InputMonitoring {
 public:
  /// With `recordOnly` it behaves as on a server without XInput2 (tests).
  XInputMonitoring(std::shared_ptr<platform::app::MainLoop> loop, std::shared_ptr<SyntheticKeyLedger> ledger,
                   bool recordOnly = false);

  /// Granted when the X display is reachable and has XInput2 or RECORD.
  bool preflightListenAccess() override;
  bool requestListenAccess() override { return preflightListenAccess(); }
  std::shared_ptr<platform::app::EventTap> installListenTap(platform::app::TapPlacement placement, uint64_t eventMask,
                                                            platform::app::InputHandler handler) override;
  std::shared_ptr<platform::app::GlobalMonitor> addGlobalMonitor(uint64_t eventMask,
                                                                 platform::app::InputHandler handler) override;

 private:
  std::shared_ptr<platform::app::MainLoop> loop_;
  std::shared_ptr<SyntheticKeyLedger> ledger_;
  bool recordOnly_ = false;
};

}  // namespace platform::desktop
