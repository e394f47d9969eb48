#include "Platform/Core/MappedFile.hpp"

#include "Platform/Core/Error.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::files {

MappedFile::MappedFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw SystemError::fromErrno(errno, path.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw SystemError::fromErrno(err, path.string());
  }
  size_ = static_cast<size_t>(st.st_size);
  if (size_ > 0) {
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      throw SystemError::fromErrno(err, path.string());
    }
    data_ = static_cast<const uint8_t*>(p);
  }
  ::close(fd);  // the mapping keeps the file's pages
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

WritableFile WritableFile::createNew(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw SystemError::fromErrno(errno, path.string(), false);
  return WritableFile(path, fd);
}

WritableFile::WritableFile(WritableFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  other.fd_ = -1;
}

WritableFile::~WritableFile() {
  if (fd_ >= 0) ::close(fd_);
}

void WritableFile::write(const void* data, size_t size) {
  if (fd_ < 0) throw SystemError::fromErrno(EBADF, path_.string(), false);
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemError::fromErrno(errno, path_.string(), false);
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void WritableFile::synchronize() {
  if (fd_ < 0) throw SystemError::fromErrno(EBADF, path_.string(), false);
  if (::fdatasync(fd_) != 0) throw SystemError::fromErrno(errno, path_.string(), false);
}

void WritableFile::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw SystemError::fromErrno(errno, path_.string(), false);
}

}  // namespace platform::files
