#include "Platform/Core/Files.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform::files {

namespace {
template <typename Out>
Out readAll(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw SystemError::fromErrno(errno, path.string());
  Out out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw SystemError::fromErrno(err, path.string());
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}
}  // namespace

std::vector<uint8_t> readBytes(const std::filesystem::path& path) { return readAll<std::vector<uint8_t>>(path); }
std::string readText(const std::filesystem::path& path) { return readAll<std::string>(path); }

void writeAtomically(const std::filesystem::path& path, const void* data, size_t size) {
  const auto tmp = path.string() + ".tmp-" + uuidString();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw SystemError::fromErrno(errno, path.string(), false);
  const auto* p = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw SystemError::fromErrno(err, path.string(), false);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw SystemError::fromErrno(err, path.string(), false);
  }
}

}  // namespace platform::files
