/*
 * Reads and writes the weight blob file. `open` maps the file read-only, checks its version,
 * registers the mapping with `MappedRangeGuard` and keeps the descriptor open so that
 * `changedOnDisk` can compare the file with its state at open. `read` checks the metadata record
 * at an offset against the declared type and shape. It returns a tensor that either points into
 * the mapping or holds a decoded copy. Tensors that point into the mapping share ownership of
 * `Mapping` through `map_`, so the unmap and close happen only after the last such tensor and the
 * `BlobFile` are gone. `BlobWriter` builds the same layout in memory.
 */
#include "Platform/ML/MilBlobFile.hpp"

#include "Platform/DSP/Float16.hpp"
#include "Platform/ML/MappedRangeGuard.hpp"

#include <cmath>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::ml::mil {

namespace {

// Every metadata record starts with this value; `read` rejects an offset whose first four bytes
// differ, which catches a reference that lands inside blob data.
constexpr uint32_t kSentinel = 0xDEADBEEF;
// The header and each metadata record are both 64 bytes; `BlobWriter` pads data so that every
// record also starts on a multiple of 64.
constexpr uint64_t kHeaderSize = 64;
constexpr uint64_t kRecordSize = 64;

struct CodeEntry {
  uint32_t code;
  DType type;
};
// Both lookups below scan this table linearly; no entry uses code 0, so the 0 that `blobTypeCode`
// returns for a type without a code is rejected by `blobDataType` on reading.
constexpr CodeEntry kCodes[] = {
    {1, DType::fp16},  {2, DType::fp32},   {3, DType::uint8},   {4, DType::int8},     {5, DType::bf16},
    {6, DType::int16}, {7, DType::uint16}, {8, DType::int4},    {9, DType::uint1},    {10, DType::uint2},
    {11, DType::uint4}, {12, DType::uint3}, {13, DType::uint6}, {14, DType::int32},   {15, DType::uint32},
    {16, DType::fp8e4m3}, {17, DType::fp8e5m2},
};

// `memcpy` allows reads at any alignment; the value comes out in host byte order.
uint32_t u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Sign, 4-bit exponent with bias 7 and 3-bit mantissa; for example exponent field 8 and mantissa 4
// give (1 + 4/8) * 2^1 = 3, while exponent 0 gives mantissa * 2^-9 with no implicit one.
float fp8e4m3(uint8_t b) {
  const int sign = b >> 7, exp = (b >> 3) & 15, man = b & 7;
  float v;
  if (exp == 15 && man == 7) v = NAN;
  else if (exp == 0) v = std::ldexp(static_cast<float>(man), -9);
  else v = std::ldexp(1.0f + man / 8.0f, exp - 7);
  return sign ? -v : v;
}

std::string at(uint64_t offset) { return "the blob at offset " + std::to_string(offset); }

}  // namespace

std::optional<DType> blobDataType(uint32_t code) {
  for (const auto& c : kCodes)
    if (c.code == code) return c.type;
  return std::nullopt;
}

uint32_t blobTypeCode(DType type) {
  for (const auto& c : kCodes)
    if (c.type == type) return c.code;
  return 0;
}

// The mapped file as it was when mapped; the descriptor stays open to
// compare the file with that later.
struct BlobFile::Mapping {
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
  int fd = -1;
  // The modification time seen at open, compared field by field in `changedOnDisk`.
  struct timespec modified {};
  // Optional so that the destructor can unregister the range before the unmap; `open` always fills
  // it before a `BlobFile` exists.
  std::optional<platform::ml::detail::MappedRangeGuard> guard;

  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    guard.reset();  // before the range can be handed to another mapping
    if (bytes != nullptr) ::munmap(const_cast<uint8_t*>(bytes), size);
    if (fd >= 0) ::close(fd);
  }
};

std::shared_ptr<const BlobFile> BlobFile::open(const std::filesystem::path& path) {
  const std::string name = "the weight file \"" + path.filename().string() + "\"";
  // From here on, any throw destroys `m`, and `~Mapping` unmaps and closes whatever was set up so
  // far.
  auto m = std::make_shared<Mapping>();
  // Non-blocking: a FIFO in the file's place must not stall the load.
  m->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (m->fd < 0) throw BlobError(name + " cannot be opened");
  struct stat st {};
  // A directory, device or FIFO has no size that could be mapped and compared later, so only
  // regular files pass.
  if (::fstat(m->fd, &st) != 0 || !S_ISREG(st.st_mode)) throw BlobError(name + " is not a regular file");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < kHeaderSize) throw BlobError(name + " is shorter than its header");
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, m->fd, 0);
  if (p == MAP_FAILED) throw BlobError(name + " cannot be mapped");
  m->bytes = static_cast<const uint8_t*>(p);
  m->size = size;
  m->modified = st.st_mtim;
  m->guard.emplace(m->bytes, static_cast<size_t>(size));
  auto f = std::shared_ptr<BlobFile>(new BlobFile());
  // Aliasing constructor: the pointer is the bytes, the ownership is the `Mapping`, so every
  // tensor holding `map_` keeps the mapping and descriptor alive.
  f->map_ = std::shared_ptr<const uint8_t>(m, m->bytes);
  f->mapping_ = std::move(m);
  f->size_ = size;
  f->path_ = path;
  // Checked only after the mapping is built; a throw here frees `f` and with it the mapping.
  const uint32_t version = u32(f->map_.get() + 4);
  if (version != 2)
    throw BlobError(name + " has version " + std::to_string(version) + ", expected 2");
  return f;
}

bool BlobFile::changedOnDisk() const {
  // A fault found by the guard counts as changed, since the range then holds zeros where the file
  // had data.
  if (mapping_->guard->faulted()) return true;
  struct stat st {};
  if (::fstat(mapping_->fd, &st) != 0) return true;
  return static_cast<uint64_t>(st.st_size) != size_ || st.st_mtim.tv_sec != mapping_->modified.tv_sec ||
         st.st_mtim.tv_nsec != mapping_->modified.tv_nsec;
}

void BlobFile::dropPages(const Tensor& t) const {
  if (!holds(t) || !t.data) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(t.data);
  const uintptr_t end = begin + static_cast<uintptr_t>(t.count()) * storageSize(t.dtype);
  // Only whole pages inside the tensor are dropped: with 4096-byte pages, begin 5000 and end 20000
  // give first 8192 and last 16384, so 8192 bytes are released and the pages shared with
  // neighbouring data stay.
  const uintptr_t first = (begin + page - 1) / page * page, last = end / page * page;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

Tensor BlobFile::read(uint64_t offset, DType type, const Shape& shape) const {
  const uint8_t* base = map_.get();
  // `offset > size_` is tested before `size_ - offset`, so the unsigned subtraction cannot wrap.
  if (offset < kHeaderSize || offset > size_ || size_ - offset < kRecordSize)
    throw BlobError(at(offset) + " lies outside the weight file (" + std::to_string(size_) + " bytes)");
  const uint8_t* rec = base + offset;
  if (u32(rec) != kSentinel) throw BlobError(at(offset) + " has no blob record (wrong sentinel)");
  const auto stored = blobDataType(u32(rec + 4));
  if (!stored) throw BlobError(at(offset) + " has the unknown data type " + std::to_string(u32(rec + 4)));
  if (*stored != type)
    throw BlobError(at(offset) + " holds " + dtypeName(*stored) + " data, the program declares " + dtypeName(type));
  const uint64_t bytes = u64(rec + 8);
  const uint64_t dataOffset = u64(rec + 16);
  const auto n = checkedElementCount(shape);
  if (!n) throw BlobError(at(offset) + " is declared with an absurd shape " + describeShape(shape));
  // In 128 bits so that element count times bit width cannot overflow; 10 uint3 values give 30
  // bits, rounded up to 4 bytes.
  const unsigned __int128 bits = static_cast<unsigned __int128>(*n) * static_cast<unsigned>(dtypeBits(type));
  const unsigned __int128 expected = (bits + 7) / 8;
  if (expected != bytes)
    throw BlobError(at(offset) + " holds " + std::to_string(bytes) + " bytes, the declared " + dtypeName(type) + " " +
                    describeShape(shape) + " needs " + std::to_string(static_cast<uint64_t>(expected)));
  // As above, the first test keeps `size_ - dataOffset` from wrapping.
  if (dataOffset > size_ || size_ - dataOffset < bytes)
    throw BlobError(at(offset) + ": its data (" + std::to_string(bytes) + " bytes at " + std::to_string(dataOffset) +
                    ") lies outside the weight file");
  const uint8_t* data = base + dataOffset;
  const int b = dtypeBits(type);
  Tensor t;
  // Zero-copy only when elements are whole bytes, need no widening (fp8 does) and the data address
  // is aligned to the element size; otherwise the data is decoded into a tensor of its own.
  if (b % 8 == 0 && type != DType::fp8e4m3 && type != DType::fp8e5m2 &&
      reinterpret_cast<uintptr_t>(data) % storageSize(type) == 0) {
    t.dtype = type;
    t.shape = shape;
    t.owner = map_;
    t.data = data;
    return t;
  }
  void* w;
  t = Tensor::make(type, shape, &w);
  if (type == DType::fp8e4m3 || type == DType::fp8e5m2) {
    float* f = static_cast<float*>(w);
    for (int64_t i = 0; i < *n; ++i)
      f[i] = type == DType::fp8e4m3 ? fp8e4m3(data[i]) : dsp::halfToFloat(static_cast<uint16_t>(data[i] << 8));
  } else if (b % 8 == 0) {
    std::memcpy(w, data, static_cast<size_t>(bytes));  // misaligned data: copied once
  } else {
    uint8_t* out = static_cast<uint8_t*>(w);
    // Each value starts at bit i * b; two bytes are read so that a value crossing a byte boundary
    // is whole. For uint3 and i = 2, bit 6 takes bits 6 and 7 of byte 0 and bit 0 of byte 1.
    const uint32_t mask = (1u << b) - 1;
    for (int64_t i = 0; i < *n; ++i) {
      const uint64_t bit = static_cast<uint64_t>(i) * static_cast<uint64_t>(b);
      uint32_t v = data[bit / 8];
      // The second byte is read only while it lies inside the blob, so the last value never reads
      // past the data.
      if (bit / 8 + 1 < bytes) v |= static_cast<uint32_t>(data[bit / 8 + 1]) << 8;
      v = (v >> (bit % 8)) & mask;
      // For example, a nibble of 0xF becomes the byte 0xFF, which is -1 in two's complement.
      if (type == DType::int4 && (v & 8)) v |= 0xF0;  // sign-extend
      out[i] = static_cast<uint8_t>(v);
    }
  }
  return t;
}

// A zero header with version 2 at byte 4; the blob count at byte 0 is written by `add`.
BlobWriter::BlobWriter() : bytes_(kHeaderSize, 0) {
  const uint32_t version = 2;
  std::memcpy(bytes_.data() + 4, &version, 4);
}

uint64_t BlobWriter::add(DType type, const void* data, size_t n) {
  const uint64_t offset = bytes_.size();
  const uint64_t dataOffset = offset + kRecordSize;
  // The data is padded to a multiple of 64 bytes: the first `add` of 10 bytes puts its record at
  // 64 and its data at 128, and grows the file to 192.
  bytes_.resize(dataOffset + (n + 63) / 64 * 64, 0);
  uint8_t* rec = bytes_.data() + offset;
  const uint32_t code = blobTypeCode(type);
  const uint64_t size = n;
  std::memcpy(rec, &kSentinel, 4);
  std::memcpy(rec + 4, &code, 4);
  std::memcpy(rec + 8, &size, 8);
  std::memcpy(rec + 16, &dataOffset, 8);
  if (n) std::memcpy(bytes_.data() + dataOffset, data, n);
  ++count_;
  // The count at byte 0 is rewritten on each `add`, so `bytes()` is a complete file after every
  // call.
  std::memcpy(bytes_.data(), &count_, 4);
  return offset;
}

}  // namespace platform::ml::mil
