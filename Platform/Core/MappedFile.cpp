/*
 * Maps a file read-only into memory and writes new files through an owned descriptor. MappedFile's
 * constructor opens, checks, stats and maps the file, then closes the descriptor, so the object
 * holds only the mapping; the destructor unmaps it and releasePages trims its resident pages.
 * WritableFile owns one descriptor from createNew until close or destruction. A moved-from or
 * closed object holds -1: write and synchronize refuse it with EBADF, and close and the destructor
 * skip it.
 */
#include "Platform/Core/MappedFile.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace platform::files {

MappedFile::MappedFile(const std::filesystem::path& path) {
  // Non-blocking so that a FIFO in the file's place cannot stall the open;
  // only a regular file is mapped (a device's size says nothing).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw SystemError::fromErrno(errno, path.string());
  try {
    requireRegularFile(fd, path, SIZE_MAX);
  } catch (...) {
    ::close(fd);
    // The descriptor is closed before rethrowing so that a failed check leaves nothing open.
    throw;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    throw SystemError::fromErrno(err, path.string());
  }
  size_ = static_cast<size_t>(st.st_size);
  // mmap refuses a zero length, so an empty file keeps data_ null and size_ 0.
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
  // A null data_ means an empty file was never mapped.
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

WritableFile WritableFile::createNew(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw SystemError::fromErrno(errno, path.string(), false);
  return WritableFile(path, fd);
}

WritableFile::WritableFile(WritableFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  // The moved-from object's destructor then closes nothing, since the descriptor now belongs to
  // this one.
  other.fd_ = -1;
}

WritableFile::~WritableFile() {
  if (fd_ >= 0) ::close(fd_);
}

void WritableFile::write(const void* data, size_t size) {
  if (fd_ < 0) throw SystemError::fromErrno(EBADF, path_.string(), false);
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // write may accept fewer bytes than asked; the loop resumes at the first unwritten byte and
    // retries a call interrupted by a signal.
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
  // fd_ is cleared before closing, so a second close or the destructor never closes the number
  // again, even when this close throws.
  fd_ = -1;
  if (::close(fd) != 0) throw SystemError::fromErrno(errno, path_.string(), false);
}

void MappedFile::releasePages(size_t offset, size_t length) const {
  if (data_ == nullptr || offset >= size_) return;
  // The range is clipped to the mapping, so an overlong length is harmless.
  length = std::min(length, size_ - offset);
  static const auto pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(data_) + offset;
  const auto end = start + length;
  // Start rounds up and end rounds down to page boundaries, so a partly covered page is never
  // dropped. With 4096-byte pages, data_ at 65536, offset 100 and length 10000: start 65636 and
  // end 75636 give first 69632 and last 73728, which is one page.
  const uintptr_t first = (start + pageSize - 1) / pageSize * pageSize;
  const uintptr_t last = end / pageSize * pageSize;
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace platform::files
