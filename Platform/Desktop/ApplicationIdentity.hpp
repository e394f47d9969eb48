#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::desktop {

/// Application identity on X11 is the window class (WM_CLASS). The rules
/// compare against the identifiers the applications have on the original
/// platform; this one table maps each such identifier to the window classes
/// of its Linux counterparts, so those rules reach them.
namespace identity {

/// The identifier reported for a window of class (`instance`, `className`):
/// the table's identifier when either part matches one of its classes
/// (ignoring case), else the class part (the instance part when the class is
/// empty).
std::string bundleIdentifier(std::string_view instance, std::string_view className);

/// Whether the window class is a terminal emulator's.
bool isTerminal(std::string_view instance, std::string_view className);

/// The identifier the rules know terminals by.
inline constexpr const char* terminalIdentifier = "com.apple.Terminal";

}  // namespace identity
}  // namespace platform::desktop
