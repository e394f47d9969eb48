#include "Platform/Desktop/XBell.hpp"

#include "Platform/Desktop/XConnection.hpp"

#include <X11/Xlib.h>

namespace platform::desktop {

void ringXBell() {
  XConnection connection;
  if (!connection) return;
  XBell(connection.display(), 0);
  XFlush(connection.display());
}

}  // namespace platform::desktop
