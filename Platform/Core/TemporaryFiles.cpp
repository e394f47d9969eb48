#include "Platform/Core/TemporaryFiles.hpp"

#include "Platform/Core/Error.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

namespace platform::files::temporary {

namespace {

struct Registry {
  std::mutex mutex;
  std::set<std::string> paths;
  bool closed = false;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: usable until _exit
  return *r;
}

}  // namespace

WritableFile createNew(const std::filesystem::path& path) {
  auto& r = registry();
  // Created under the lock: a concurrent `removeAll` either sees the path
  // or has already closed the registry.
  std::lock_guard lock(r.mutex);
  if (r.closed) throw SystemError::fromErrno(ECANCELED, path.string(), false);
  WritableFile file = WritableFile::createNew(path);
  r.paths.insert(path.string());
  return file;
}

int openNew(const std::filesystem::path& path, mode_t mode) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.closed) {
    errno = ECANCELED;
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return -1;
  try {
    r.paths.insert(path.string());
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  return fd;
}

void remove(const std::filesystem::path& path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  ::unlink(path.c_str());
  r.paths.erase(path.string());
}

void removeAll() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.closed = true;
  for (const auto& p : r.paths) ::unlink(p.c_str());
  r.paths.clear();
}

namespace {

int endingSignalPipe[2] = {-1, -1};

extern "C" void onEndingSignal(int signal) {
  // Only what is safe inside a handler: the waiting thread does the rest.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  (void)!::write(endingSignalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void removeAllOnEndingSignals() {
  if (endingSignalPipe[0] >= 0 || ::pipe2(endingSignalPipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    unsigned char byte = 0;
    while (::read(endingSignalPipe[0], &byte, 1) != 1) {
      if (errno != EINTR) return;
    }
    removeAll();
    const int signal = byte;
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);  // not reached: the default action ends the process
  }).detach();
  struct sigaction action {};
  action.sa_handler = onEndingSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // One the caller ignored stays ignored: a program started under nohup,
    // or as a shell's background job, must outlive the hangup or interrupt
    // it was shielded from.
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_IGN) {
      continue;
    }
    ::sigaction(signal, &action, nullptr);
  }
}

size_t count() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.paths.size();
}

}  // namespace platform::files::temporary
