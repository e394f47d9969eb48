#pragma once

namespace platform::desktop {

/// Rings the X server's bell (the desktop's alert sound); nothing without a display.
void ringXBell();

}  // namespace platform::desktop
