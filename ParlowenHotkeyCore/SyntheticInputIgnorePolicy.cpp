/*
 * An event is ignored only when all four conditions hold: it falls inside the synthetic window, it
 * is a keyDown, Command is held, and its key code equals the V or Z constant. An absent key code
 * never matches.
 */
#include "ParlowenHotkeyCore/SyntheticInputIgnorePolicy.hpp"

namespace parlowen {

bool SyntheticInputIgnorePolicy::shouldIgnoreUserInputEvent(std::string_view eventKind, std::optional<int> keyCode,
                                                            bool commandDown, bool withinSyntheticWindow) {
  return withinSyntheticWindow && eventKind == "keyDown" && commandDown && keyCode &&
         (*keyCode == commandVKeyCode || *keyCode == commandZKeyCode);
}

}  // namespace parlowen
