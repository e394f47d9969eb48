#pragma once

// The weight blob file of an ML program ("weights/weight.bin"): a 64-byte
// header, then per blob a 64-byte metadata record (sentinel 0xDEADBEEF, data
// type, size, absolute data offset) and the data, little-endian. Internal to
// the runtime.

#include "Platform/ML/MilTensor.hpp"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform::ml::mil {

/// A malformed blob file or reference; the message names the offset.
struct BlobError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Blob data type codes of the file.
std::optional<DType> blobDataType(uint32_t code);
uint32_t blobTypeCode(DType type);

class BlobFile {
 public:
  /// Maps the file read-only and checks its header. Throws BlobError.
  /// The file stays open while its mapping lives, to tell whether it
  /// changed since (`changedOnDisk`), and reads of the mapping past the
  /// file's end are kept from ending the process (`MappedRangeGuard`).
  static std::shared_ptr<const BlobFile> open(const std::filesystem::path& path);

  /// The blob whose metadata record is at `offset`, as a tensor of
  /// `type` and `shape`: the record's sentinel, data type and size must
  /// match and the data must lie inside the file. Sub-byte types are
  /// unpacked (least significant bits first); float8 widens to float32.
  /// Byte-aligned types refer to the mapped file without copying.
  Tensor read(uint64_t offset, DType type, const Shape& shape) const;

  uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }
  /// Whether the file changed on disk since it was opened, so that the
  /// mapping may no longer hold what was loaded: its size or modification
  /// time differs, it cannot be examined any more, or a read of the mapping
  /// found a page past its end. A file replaced by rename has not changed:
  /// the mapping keeps the file that was opened. Costs one `fstat`.
  bool changedOnDisk() const;
  /// Whether `t` refers to this file's mapping (rather than memory of its own).
  bool holds(const Tensor& t) const { return t.owner.get() == static_cast<const void*>(map_.get()); }
  /// Lets the system drop the resident pages under `t` (one of this file's
  /// tensors, already copied elsewhere); reading them again pages them back in.
  void dropPages(const Tensor& t) const;

 private:
  struct Mapping;
  std::shared_ptr<const Mapping> mapping_;
  std::shared_ptr<const uint8_t> map_;  ///< the mapping's bytes (sharing `mapping_`); tensors share it
  uint64_t size_ = 0;
  std::filesystem::path path_;
};

/// Writes a blob file (for fixtures and tests): collects blobs, then the
/// whole file's bytes. `add` returns the offset of the blob's metadata
/// record, the number the program names.
class BlobWriter {
 public:
  BlobWriter();
  /// `data` holds the packed bytes of `type` (sub-byte types packed from the
  /// least significant bit).
  uint64_t add(DType type, const void* data, size_t bytes);
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t count_ = 0;
};

}  // namespace platform::ml::mil
