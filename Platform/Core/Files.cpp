#include "Platform/Core/Files.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

/// A descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

/// `path` opened for reading, once it is known to be a regular file of at
/// most `maxBytes`. Non-blocking, so that opening a FIFO returns at once
/// and the type check then refuses it.
int openRegular(const std::filesystem::path& path, size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw SystemError::fromErrno(errno, path.string());
  try {
    requireRegularFile(fd, path, maxBytes);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

template <typename Out>
Out readAll(const std::filesystem::path& path, size_t maxBytes) {
  const Descriptor fd(openRegular(path, maxBytes));
  Out out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemError::fromErrno(errno, path.string());
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
    if (out.size() > maxBytes) throw tooLarge(path, maxBytes);  // grew while being read
  }
  return out;
}

}  // namespace

std::vector<uint8_t> readBytes(const std::filesystem::path& path) {
  return readAll<std::vector<uint8_t>>(path, SIZE_MAX);
}
std::string readText(const std::filesystem::path& path) { return readAll<std::string>(path, SIZE_MAX); }
std::vector<uint8_t> readRegularBytes(const std::filesystem::path& path, size_t maxBytes) {
  return readAll<std::vector<uint8_t>>(path, maxBytes);
}
std::string readRegularText(const std::filesystem::path& path, size_t maxBytes) {
  return readAll<std::string>(path, maxBytes);
}

void forEachLineFromEnd(const std::filesystem::path& path, size_t maxLineBytes,
                        const std::function<bool(std::optional<std::string_view> line)>& visit) {
  const Descriptor fd(openRegular(path, SIZE_MAX));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw SystemError::fromErrno(errno, path.string());
  constexpr size_t blockSize = 64 * 1024;
  std::vector<char> block(blockSize);

  // The part of the current line that lies after the block being cut: its
  // pieces in the order they were read (last piece first), so that nothing
  // is ever moved to make room in front of it.
  std::vector<std::string> pieces;
  size_t held = 0;
  bool tooLong = false;
  const auto hold = [&](std::string_view piece) {
    if (tooLong || piece.empty()) return;
    if (held + piece.size() > maxLineBytes) {
      tooLong = true;
      pieces.clear();
      held = 0;
      return;
    }
    pieces.emplace_back(piece);
    held += piece.size();
  };
  // `head` is the line's first piece; the held pieces follow it.
  const auto finish = [&](std::string_view head) -> bool {
    const bool overlong = tooLong || held + head.size() > maxLineBytes;
    std::string joined;
    if (!overlong && !pieces.empty()) {
      joined.reserve(held + head.size());
      joined.append(head);
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) joined.append(*it);
    }
    pieces.clear();
    held = 0;
    tooLong = false;
    if (overlong) return visit(std::nullopt);
    return visit(joined.empty() ? head : std::string_view(joined));
  };

  off_t position = st.st_size;
  while (position > 0) {
    const size_t length = static_cast<size_t>(std::min<off_t>(position, static_cast<off_t>(blockSize)));
    position -= static_cast<off_t>(length);
    for (size_t done = 0; done < length;) {
      const ssize_t n = ::pread(fd.get(), block.data() + done, length - done, position + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw SystemError::fromErrno(errno, path.string());
      if (n == 0) {  // cut short while being read
        throw SystemError(std::string(domain::file), filecode::readUnknown,
                          "The file “" + path.string() + "” couldn’t be read because it became shorter.",
                          path.string());
      }
      done += static_cast<size_t>(n);
    }
    // Cut the block at its line feeds, from its end: every line that starts
    // in it is finished; its first bytes continue a line begun earlier.
    size_t end = length;
    while (true) {
      const auto* feed = end == 0 ? nullptr : static_cast<const char*>(::memrchr(block.data(), '\n', end));
      if (feed == nullptr) {
        hold(std::string_view(block.data(), end));
        break;
      }
      const size_t begin = static_cast<size_t>(feed - block.data()) + 1;
      if (!finish(std::string_view(block.data() + begin, end - begin))) return;
      end = begin - 1;
    }
  }
  if (st.st_size > 0) finish({});  // the file's first line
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
