#pragma once

#include "Platform/App/GlobalHotkeys.hpp"
#include "Platform/App/MainLoop.hpp"

#include <memory>

namespace platform::desktop {

class XEventThread;

/// System-wide hotkeys as passive key grabs on the root window (also with
/// Caps Lock and Num Lock on), served on a connection and thread of their
/// own. Auto-repeat is detectable and repeated presses are dropped, so a held
/// chord gives one press and one release. A grab another client holds is
/// refused with `hotkeyTaken`.
class XGlobalHotkeys final : public platform::app::GlobalHotkeys {
 public:
  static constexpr int hotkeyTaken = -9878;
  static constexpr int noDisplay = -1;
  static constexpr int unknownKey = -50;

  explicit XGlobalHotkeys(std::shared_ptr<platform::app::MainLoop> loop);
  ~XGlobalHotkeys() override;

  int registerHotkey(uint16_t keyCode, uint32_t modifiers, uint32_t signature, uint32_t id) override;
  int installHandler(std::function<void(const platform::app::HotkeyEvent&)> handler) override;
  int unregisterHotkey(uint32_t signature, uint32_t id) override;

 private:
  struct State;
  std::shared_ptr<platform::app::MainLoop> loop_;
  std::shared_ptr<State> state_;
  std::unique_ptr<XEventThread> thread_;
};

}  // namespace platform::desktop
