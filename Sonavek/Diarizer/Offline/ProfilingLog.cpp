/*
 * Writes one profiling line to standard error with raw `write` calls, looping until every byte is
 * out so that a partial write is completed, not cut short.
 */
#include "Sonavek/Diarizer/Offline/ProfilingLog.hpp"

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace sonavek {

void writeOfflineProfilingLine(const std::string& message, const AppLogger& logger) {
  const std::string line = "[Profiling] " + message + "\n";
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    // An interrupted call is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so it is reported as EIO.
      const std::error_code ec(n < 0 ? errno : EIO, std::generic_category());
      logger.warning("Failed to write profiling log: " + ec.message());
      return;
    }
    written += static_cast<size_t>(n);
  }
}

}  // namespace sonavek
