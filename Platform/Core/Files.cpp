#include "Platform/Core/Files.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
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

std::filesystem::path temporaryPathBeside(const std::filesystem::path& file, std::string_view prefix,
                                          std::string_view suffix) {
  const std::filesystem::path folder = file.parent_path();
  std::string name = file.filename().string();
  long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  if (limit <= 0 || limit > NAME_MAX) limit = NAME_MAX;
  const size_t fixed = prefix.size() + suffix.size();
  const size_t room = static_cast<size_t>(limit) > fixed ? static_cast<size_t>(limit) - fixed : 0;
  if (name.size() > room) {
    size_t cut = room;
    // Back to the first byte of the character the cut falls in.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  std::string whole(prefix);
  whole += name;
  whole += suffix;
  return folder / whole;
}

std::filesystem::path resolvedLinkTarget(const std::filesystem::path& path) {
  // As many links as the kernel follows in one path before it gives up.
  constexpr int maxLinks = 40;
  std::filesystem::path current = path;
  for (int followed = 0;; ++followed) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    if (followed == maxLinks) throw SystemError::fromErrno(ELOOP, path.string(), false);
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(current, ec);
    if (ec) throw SystemError::fromErrno(ec.value(), path.string(), false);
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
}

namespace {

SystemError notRegularForWriting(const std::filesystem::path& path) {
  return SystemError(std::string(domain::file), filecode::writeUnknown,
                     "The file “" + path.string() + "” couldn’t be saved because it is not a regular file.",
                     path.string());
}

/// Writes all of `size` bytes to `fd`; false with errno set on failure.
bool writeAll(int fd, const char* p, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

/// Replaces the file at `path` (links followed) with what `fill` writes to
/// a temporary file beside the target; errors name `path`. `mode` is the
/// new file's permission bits when the target does not exist yet.
void replaceAtomically(const std::filesystem::path& path, mode_t mode, const std::function<void(int fd)>& fill) {
  const std::filesystem::path target = resolvedLinkTarget(path);
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists) {
    if (!S_ISREG(existing.st_mode)) throw notRegularForWriting(path);
    mode = existing.st_mode & 0777;
  }
  const auto tmp = temporaryPathBeside(target, "", ".tmp-" + uuidString()).string();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw SystemError::fromErrno(errno, path.string(), false);
  try {
    fill(fd);
    // The creation mode passed the umask; an existing file's bits are kept exactly.
    if (exists && ::fchmod(fd, mode) != 0) throw SystemError::fromErrno(errno, path.string(), false);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw SystemError::fromErrno(err, path.string(), false);
  }
}

}  // namespace

void writeAtomically(const std::filesystem::path& path, const void* data, size_t size) {
  replaceAtomically(path, 0644, [&](int fd) {
    if (!writeAll(fd, static_cast<const char*>(data), size)) throw SystemError::fromErrno(errno, path.string(), false);
  });
}

std::optional<std::string> readOwnedText(const std::filesystem::path& path, size_t maxBytes) {
  try {
    return readRegularText(path, maxBytes);
  } catch (const SystemError&) {
    // Absent only when nothing is there: a file that exists and was
    // refused is the caller's to keep, never to replace with defaults.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
    throw;
  }
}

namespace {

/// How many numbered names a kept copy may try before giving up: enough for
/// every damaged version a user could meet, few enough to end quickly.
constexpr int maxKeptCopies = 1000;

/// The name of the `index`th kept copy of `target`: its name and `suffix`,
/// then the same with ".1", ".2", …, the file's own name cut short where the
/// whole would pass the folder's limit on a name.
std::filesystem::path keptCopyName(const std::filesystem::path& target, std::string_view suffix, int index) {
  std::string tail(suffix);
  if (index > 0) tail += "." + std::to_string(index);
  return temporaryPathBeside(target, "", tail);
}

/// Reads up to `size` bytes at `offset`, fewer only at the end of the file;
/// -1 on an error.
ssize_t preadUpTo(int fd, char* buf, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buf + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

/// Whether a regular file at `name` (not a link) holds exactly the bytes of
/// the open file `source`. Anything that cannot be read counts as different.
bool holdsSameBytes(int source, const std::filesystem::path& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  const Descriptor copy(fd);
  struct stat mine {};
  struct stat theirs {};
  if (::fstat(source, &mine) != 0 || ::fstat(fd, &theirs) != 0) return false;
  if (!S_ISREG(theirs.st_mode) || theirs.st_size != mine.st_size) return false;
  constexpr size_t blockSize = 64 * 1024;
  std::vector<char> a(blockSize);
  std::vector<char> b(blockSize);
  for (off_t offset = 0;;) {
    const ssize_t n = preadUpTo(source, a.data(), blockSize, offset);
    const ssize_t m = preadUpTo(fd, b.data(), blockSize, offset);
    if (n < 0 || n != m) return false;
    if (n == 0) return true;
    if (std::memcmp(a.data(), b.data(), static_cast<size_t>(n)) != 0) return false;
    offset += n;
  }
}

/// Creates the first free kept-copy name of `target` from the `first`th on,
/// never through a link and never over anything already there (a link at a
/// name counts as taken). Returns the open descriptor and sets `name`.
int createKeptCopy(const std::filesystem::path& target, std::string_view suffix, int first,
                   std::filesystem::path& name) {
  for (int index = first; index < maxKeptCopies; ++index) {
    name = keptCopyName(target, suffix, index);
    // Owner-only while it is filled; the source's bits are set once it is whole.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) throw SystemError::fromErrno(errno, name.string(), false);
  }
  name = keptCopyName(target, suffix, 0);
  throw SystemError(std::string(domain::file), filecode::writeUnknown,
                    "Every name from “" + name.string() + "” to “" +
                        keptCopyName(target, suffix, maxKeptCopies - 1).string() + "” is taken.",
                    name.string());
}

}  // namespace

std::filesystem::path keepCopy(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path copy = keptCopyName(path, suffix, 0);
  try {
    const Descriptor source(openRegular(path, SIZE_MAX));
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) throw SystemError::fromErrno(errno, path.string());
    // Beside the file a link leads to, where its writes go: a link may sit
    // in a folder the user cannot write.
    const std::filesystem::path target = resolvedLinkTarget(path);
    copy = keptCopyName(target, suffix, 0);
    // The copy kept last sits just before the first free name. When it
    // already holds these bytes (a rewrite that failed, tried again) it is
    // the copy: one damaged content is kept once.
    int firstFree = 0;
    struct stat taken {};
    while (firstFree < maxKeptCopies && ::lstat(keptCopyName(target, suffix, firstFree).c_str(), &taken) == 0) {
      ++firstFree;
    }
    if (firstFree > 0) {
      const auto last = keptCopyName(target, suffix, firstFree - 1);
      if (holdsSameBytes(source.get(), last)) return last;
    }
    const Descriptor out(createKeptCopy(target, suffix, firstFree, copy));
    try {
      char buf[65536];
      for (off_t offset = 0;;) {
        const ssize_t n = ::pread(source.get(), buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SystemError::fromErrno(errno, path.string());
        if (n == 0) break;
        if (!writeAll(out.get(), buf, static_cast<size_t>(n))) {
          throw SystemError::fromErrno(errno, copy.string(), false);
        }
        offset += n;
      }
      // Exactly the source's permission bits, past the umask; never its
      // set-id or sticky bits.
      if (::fchmod(out.get(), st.st_mode & 0777) != 0) {
        throw SystemError::fromErrno(errno, copy.string(), false);
      }
    } catch (...) {
      ::unlink(copy.c_str());  // ours: made with O_EXCL above
      throw;
    }
  } catch (const SystemError& e) {
    throw SystemError(std::string(domain::file), filecode::writeUnknown,
                      "No copy of the file “" + path.string() + "” could be kept as “" + copy.string() + "”. " +
                          e.localizedDescription(),
                      path.string());
  }
  return copy;
}

}  // namespace platform::files
