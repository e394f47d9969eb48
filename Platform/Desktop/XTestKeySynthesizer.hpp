#pragma once

#include "Platform/App/KeySynthesizer.hpp"
#include "Platform/Desktop/SyntheticKeyLedger.hpp"

#include <functional>
#include <memory>
#include <mutex>

namespace platform::desktop {

class XConnection;

/// Synthetic keys through XTest. The Command chord is this desktop's Control
/// chord: Command-V becomes Ctrl+V, or Ctrl+Shift+V when a terminal has the
/// focus; Command-Z becomes Ctrl+Z and is never posted into a terminal (it
/// would suspend the program running there), in which case the answer is
/// false. The modifier presses it makes are recorded in `ledger` first, so
/// the input watch does not report them.
class XTestKeySynthesizer final : public platform::app::KeySynthesizer {
 public:
  /// `terminalFocused` tells whether the focused window is a terminal.
  XTestKeySynthesizer(std::shared_ptr<SyntheticKeyLedger> ledger, std::function<bool()> terminalFocused);
  ~XTestKeySynthesizer() override;

  bool postKeyStroke(platform::app::KeyCode keyCode, platform::app::EventFlags flags) override;

  /// Whether keys can be posted: a reachable display with XTest.
  bool available();

 private:
  std::mutex m_;
  std::unique_ptr<XConnection> connection_;
  std::shared_ptr<SyntheticKeyLedger> ledger_;
  std::function<bool()> terminalFocused_;
};

}  // namespace platform::desktop
