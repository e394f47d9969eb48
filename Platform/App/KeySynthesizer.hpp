#pragma once

#include "Platform/App/InputCodes.hpp"

namespace platform::app {

/// Posts synthetic keystrokes to the application in front, as if typed.
class KeySynthesizer {
 public:
  virtual ~KeySynthesizer() = default;
  /// Posts a key-down then a key-up of `keyCode` with exactly `flags`
  /// (e.g. V with the Command mask). False when the keys could not be posted.
  virtual bool postKeyStroke(KeyCode keyCode, EventFlags flags) = 0;
};

}  // namespace platform::app
