// quorrin: the recognition sidecar. Prepares the Parakeet model set, says
// "READY", then answers each request line on standard input ("<run id>\t<audio
// path>") with one JSON line on standard output, until "QUIT" or the end of
// input. Always exits with status 0 when it ends by itself. SIGTERM, SIGINT
// and SIGHUP end it at once, after its temporary files are removed, unless
// its caller ignored them (as nohup does).

#include "quorrin/FdLineIO.hpp"
#include "quorrin/ParakeetEngine.hpp"
#include "quorrin/Sidecar.hpp"

#include "Platform/Core/TemporaryFiles.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

/// The descriptor the protocol is written to. Standard output itself is
/// pointed at standard error, so that nothing any library prints can ever
/// slip between the protocol's lines.
int takeProtocolOutput() {
  const int protocol = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol < 0) return STDOUT_FILENO;
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  return protocol;
}

}  // namespace

int main(int argc, char** argv) {
  // A caller that goes away must end the program quietly: writes then fail
  // with EPIPE, and the request loop stops.
  std::signal(SIGPIPE, SIG_IGN);
  // A request may be converting a long file into a temporary file of
  // hundreds of megabytes: a signal that ends the program removes it first.
  platform::files::temporary::removeAllOnEndingSignals();

  const std::vector<std::string> args(argv, argv + argc);
  const std::string warmPath = quorrin::warmUpPath(args);
  const int protocolFd = takeProtocolOutput();

  std::thread work([&] {
    {
      quorrin::FdLineSource input(STDIN_FILENO);
      quorrin::FdLineSink output(protocolFd);
      quorrin::SidecarIO io{input, output,
                            [](std::string_view message) { quorrin::writeAll(STDERR_FILENO, message); },
                            [] {
                              return std::chrono::duration<double>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
                            }};
      auto engine = quorrin::makeParakeetEngine();
      quorrin::runSidecar(warmPath, *engine, io);
    }
  });
  // Joined rather than waited for on an atomic: an ending signal usually
  // lands on this thread, and the thread sanitizer runs a handler only once
  // the thread is in a call it watches, which a futex wait is not.
  work.join();
  return 0;
}
