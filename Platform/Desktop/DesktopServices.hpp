#pragma once

#include "Platform/App/AppServices.hpp"

#include <string>

namespace platform::desktop {

/// The program's assembly: `makeSystemServices()` with the X11 backends in
/// place of the inert desktop stand-ins whenever an X display is reachable
/// (the GLib main loop, input watching, the registered hotkey, synthetic
/// keys, the workspace, GTK windows, panels and alerts, the AppIndicator
/// tray item, the CLIPBOARD pasteboard, AT-SPI accessibility, libnotify
/// notifications, PulseAudio capture and the bundle's sounds). Without a
/// display it is `makeSystemServices()` unchanged, and `withoutDisplay`, when
/// given, receives why no display was reached ("DISPLAY is not set", or
/// the display named cannot be opened); it is left untouched when one was.
/// Call on the thread that will run the main loop.
platform::app::AppServices makeDesktopServices(std::string* withoutDisplay = nullptr);

}  // namespace platform::desktop
