// The ParlowenHotkey program: the application on the platform's real services.
#include "ParlowenHotkey/AppEntry.hpp"
#include "Platform/Desktop/DesktopServices.hpp"

#include <cstdio>
#include <unistd.h>

int main() {
  const int status = parlowen::parlowenMain(platform::desktop::makeDesktopServices());
  // Quitting ends the process at once: a worker may still wait on a child
  // process or a server, and joining it would keep the process alive.
  std::fflush(nullptr);
  _exit(status);
}
