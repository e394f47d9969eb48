#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace platform::files {

/// The bytes of a file mapped read-only into memory: pages are read from
/// disk only when touched. Only a regular file is mapped (a FIFO or device
/// fails at once). An empty file maps to no bytes. The mapping stays
/// valid after the file is deleted, until the object is destroyed.
class MappedFile {
 public:
  /// Throws `SystemError` with the path when the file cannot be opened or mapped.
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  /// Drops the whole pages inside [offset, offset + length) from this
  /// process's resident memory. The bytes stay the file's: a later read
  /// faults them back in from the page cache or the disk.
  void releasePages(size_t offset, size_t length) const;

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

/// A file opened for writing. Every failure throws `SystemError` with the path.
class WritableFile {
 public:
  /// Creates a new file (mode 0600); fails if one exists already, so a
  /// planted file or link is never written through.
  static WritableFile createNew(const std::filesystem::path& path);
  ~WritableFile();  ///< closes, ignoring errors
  WritableFile(WritableFile&& other) noexcept;
  WritableFile& operator=(WritableFile&&) = delete;
  WritableFile(const WritableFile&) = delete;

  void write(const void* data, size_t size);
  /// Flushes the file's data to disk.
  void synchronize();
  /// Closes the file; later closes do nothing.
  void close();

 private:
  WritableFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace platform::files
