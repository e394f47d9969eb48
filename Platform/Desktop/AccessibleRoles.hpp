#pragma once

#include <string>

namespace platform::desktop {

/// The role name the rules test for an AT-SPI role (`AtspiRole` as an
/// integer); text roles are fields or areas by their multi-line state.
/// The table is written down in ACCESSIBILITY.md.
std::string accessibleRoleName(int atspiRole, bool multiLine);

}  // namespace platform::desktop
