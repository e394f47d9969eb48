#include "tools/Speak/OutputFile.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Core/TemporaryFiles.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace speak {

namespace {

/// As many links as the kernel follows in one path.
constexpr int maxLinks = 40;

/// Where a name that does not exist leads: through a dangling link, to the
/// file the link names, which writing creates (as a shell's redirection
/// does). Returns 0, or the errno that stops it.
int followDanglingLinks(std::filesystem::path& path) {
  for (int hops = 0; hops < maxLinks; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISLNK(st.st_mode)) return 0;
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(path, ec);
    if (ec) return ec.value();
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return ELOOP;
}

}  // namespace

OutputFile::OutputFile(std::filesystem::path path) : path_(std::move(path)), token_(platform::uuidString()) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT) fail(errno);
    target_ = path_;
    if (const int err = followDanglingLinks(target_)) fail(err);
  } else if (S_ISDIR(st.st_mode)) {
    fail(EISDIR);
  } else if (struct stat out {}; ::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == st.st_dev &&
                                 out.st_ino == st.st_ino) {
    // Standard output, whatever it is (/dev/stdout of a pipe, a socket, a
    // terminal or a file the shell opened): written through the descriptor
    // the program was given, never renamed over. What the program prints
    // goes to standard error from now on.
    kind_ = Kind::standardOutput;
    standardOutput_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (standardOutput_ < 0) fail(errno);
    std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
  } else if (!S_ISREG(st.st_mode)) {
    kind_ = Kind::device;
  } else {
    std::error_code ec;
    target_ = std::filesystem::canonical(path_, ec);
    if (ec) fail(ec.value());
  }
  if (kind_ == Kind::replace) partial_ = platform::files::temporaryPathBeside(target_, ".", "." + token_ + ".partial");
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (standardOutput_ >= 0 && standardOutput_ != fd_) ::close(standardOutput_);
  if (!partial_.empty() && !committed_) platform::files::temporary::remove(partial_);
}

void OutputFile::fail(int error) const {
  throw std::runtime_error("cannot write " + path_.string() + ": " + std::strerror(error));
}

void OutputFile::scratchFailed(const std::filesystem::path& scratch, int error) const {
  // Beside the output it is the output's own folder that failed: the path
  // the user gave says where. In the temporary folder it is that folder,
  // which the user must be told of (the output was never opened).
  if (kind_ == Kind::replace) fail(error);
  throw std::runtime_error("cannot write " + scratch.string() + ": " + std::strerror(error));
}

void OutputFile::open() {
  if (fd_ >= 0) return;
  switch (kind_) {
    case Kind::replace: {
      // A file replaced keeps its permission bits (not its special bits):
      // the partial file is made with them, so it is never more open than
      // the file, and given them exactly before it takes the file's place.
      struct stat existing {};
      mode_t mode = 0666;
      keepMode_.reset();
      if (::stat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        mode = existing.st_mode & 0777;
        keepMode_ = mode;
      }
      fd_ = platform::files::temporary::openNew(partial_, mode);
      if (fd_ < 0) fail(errno);
      seekable_ = true;
      return;
    }
    case Kind::device:
      do {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      } while (fd_ < 0 && errno == EINTR);
      break;
    case Kind::standardOutput:
      fd_ = standardOutput_;
      break;
  }
  if (fd_ < 0) fail(errno);
  // A regular file the shell opened for standard output, not for
  // appending, can have its header completed at the end.
  struct stat st {};
  const int flags = ::fcntl(fd_, F_GETFL);
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && (flags & O_APPEND) == 0 && at >= 0) {
    seekable_ = true;
    base_ = static_cast<std::uint64_t>(at);
  }
}

void OutputFile::write(const void* data, std::size_t size) {
  open();
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void OutputFile::writeAt(std::uint64_t offset, const void* data, std::size_t size) {
  if (!seekable_) throw std::logic_error("speak: writeAt on an output that cannot seek");
  const auto* p = static_cast<const char*>(data);
  auto at = static_cast<off_t>(base_ + offset);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, p, size, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    p += n;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
}

void OutputFile::commit() {
  open();
  const int fd = fd_;
  fd_ = -1;
  if (fd == standardOutput_) standardOutput_ = -1;
  if (keepMode_ && ::fchmod(fd, *keepMode_) != 0) {
    const int err = errno;
    ::close(fd);
    fail(err);
  }
  if (::close(fd) != 0 && errno != EINTR) fail(errno);
  if (kind_ != Kind::replace) return;
  if (::rename(partial_.c_str(), target_.c_str()) != 0) fail(errno);
  committed_ = true;
  platform::files::temporary::remove(partial_);  // forgets it; the name is gone already
}

std::filesystem::path OutputFile::scratchPath(const std::string& suffix) const {
  if (kind_ == Kind::replace) {
    return platform::files::temporaryPathBeside(target_, ".", "." + token_ + "." + suffix);
  }
  return platform::paths::temporaryDirectory() / ("speak." + token_ + "." + suffix);
}

void writeWhole(OutputFile& output, const void* data, std::size_t size) {
  output.write(data, size);
  output.commit();
}

}  // namespace speak
