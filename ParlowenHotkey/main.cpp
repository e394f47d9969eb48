// The ParlowenHotkey program: the application on the platform's real services.
#include "ParlowenHotkey/AppEntry.hpp"
#include "Platform/Desktop/DesktopServices.hpp"
#include "Platform/System/SystemLog.hpp"

#include <cstdio>
#include <unistd.h>

int main() {
  // In a container, or on a machine without a system log, the log lines
  // would be lost: there they also go to standard error.
  platform::system::SyslogSinkOptions log;
  log.mirrorWithoutSyslog = true;
  platform::system::SystemLog::setSink(platform::system::makeSyslogSink(log));
  const int status = parlowen::parlowenMain(platform::desktop::makeDesktopServices());
  // Quitting ends the process at once: a worker may still wait on a child
  // process or a server, and joining it would keep the process alive.
  std::fflush(nullptr);
  _exit(status);
}
