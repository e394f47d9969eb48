#include "Platform/Core/Files.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace platform::files {

namespace {

SystemError tooLarge(const std::filesystem::path& path, size_t maxBytes) {
  return SystemError(std::string(domain::file), filecode::readTooLarge,
                     "The file “" + path.string() + "” couldn’t be opened because it is larger than " +
                         std::to_string(maxBytes) + " bytes.",
                     path.string());
}

}  // namespace

void requireRegularFile(int fd, const std::filesystem::path& path, size_t maxBytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw SystemError::fromErrno(errno, path.string());
  if (!S_ISREG(st.st_mode))
    throw SystemError(std::string(domain::file), filecode::readUnknown,
                      "The file “" + path.string() + "” couldn’t be opened because it is not a regular file.",
                      path.string());
  if (static_cast<uint64_t>(st.st_size) > maxBytes) throw tooLarge(path, maxBytes);
}

namespace {
template <typename Out>
Out readAll(const std::filesystem::path& path, std::optional<size_t> maxBytes = std::nullopt) {
  // Non-blocking so that opening a FIFO returns at once; the type check
  // below then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (maxBytes ? O_NONBLOCK : 0));
  if (fd < 0) throw SystemError::fromErrno(errno, path.string());
  if (maxBytes) {
    try {
      requireRegularFile(fd, path, *maxBytes);
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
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
    if (maxBytes && out.size() > *maxBytes) {  // grew while being read
      ::close(fd);
      throw tooLarge(path, *maxBytes);
    }
  }
  ::close(fd);
  return out;
}
}  // namespace

std::vector<uint8_t> readBytes(const std::filesystem::path& path) { return readAll<std::vector<uint8_t>>(path); }
std::string readText(const std::filesystem::path& path) { return readAll<std::string>(path); }
std::vector<uint8_t> readRegularBytes(const std::filesystem::path& path, size_t maxBytes) {
  return readAll<std::vector<uint8_t>>(path, maxBytes);
}
std::string readRegularText(const std::filesystem::path& path, size_t maxBytes) {
  return readAll<std::string>(path, maxBytes);
}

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
